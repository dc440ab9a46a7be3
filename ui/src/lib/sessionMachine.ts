// The live session as a state machine: a pure transition from (state, event) to the next
// state and the effects to perform. Every button, core event and command result arrives
// here and is handled by the phase it finds; what does not belong there is ignored or
// queued. The runner (sessionStore) performs the effects and feeds their results back.
import { levelToPercent } from '../LevelMeter';
import type { CoachConfig } from './settings';
import { MAX_TIPS } from './suggestions';

export type Mode = 'coaching' | 'practice';
export type InterviewType = 'behavioral' | 'technical' | 'case';

export type Phase =
  | 'idle'
  | 'connecting'
  | 'live'
  | 'reconnecting'
  | 'stopping'
  | 'uploading'
  | 'savingPractice'
  | 'saved'
  | 'failed';

export interface ConversationEntry {
  speaker: 'You' | 'Interviewer';
  text: string;
}

/** One recording of a conversation; a reconnected session has several. */
export interface Piece {
  wavPath: string;
  duration: number;
}

/** A recording that a session left without uploading it (a crash, a kill, a lost upload). */
export interface UnsentRecording {
  path: string;
  /** Unix seconds when it began. */
  startedAt: number;
  durationSecs: number;
  /** What the core keeps beside it: the account that claimed it at its start, and what its upload carries. */
  account: string | null;
  trackingId: string | null;
  context: string | null;
}

/** What "Retry" uploads again: the pieces not yet uploaded, with what they were recorded with. */
export interface Retry {
  pieces: Piece[];
  trackingId: string | null;
  context: string | null;
}

/** A failed upload as it is kept for its account: the retry and the message shown with it. */
export interface PendingUpload extends Retry {
  message: string;
}

/** Recording path → the account that recorded it, for recordings the core kept no claim of. */
export type Owners = Record<string, string>;

interface ReconnectStep {
  /** stopping: the lost connection's stop; waiting: a back-off or a pause between attempts; starting: an attempt. */
  step: 'stopping' | 'waiting' | 'starting';
  /** Attempts made in this reconnection. */
  attempt: number;
  carried: string | null;
  /** Seconds of the interrupted piece. */
  duration: number;
}

/** What a session fixes at Start and keeps until its outcome is known. */
export interface ActiveSession {
  gen: number;
  owner: string | null;
  mode: Mode;
  config: CoachConfig;
  voice: boolean;
  interviewType: InterviewType;
  includeResume: boolean;
  context: string | null;
  trackingId: string | null;
  /** Pieces already finished (interrupted by reconnections, or the last one once stopped). */
  pieces: Piece[];
  /** The recording of the current connection or attempt, as the core announced it, and when. */
  recording: { path: string; since: number } | null;
  /** When the current connection started. */
  connectedAt: number | null;
  /** The current connection is a re-established one. */
  reestablished: boolean;
  /** The current connection's receiver has not yet reported "disconnected". */
  receiverOpen: boolean;
  /** Stop arrived while a command was under way: honoured once it settles. */
  stopRequested: boolean;
  /** "disconnected" arrived while a start was still opening: a loss as soon as it succeeds. */
  lostEarly: boolean;
  /** Re-established connections lost soon after, in a row. */
  quickLosses: number;
  /** Connections lost so far; each one ended a piece. */
  losses: number;
  reconnect: ReconnectStep | null;
  /** Seconds of the piece a stop is ending. */
  stopDuration: number;
}

interface UploadRun {
  ticket: number;
  owner: string | null;
  pieces: Piece[];
  trackingId: string | null;
  context: string | null;
  /** The Coach tab was left: the outcome no longer reaches the status line. */
  quiet: boolean;
}

interface FoundRecording extends UnsentRecording {
  discarding: boolean;
}

export interface SessionState {
  phase: Phase;
  mode: Mode;
  interviewType: InterviewType;
  voice: boolean;
  context: string;
  attachedFiles: string[];
  contextOpen: boolean;
  importError: string;
  hasResume: boolean;
  includeResume: boolean;
  /** Derived from the phase: live, reconnecting or stopping. */
  listening: boolean;
  /** Derived from the phase. */
  connecting: boolean;
  status: string;
  /** Wall-clock milliseconds when the current connection started. */
  startTime: number | null;
  tips: string[];
  streaming: string;
  analyzing: boolean;
  conversation: ConversationEntry[];
  myTurn: boolean;
  micLevel: number;
  speakerLevel: number;
  uploadStatus: string;
  uploadError: string;
  /** The signed-in account's failed upload, if any. */
  retry: Retry | null;
  saved: boolean;
  savedSessionId: string | null;
  trackingId: string | null;
  /** Recordings left by earlier runs that the signed-in account may upload or discard. */
  unsent: UnsentRecording[];

  // Not shown.
  session: ActiveSession | null;
  upload: UploadRun | null;
  poll: { tries: number; since: number } | null;
  account: string | null;
  owners: Owners;
  found: FoundRecording[];
  /** Deadlines of receivers that were stopped while open: each still owes one "disconnected". */
  staleReceivers: number[];
  /** Last ticket handed out; results carry theirs. */
  ticket: number;
  /** The ticket of the one command, timer or poll the session waits for. */
  awaiting: number | null;
  gen: number;
  /** Changes when the Coach tab's state is discarded. */
  epoch: number;
}

/** The choices the user makes before a session. */
export type Choices = Pick<SessionState, 'mode' | 'interviewType' | 'voice' | 'context' | 'contextOpen' | 'includeResume'>;

export const PRACTICE_POLL_TRIES = 10;
export const PRACTICE_POLL_INTERVAL_MS = 3000;
/** Attempts to re-establish one lost connection, and the pause after a failed one. */
export const RECONNECT_ATTEMPTS = 3;
export const RECONNECT_DELAY_MS = 2000;
/** A re-established connection lost before this counts as lost soon after. */
export const STABLE_CONNECTION_MS = 60_000;
/** Back-off before reconnecting after such a loss: 2 s, doubling, at most 30 s. */
export const BACKOFF_FIRST_MS = 2000;
export const BACKOFF_MAX_MS = 30_000;
/** Recording pieces one session may make; reaching it ends the session. */
export const MAX_PIECES = 20;
/** A stopped receiver reports within 10 s of silence; after this it is taken as gone. */
export const STALE_RECEIVER_MS = 15_000;

export const NO_RECORDING = 'No recording file — audio capture may have failed';
export const NOT_AUTHENTICATED_UPLOAD = 'Not authenticated — sign in and retry';

export interface StartRequest {
  /** The account the recording is claimed for, and what its upload is to carry. */
  account: string | null;
  trackingId: string | null;
  recordingContext: string | null;
  config: CoachConfig;
  mode: Mode;
  voice: boolean;
  interviewType: InterviewType | null;
  context: string | null;
  includeResume: boolean;
  reconnectId: string | null;
}

export type Effect =
  | { type: 'start'; ticket: number; request: StartRequest }
  | { type: 'stop'; ticket: number }
  | { type: 'wait'; ticket: number; ms: number }
  | { type: 'upload'; ticket: number; pieces: Piece[]; trackingId: string | null; context: string | null }
  /** Waits the poll interval, then asks for the latest session; the first also checks for a token. */
  | { type: 'poll'; ticket: number; first: boolean }
  | { type: 'discard'; path: string }
  | { type: 'saveRetry'; owner: string; pending: PendingUpload | null }
  | { type: 'saveOwners'; owners: Owners };

export type SessionEvent =
  | { type: 'start'; config: CoachConfig }
  | { type: 'stop' }
  | { type: 'reset' }
  | { type: 'choose'; patch: Partial<Choices> }
  | { type: 'imported'; text: string; fileName: string }
  | { type: 'importError'; message: string }
  | { type: 'clearContext' }
  | { type: 'retry' }
  | { type: 'dismiss' }
  | { type: 'uploadUnsent'; path: string }
  | { type: 'discardUnsent'; path: string }
  | { type: 'takeSaved' }
  | { type: 'account'; id: string | null; pending: PendingUpload | null; owners: Owners }
  | { type: 'unsentFound'; recordings: UnsentRecording[] }
  | { type: 'resume'; epoch: number; has: boolean }
  | { type: 'core'; name: string; payload: unknown }
  | { type: 'startSettled'; ticket: number; error: string | null }
  | { type: 'stopSettled'; ticket: number; path: string | null; error: string | null }
  | { type: 'timer'; ticket: number }
  /** failedAt: the index of the first piece not uploaded, or null when all were. */
  | { type: 'uploadSettled'; ticket: number; sessionId: string; failedAt: number | null; message: string }
  | { type: 'pollSettled'; ticket: number; noToken: boolean; latest: { id: string; createdAt: string } | null }
  | { type: 'discardSettled'; path: string; error: string | null };

export function initialState(): SessionState {
  return {
    phase: 'idle',
    mode: 'coaching',
    interviewType: 'behavioral',
    voice: true,
    context: '',
    attachedFiles: [],
    contextOpen: false,
    importError: '',
    hasResume: false,
    includeResume: true,
    listening: false,
    connecting: false,
    status: 'Ready',
    startTime: null,
    tips: [],
    streaming: '',
    analyzing: false,
    conversation: [],
    myTurn: false,
    micLevel: 0,
    speakerLevel: 0,
    uploadStatus: '',
    uploadError: '',
    retry: null,
    saved: false,
    savedSessionId: null,
    trackingId: null,
    unsent: [],
    session: null,
    upload: null,
    poll: null,
    account: null,
    owners: {},
    found: [],
    staleReceivers: [],
    ticket: 0,
    awaiting: null,
    gen: 0,
    epoch: 0,
  };
}

const RUNNING: readonly Phase[] = ['connecting', 'live', 'reconnecting', 'stopping'];
const AT_REST: readonly Phase[] = ['idle', 'saved', 'failed'];

/** A session holds the core: from Start until its capture has stopped. */
export function sessionRunning(state: SessionState): boolean {
  return RUNNING.includes(state.phase);
}

/** Whether Start may begin a session; the button and the machine ask the same question. */
export function canStart(state: SessionState): boolean {
  // A recording that failed to upload waits for "Retry" or "✕": a new session must not bury it.
  return (AT_REST.includes(state.phase) || state.phase === 'savingPractice') && state.retry === null;
}

/** Whether an upload or discard of a left recording may begin. */
export function canUpload(state: SessionState): boolean {
  return AT_REST.includes(state.phase) && state.retry === null;
}

/** The context a reconnection carries over: the user's context and what was said so far. */
export function carriedContext(context: string, conversation: ConversationEntry[]): string | null {
  const parts = [context.trim(), conversation.map((e) => `${e.speaker}: ${e.text}`).join('\n')].filter((p) => p !== '');
  return parts.length === 0 ? null : parts.join('\n\n---\nPrevious conversation:\n');
}

/** Before the next attempt after a loss: none after a connection that held, else growing. */
export function backoffMs(quickLosses: number): number {
  return quickLosses === 0 ? 0 : Math.min(BACKOFF_FIRST_MS * 2 ** (quickLosses - 1), BACKOFF_MAX_MS);
}

function trimmedOrNull(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === '' ? null : trimmed;
}

function secondsSince(start: number | null, now: number): number {
  return start === null ? 0 : Math.round((now - start) / 1000);
}

type Result = [SessionState, Effect[]];

const sessionEnded: Partial<SessionState> = {
  micLevel: 0,
  speakerLevel: 0,
  startTime: null,
  tips: [],
  streaming: '',
  analyzing: false,
};

/** A new ticket for an awaited command, timer or poll. */
function awaitNext(state: SessionState): [SessionState, number] {
  const ticket = state.ticket + 1;
  return [{ ...state, ticket, awaiting: ticket }, ticket];
}

function withSession(state: SessionState, patch: Partial<ActiveSession>): SessionState {
  return state.session ? { ...state, session: { ...state.session, ...patch } } : state;
}

function reconnectRequest(session: ActiveSession, carried: string | null): StartRequest {
  return {
    account: session.owner,
    trackingId: session.trackingId,
    recordingContext: session.context,
    config: session.config,
    mode: 'coaching',
    voice: session.voice,
    interviewType: null,
    context: carried,
    includeResume: false,
    reconnectId: session.trackingId,
  };
}

function startRequest(session: ActiveSession): StartRequest {
  return {
    account: session.owner,
    trackingId: null,
    recordingContext: null,
    config: session.config,
    mode: session.mode,
    voice: session.voice,
    interviewType: session.mode === 'practice' ? session.interviewType : null,
    context: session.context,
    includeResume: session.includeResume,
    reconnectId: null,
  };
}

function claim(state: SessionState, paths: string[], owner: string | null): Result {
  if (owner === null || paths.length === 0) return [state, []];
  const owners = { ...state.owners };
  for (const path of paths) owners[path] = owner;
  return [{ ...state, owners }, [{ type: 'saveOwners', owners }]];
}

function release(state: SessionState, paths: string[]): Result {
  if (!paths.some((path) => path in state.owners)) return [state, []];
  const owners = { ...state.owners };
  for (const path of paths) delete owners[path];
  return [{ ...state, owners }, [{ type: 'saveOwners', owners }]];
}

function beginUpload(state: SessionState, run: Omit<UploadRun, 'ticket' | 'quiet'>): Result {
  const [next, ticket] = awaitNext(state);
  return [
    {
      ...next,
      phase: 'uploading',
      upload: { ...run, ticket, quiet: false },
      uploadError: '',
      uploadStatus: '',
      status: 'Processing...',
    },
    [{ type: 'upload', ticket, pieces: run.pieces, trackingId: run.trackingId, context: run.context }],
  ];
}

/** The session's capture has stopped: upload what it recorded, or say why there is nothing. */
function afterCapture(state: SessionState, lost: boolean): Result {
  const session = state.session!;
  const ended: SessionState = { ...state, ...sessionEnded, awaiting: null };
  if (session.mode === 'practice') {
    const [next, ticket] = awaitNext({ ...ended, session: null });
    return [
      {
        ...next,
        phase: 'savingPractice',
        status: 'Saving session...',
        conversation: [],
        myTurn: false,
        poll: { tries: 0, since: session.connectedAt ?? 0 },
      },
      [{ type: 'poll', ticket, first: true }],
    ];
  }
  if (session.pieces.length === 0) {
    const done = { ...ended, session: null, phase: 'failed' as const };
    return lost ? [{ ...done, status: 'Connection lost' }, []] : [{ ...done, uploadError: NO_RECORDING, status: 'Ready' }, []];
  }
  return beginUpload(
    { ...ended, session: null },
    { owner: session.owner, pieces: session.pieces, trackingId: session.trackingId, context: session.context },
  );
}

function addPiece(state: SessionState, path: string | null, duration: number): Result {
  const session = state.session!;
  const current = withSession(state, { recording: null });
  if (!path) return [current, []];
  const next = withSession(current, { pieces: [...session.pieces, { wavPath: path, duration }] });
  return claim(next, [path], session.owner);
}

/** Stops the live connection (Stop, the time limit, or a loss that is not reconnected). */
function stopLive(state: SessionState, now: number): Result {
  const session = state.session!;
  const pending = state.staleReceivers.filter((deadline) => deadline > now);
  const staleReceivers = session.receiverOpen ? [...pending, now + STALE_RECEIVER_MS] : pending;
  const [next, ticket] = awaitNext({ ...state, staleReceivers });
  return [
    {
      ...withSession(next, { receiverOpen: false, stopRequested: false, reconnect: null, stopDuration: secondsSince(session.connectedAt, now) }),
      phase: 'stopping',
    },
    [{ type: 'stop', ticket }],
  ];
}

function connectionLost(state: SessionState, now: number): Result {
  const session = state.session!;
  if (session.mode !== 'coaching' || !session.trackingId) return stopLive({ ...state, status: 'Connection lost' }, now);
  const quick = session.reestablished && session.connectedAt !== null && now - session.connectedAt < STABLE_CONNECTION_MS;
  const [next, ticket] = awaitNext(state);
  return [
    {
      ...withSession(next, {
        receiverOpen: false,
        lostEarly: false,
        quickLosses: quick ? session.quickLosses + 1 : 0,
        losses: session.losses + 1,
        reconnect: {
          step: 'stopping',
          attempt: 0,
          carried: carriedContext(session.context ?? '', state.conversation),
          duration: secondsSince(session.connectedAt, now),
        },
      }),
      phase: 'reconnecting',
      status: 'Reconnecting...',
    },
    [{ type: 'stop', ticket }],
  ];
}

function attempt(state: SessionState): Result {
  const session = state.session!;
  const reconnect = session.reconnect!;
  const [next, ticket] = awaitNext(state);
  return [
    withSession(next, { reconnect: { ...reconnect, step: 'starting', attempt: reconnect.attempt + 1 } }),
    [{ type: 'start', ticket, request: reconnectRequest(session, reconnect.carried) }],
  ];
}

/** The connection is up (a start or a reconnection succeeded): honour what was queued meanwhile. */
function connected(state: SessionState, now: number, reestablished: boolean): Result {
  const session = state.session!;
  const up: SessionState = {
    ...withSession(state, { connectedAt: now, reestablished, receiverOpen: !session.lostEarly, reconnect: null }),
    phase: 'live',
    awaiting: null,
    startTime: now,
    ...(reestablished
      ? { status: 'Reconnected' }
      : { status: session.mode === 'practice' ? 'Interview started' : 'Listening', tips: [] }),
  };
  if (session.stopRequested) return stopLive(up, now);
  if (session.lostEarly) return connectionLost(up, now);
  return [up, []];
}

function onStartSettled(state: SessionState, error: string | null, now: number): Result {
  const session = state.session!;
  if (state.phase === 'connecting') {
    if (error === null) return connected(state, now, false);
    return [{ ...state, phase: 'failed', session: null, awaiting: null, status: 'Error', tips: [error] }, []];
  }
  // A reconnection attempt.
  if (error === null) return connected(state, now, true);
  const reconnect = session.reconnect!;
  // What the failed attempt recorded is part of the conversation: one more piece.
  const [kept, claimed] = addPiece(state, session.recording?.path ?? null, secondsSince(session.recording?.since ?? null, now));
  if (session.stopRequested || reconnect.attempt >= RECONNECT_ATTEMPTS) {
    const [next, effects] = afterCapture(kept, !session.stopRequested);
    return [next, [...claimed, ...effects]];
  }
  const [next, ticket] = awaitNext(kept);
  return [
    {
      ...withSession(next, { reconnect: { ...reconnect, step: 'waiting' }, lostEarly: false }),
      status: `Reconnecting... (${reconnect.attempt}/${RECONNECT_ATTEMPTS})`,
    },
    [...claimed, { type: 'wait', ticket, ms: RECONNECT_DELAY_MS }],
  ];
}

function onStopSettled(state: SessionState, path: string | null, error: string | null): Result {
  const session = state.session!;
  if (state.phase === 'stopping') {
    if (error !== null) {
      // Pieces recorded before a reconnection are still on disk: offer them.
      const ended: SessionState = {
        ...state,
        phase: 'failed',
        session: null,
        awaiting: null,
        micLevel: 0,
        speakerLevel: 0,
        startTime: null,
        uploadError: `Stop failed: ${error}`,
        status: 'Ready',
      };
      if (session.pieces.length === 0) return [ended, []];
      return keepForRetry(ended, session.owner, { pieces: session.pieces, trackingId: session.trackingId, context: session.context }, ended.uploadError);
    }
    const [withPiece, claimed] = addPiece(state, path, session.stopDuration);
    const [next, effects] = afterCapture(withPiece, false);
    return [next, [...claimed, ...effects]];
  }
  // The stop of a lost connection before reconnecting; a failure leaves no piece.
  const reconnect = session.reconnect!;
  const [withPiece, claimed] = addPiece(state, error === null ? path : null, reconnect.duration);
  // Each reconnection begins another piece: a session that keeps losing its connection ends.
  if (session.stopRequested || session.losses >= MAX_PIECES) {
    const [next, effects] = afterCapture(withPiece, !session.stopRequested);
    return [next, [...claimed, ...effects]];
  }
  const delay = backoffMs(session.quickLosses);
  if (delay === 0) {
    const [next, effects] = attempt(withPiece);
    return [next, [...claimed, ...effects]];
  }
  const [next, ticket] = awaitNext(withPiece);
  return [withSession(next, { reconnect: { ...reconnect, step: 'waiting' } }), [...claimed, { type: 'wait', ticket, ms: delay }]];
}

function keepForRetry(state: SessionState, owner: string | null, retry: Retry, message: string): Result {
  const effects: Effect[] = owner === null ? [] : [{ type: 'saveRetry', owner, pending: { ...retry, message } }];
  if (owner !== state.account) return [state, effects];
  return [{ ...state, retry, uploadError: message }, effects];
}

function onUploadSettled(state: SessionState, event: Extract<SessionEvent, { type: 'uploadSettled' }>): Result {
  const run = state.upload!;
  const mine = run.owner === state.account;
  const shown = mine && !run.quiet;
  const sent = event.failedAt === null ? run.pieces : run.pieces.slice(0, event.failedAt);
  const rest: SessionState = { ...state, upload: null, awaiting: null, uploadStatus: '' };
  const [released, releaseEffects] = release(rest, sent.map((p) => p.wavPath));
  if (event.failedAt === null) {
    const cleared: Effect[] = run.owner === null ? [] : [{ type: 'saveRetry', owner: run.owner, pending: null }];
    const next: SessionState = shown
      ? { ...released, phase: 'saved', retry: null, status: 'Session saved', saved: true, savedSessionId: event.sessionId }
      : { ...released, phase: 'idle', retry: mine ? null : released.retry };
    return [next, [...releaseEffects, ...cleared]];
  }
  const retry: Retry = { pieces: run.pieces.slice(event.failedAt), trackingId: run.trackingId, context: run.context };
  const failed: SessionState = { ...released, phase: mine ? 'failed' : 'idle', ...(shown ? { status: 'Ready' } : {}) };
  const [next, effects] = keepForRetry(failed, run.owner, retry, event.message);
  return [next, [...releaseEffects, ...effects]];
}

function onPollSettled(state: SessionState, event: Extract<SessionEvent, { type: 'pollSettled' }>): Result {
  const poll = state.poll!;
  const giveUp: SessionState = { ...state, phase: 'idle', poll: null, awaiting: null, status: 'Ready' };
  if (event.noToken) return [giveUp, []];
  const latest = event.latest;
  if (latest && latest.id !== '' && Date.parse(latest.createdAt) >= poll.since) {
    return [
      { ...state, phase: 'saved', poll: null, awaiting: null, saved: true, savedSessionId: latest.id, status: 'Session saved' },
      [],
    ];
  }
  if (poll.tries + 1 >= PRACTICE_POLL_TRIES) return [giveUp, []];
  const [next, ticket] = awaitNext({ ...state, poll: { ...poll, tries: poll.tries + 1 } });
  return [next, [{ type: 'poll', ticket, first: false }]];
}

function onDisconnected(state: SessionState, now: number): Result {
  const staleReceivers = state.staleReceivers.filter((deadline) => deadline > now);
  const running = sessionRunning(state);
  if (staleReceivers.length > 0) {
    // An earlier, stopped connection reporting its end: nothing to do with this one.
    const rest = { ...state, staleReceivers: staleReceivers.slice(1) };
    return [running ? rest : { ...rest, status: 'disconnected' }, []];
  }
  const next = { ...state, staleReceivers };
  const session = state.session;
  if (state.phase === 'live' && session?.receiverOpen) {
    return connectionLost(withSession({ ...next, status: 'disconnected' }, { receiverOpen: false }), now);
  }
  const opening = state.phase === 'connecting' || (state.phase === 'reconnecting' && session?.reconnect?.step === 'starting');
  if (opening) return [withSession(next, { lostEarly: true }), []];
  return [running ? next : { ...next, status: 'disconnected' }, []];
}

function levelOf(payload: unknown): number {
  const rms = (payload as { rms?: unknown } | null)?.rms;
  return levelToPercent(typeof rms === 'number' ? rms : 0);
}

function onCore(state: SessionState, name: string, payload: unknown, now: number): Result {
  const { phase } = state;
  const running = sessionRunning(state);
  const connected = phase === 'live' || phase === 'reconnecting';
  switch (name) {
    case 'gemini-status':
      if (payload === 'disconnected') return onDisconnected(state, now);
      return [{ ...state, status: String(payload) }, []];
    case 'recording-started': {
      const opening = phase === 'connecting' || (phase === 'reconnecting' && state.session?.reconnect?.step === 'starting');
      if (!opening || typeof payload !== 'string') return [state, []];
      return [withSession(state, { recording: { path: payload, since: now } }), []];
    }
    case 'tracking-id': {
      if (!running || phase === 'stopping') return [state, []];
      const id = typeof payload === 'string' ? payload : null;
      return [{ ...withSession(state, { trackingId: id }), trackingId: id }, []];
    }
    case 'duration-limit':
      if (phase !== 'live') return [state, []];
      return stopLive({ ...state, status: 'Time limit reached — saving session...' }, now);
    case 'duration-warning':
      if (!connected) return [state, []];
      return [{ ...state, status: `${Math.ceil(Number(payload) / 60)} min remaining` }, []];
    case 'audio-level':
      return phase === 'connecting' || connected ? [{ ...state, micLevel: levelOf(payload) }, []] : [state, []];
    case 'audio-level-speaker':
      return phase === 'connecting' || connected ? [{ ...state, speakerLevel: levelOf(payload) }, []] : [state, []];
    case 'upload-status':
      return phase === 'uploading' ? [{ ...state, uploadStatus: String(payload ?? '') }, []] : [state, []];
  }
  // What the coach says belongs to a running session only.
  if (!running) return [state, []];
  switch (name) {
    case 'suggestion-delta':
      return [{ ...state, analyzing: false, streaming: String(payload ?? '') }, []];
    case 'suggestion-done': {
      const tip = typeof payload === 'string' ? payload : '';
      return [{ ...state, analyzing: false, streaming: '', tips: tip === '' ? state.tips : [...state.tips, tip].slice(-MAX_TIPS) }, []];
    }
    case 'transcript-final': {
      if (!Array.isArray(payload)) return [state, []];
      const [speaker, text] = payload as unknown[];
      if (speaker === 'You') return [{ ...state, conversation: [...state.conversation, { speaker: 'You', text: String(text ?? '') }] }, []];
      if (speaker === 'Them') return [{ ...state, analyzing: true }, []];
      return [state, []];
    }
    case 'interviewer-text':
      return [
        { ...state, conversation: [...state.conversation, { speaker: 'Interviewer', text: String(payload ?? '') }], myTurn: false, analyzing: true },
        [],
      ];
    case 'turn-signal':
      return [{ ...state, myTurn: true }, []];
  }
  return [state, []];
}

function onStop(state: SessionState, now: number): Result {
  const session = state.session;
  switch (state.phase) {
    case 'live':
      return stopLive(state, now);
    case 'connecting':
      return [withSession(state, { stopRequested: true }), []];
    case 'reconnecting':
      // Between attempts nothing holds the core: the session ends here.
      if (session?.reconnect?.step === 'waiting') return afterCapture(withSession(state, { stopRequested: true }), false);
      return [withSession(state, { stopRequested: true }), []];
    default:
      return [state, []];
  }
}

function onStart(state: SessionState, config: CoachConfig): Result {
  if (!canStart(state)) return [state, []];
  const gen = state.gen + 1;
  const session: ActiveSession = {
    gen,
    owner: state.account,
    mode: state.mode,
    config,
    voice: state.voice,
    interviewType: state.interviewType,
    includeResume: state.hasResume && state.includeResume,
    context: trimmedOrNull(state.context),
    trackingId: null,
    pieces: [],
    recording: null,
    connectedAt: null,
    reestablished: false,
    receiverOpen: false,
    stopRequested: false,
    lostEarly: false,
    quickLosses: 0,
    losses: 0,
    reconnect: null,
    stopDuration: 0,
  };
  const [next, ticket] = awaitNext({
    ...state,
    phase: 'connecting',
    gen,
    session,
    poll: null,
    status: 'Connecting...',
    uploadStatus: '',
    uploadError: '',
    streaming: '',
    conversation: [],
    myTurn: false,
    saved: false,
    savedSessionId: null,
    // A stale id would join this conversation to the last one.
    trackingId: null,
  });
  return [next, [{ type: 'start', ticket, request: startRequest(session) }]];
}

/** A fresh Coach tab: what outlives it is the account's upload, its "Retry" and the left recordings. */
function fresh(state: SessionState): SessionState {
  const uploading = state.phase === 'uploading';
  return {
    ...initialState(),
    phase: uploading ? 'uploading' : state.retry ? 'failed' : 'idle',
    upload: state.upload && { ...state.upload, quiet: true },
    awaiting: uploading ? state.awaiting : null,
    uploadStatus: uploading ? state.uploadStatus : '',
    uploadError: state.uploadError,
    retry: state.retry,
    account: state.account,
    owners: state.owners,
    found: state.found,
    staleReceivers: state.staleReceivers,
    ticket: state.ticket,
    gen: state.gen + 1,
    epoch: state.epoch + 1,
  };
}

const LOCKED_CHOICES: readonly (keyof Choices)[] = ['mode', 'interviewType', 'voice', 'context', 'includeResume'];

function step(state: SessionState, event: SessionEvent, now: number): Result {
  const awaited = 'ticket' in event && event.ticket === state.awaiting;
  switch (event.type) {
    case 'start':
      return onStart(state, event.config);
    case 'stop':
      return onStop(state, now);
    case 'core':
      return onCore(state, event.name, event.payload, now);
    case 'startSettled':
      return awaited && (state.phase === 'connecting' || state.phase === 'reconnecting') ? onStartSettled(state, event.error, now) : [state, []];
    case 'stopSettled':
      return awaited && (state.phase === 'stopping' || state.phase === 'reconnecting') ? onStopSettled(state, event.path, event.error) : [state, []];
    case 'timer':
      return awaited && state.phase === 'reconnecting' ? attempt(state) : [state, []];
    case 'uploadSettled':
      return state.upload?.ticket === event.ticket ? onUploadSettled(state, event) : [state, []];
    case 'pollSettled':
      return awaited && state.phase === 'savingPractice' ? onPollSettled(state, event) : [state, []];
    case 'reset':
      return sessionRunning(state) ? [state, []] : [fresh(state), []];
    case 'choose': {
      // The session keeps what it started with; its settings stay as they were until it ends.
      const patch = sessionRunning(state)
        ? Object.fromEntries(Object.entries(event.patch).filter(([key]) => !LOCKED_CHOICES.includes(key as keyof Choices)))
        : event.patch;
      return [{ ...state, ...patch }, []];
    }
    case 'imported': {
      const context = state.context === '' ? event.text : `${state.context}\n\n--- ${event.fileName} ---\n${event.text}`;
      return [{ ...state, context, attachedFiles: [...state.attachedFiles, event.fileName], contextOpen: true }, []];
    }
    case 'importError':
      return [{ ...state, importError: event.message }, []];
    case 'clearContext':
      return sessionRunning(state) ? [state, []] : [{ ...state, context: '', attachedFiles: [] }, []];
    case 'retry': {
      const { retry } = state;
      if (!retry || !AT_REST.includes(state.phase)) return [state, []];
      return beginUpload({ ...state, retry: null }, { owner: state.account, ...retry });
    }
    case 'dismiss': {
      if (state.phase === 'uploading') return [state, []];
      const effects: Effect[] = state.retry && state.account !== null ? [{ type: 'saveRetry', owner: state.account, pending: null }] : [];
      return [{ ...state, uploadError: '', retry: null, phase: state.phase === 'failed' ? 'idle' : state.phase }, effects];
    }
    case 'uploadUnsent': {
      const recording = state.found.find((r) => r.path === event.path && !r.discarding);
      if (!recording || !canUpload(state) || !state.unsent.some((r) => r.path === event.path)) return [state, []];
      const [claimed, claimEffects] = claim(
        { ...state, found: state.found.filter((r) => r !== recording), saved: false, savedSessionId: null },
        [recording.path],
        state.account,
      );
      const [next, effects] = beginUpload(claimed, {
        owner: state.account,
        pieces: [{ wavPath: recording.path, duration: recording.durationSecs }],
        trackingId: recording.trackingId,
        context: recording.context,
      });
      return [next, [...claimEffects, ...effects]];
    }
    case 'discardUnsent': {
      if (!canUpload(state) || !state.unsent.some((r) => r.path === event.path)) return [state, []];
      const found = state.found.map((r) => (r.path === event.path ? { ...r, discarding: true } : r));
      return [{ ...state, found }, [{ type: 'discard', path: event.path }]];
    }
    case 'discardSettled': {
      if (event.error !== null) {
        const found = state.found.map((r) => (r.path === event.path ? { ...r, discarding: false } : r));
        return [{ ...state, found, uploadError: `Discard failed: ${event.error}` }, []];
      }
      return release({ ...state, found: state.found.filter((r) => r.path !== event.path) }, [event.path]);
    }
    case 'takeSaved':
      return [{ ...state, saved: false }, []];
    case 'account': {
      if (event.id === state.account) return [state, []];
      // The next account sees nothing of the last one's: a fresh screen, its own "Retry".
      const switched: SessionState = { ...state, account: event.id, owners: event.owners, retry: null, uploadError: '' };
      const base = sessionRunning(state) ? switched : fresh(switched);
      const pending = event.pending;
      return [
        {
          ...base,
          retry: pending && { pieces: pending.pieces, trackingId: pending.trackingId, context: pending.context },
          uploadError: pending ? pending.message : '',
          phase: pending && AT_REST.includes(base.phase) ? 'failed' : base.phase,
        },
        [],
      ];
    }
    case 'unsentFound':
      return [{ ...state, found: event.recordings.map((r) => ({ ...r, discarding: false })) }, []];
    case 'resume':
      return event.epoch === state.epoch ? [{ ...state, hasResume: event.has }, []] : [state, []];
  }
}

function visibleUnsent(state: SessionState): UnsentRecording[] {
  const retried = new Set(state.retry?.pieces.map((p) => p.wavPath));
  // Only to the account that made it: a recording whose account is not known is nobody's to upload.
  const ownerOf = (r: UnsentRecording) => r.account ?? state.owners[r.path] ?? null;
  return state.found
    .filter((r) => !r.discarding && !retried.has(r.path))
    .filter((r) => state.account !== null && ownerOf(r) === state.account)
    .map(({ path, startedAt, durationSecs, account, trackingId, context }) => ({ path, startedAt, durationSecs, account, trackingId, context }));
}

function sameRecordings(a: UnsentRecording[], b: UnsentRecording[]): boolean {
  return a.length === b.length && a.every((r, i) => r.path === b[i].path);
}

/** Keeps the fields that follow from others in step with them. */
function derive(previous: SessionState, state: SessionState): SessionState {
  const listening = state.phase === 'live' || state.phase === 'reconnecting' || state.phase === 'stopping';
  const connecting = state.phase === 'connecting';
  const unsent = visibleUnsent(state);
  const sameUnsent = sameRecordings(unsent, previous.unsent);
  if (listening === state.listening && connecting === state.connecting && sameUnsent && state.unsent === previous.unsent) return state;
  return { ...state, listening, connecting, unsent: sameUnsent ? previous.unsent : unsent };
}

/** The machine: the next state and what to do, for one event at time `now`. */
export function transition(state: SessionState, event: SessionEvent, now: number): Result {
  const [next, effects] = step(state, event, now);
  return next === state ? [state, effects] : [derive(state, next), effects];
}
