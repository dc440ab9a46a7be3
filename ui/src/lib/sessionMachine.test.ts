import { describe, expect, it } from 'vitest';
import {
  BACKOFF_MAX_MS,
  MAX_PIECES,
  NO_RECORDING,
  STABLE_CONNECTION_MS,
  STALE_RECEIVER_MS,
  canStart,
  initialState,
  transition,
} from './sessionMachine';
import type { Effect, PendingUpload, SessionEvent, SessionState } from './sessionMachine';
import type { CoachConfig } from './settings';

const CONFIG: CoachConfig = { micDevice: 'mic', speakerDevice: 'spk.monitor', serverUrl: 'ws://127.0.0.1:9/ws', language: '' };
const T0 = 1_800_000_000_000;
const WAV = (n: number) => `/rec/session-${n}.wav`;

type Step = SessionEvent | ((state: SessionState) => SessionEvent);
interface Timed {
  at: number;
  step: Step;
}

/** The step happens `ms` after the first. */
const at = (ms: number, step: Step): Timed => ({ at: ms, step });

// Results answer whatever the machine waits for at that moment.
const ok: Step = (s) => ({ type: 'startSettled', ticket: s.awaiting!, error: null });
const refused =
  (error: string): Step =>
  (s) => ({ type: 'startSettled', ticket: s.awaiting!, error });
const stopped =
  (path: string | null): Step =>
  (s) => ({ type: 'stopSettled', ticket: s.awaiting!, path, error: null });
const stopFailed: Step = (s) => ({ type: 'stopSettled', ticket: s.awaiting!, path: null, error: 'Stopping the capture failed' });
const timer: Step = (s) => ({ type: 'timer', ticket: s.awaiting! });
const uploaded: Step = (s) => ({ type: 'uploadSettled', ticket: s.upload!.ticket, sessionId: 'srv-1', failedAt: null, message: '' });
const uploadFailed = (failedAt: number): Step => (s) => ({
  type: 'uploadSettled',
  ticket: s.upload!.ticket,
  sessionId: '',
  failedAt,
  message: 'Upload failed — server error',
});
const polled =
  (id: string, createdAt: number): Step =>
  (s) => ({ type: 'pollSettled', ticket: s.awaiting!, noToken: false, latest: { id, createdAt: new Date(createdAt).toISOString() } });
const core = (name: string, payload: unknown = null): SessionEvent => ({ type: 'core', name, payload });
const disconnected = core('gemini-status', 'disconnected');
const start: SessionEvent = { type: 'start', config: CONFIG };
const stop: SessionEvent = { type: 'stop' };
const practice: SessionEvent = { type: 'choose', patch: { mode: 'practice' } };
const account = (id: string | null, pending: PendingUpload | null = null): SessionEvent => ({ type: 'account', id, pending, owners: {} });

function drive(steps: (Step | Timed)[], from: SessionState = initialState()): { state: SessionState; effects: Effect[] } {
  let state = from;
  let effects: Effect[] = [];
  let now = T0;
  for (const item of steps) {
    const timed = typeof item === 'object' && 'step' in item ? item : null;
    if (timed) now = T0 + timed.at;
    const step = timed ? timed.step : (item as Step);
    [state, effects] = transition(state, typeof step === 'function' ? step(state) : step, now);
  }
  return { state, effects };
}

// The states the table starts from, each reached through the events that lead there.
const SIGNED_IN: Step[] = [account('ana')];
const CONNECTING: Step[] = [...SIGNED_IN, start];
const LIVE: Step[] = [...CONNECTING, core('tracking-id', 'trk-1'), ok];
const PRACTICE_LIVE: Step[] = [...SIGNED_IN, practice, start, ok];
const STOPPING: Step[] = [...LIVE, stop];
const UPLOADING: Step[] = [...STOPPING, stopped(WAV(1))];
const FAILED_UPLOAD: Step[] = [...UPLOADING, uploadFailed(0)];
const RECONNECT_STOPPING: Step[] = [...LIVE, disconnected];
const RECONNECT_STARTING: Step[] = [...RECONNECT_STOPPING, stopped(WAV(1))];
const RECONNECT_WAITING: Step[] = [...RECONNECT_STARTING, refused('Connection refused')];
const SAVING_PRACTICE: Step[] = [...PRACTICE_LIVE, stop, stopped(null)];

interface Row {
  name: string;
  given: (Step | Timed)[];
  event: Step | Timed;
  phase: SessionState['phase'];
  status?: string;
  effects: Partial<Effect>[];
  then?: (state: SessionState) => void;
}

const uploadOf = (...paths: string[]) => ({ type: 'upload' as const, pieces: paths.map((wavPath) => expect.objectContaining({ wavPath })) });

const TABLE: Row[] = [
  // Start and its outcome.
  { name: 'idle + Start', given: SIGNED_IN, event: start, phase: 'connecting', status: 'Connecting...', effects: [{ type: 'start' }] },
  { name: 'idle + Stop is ignored', given: SIGNED_IN, event: stop, phase: 'idle', status: 'Ready', effects: [] },
  {
    name: 'connecting + Start again is ignored',
    given: CONNECTING,
    event: start,
    phase: 'connecting',
    effects: [],
  },
  {
    name: 'connecting + a mode card keeps the session\'s mode',
    given: CONNECTING,
    event: practice,
    phase: 'connecting',
    effects: [],
    then: (s) => expect([s.mode, s.session?.mode]).toEqual(['coaching', 'coaching']),
  },
  {
    name: 'connecting + refused start',
    given: CONNECTING,
    event: refused('server closed before ready'),
    phase: 'failed',
    status: 'Error',
    effects: [],
    then: (s) => expect(s.tips).toEqual(['server closed before ready']),
  },
  {
    name: 'connecting + Stop, then the start succeeds: stopped at once',
    given: [...CONNECTING, stop],
    event: ok,
    phase: 'stopping',
    effects: [{ type: 'stop' }],
  },
  {
    name: 'connecting + "disconnected" of the opening connection, then the start succeeds: reconnects',
    given: [...CONNECTING, core('tracking-id', 'trk-1'), disconnected],
    event: ok,
    phase: 'reconnecting',
    status: 'Reconnecting...',
    effects: [{ type: 'stop' }],
  },

  // Stop.
  { name: 'live + Stop', given: LIVE, event: stop, phase: 'stopping', effects: [{ type: 'stop' }] },
  { name: 'stopping + a second Stop is ignored', given: STOPPING, event: stop, phase: 'stopping', status: 'Listening', effects: [] },
  {
    name: 'stopping + the recording: its upload',
    given: STOPPING,
    event: stopped(WAV(1)),
    phase: 'uploading',
    status: 'Processing...',
    effects: [{ type: 'saveOwners', owners: { [WAV(1)]: 'ana' } }, uploadOf(WAV(1))],
  },
  {
    name: 'stopping + no recording',
    given: STOPPING,
    event: stopped(null),
    phase: 'failed',
    status: 'Ready',
    effects: [],
    then: (s) => expect([s.uploadError, s.retry, canStart(s)]).toEqual([NO_RECORDING, null, true]),
  },
  {
    name: 'stopping + a refused stop',
    given: STOPPING,
    event: stopFailed,
    phase: 'failed',
    status: 'Ready',
    effects: [],
    then: (s) => expect(s.uploadError).toBe('Stop failed: Stopping the capture failed'),
  },
  {
    name: 'live + time limit',
    given: LIVE,
    event: core('duration-limit'),
    phase: 'stopping',
    status: 'Time limit reached — saving session...',
    effects: [{ type: 'stop' }],
  },
  {
    name: 'started as coaching, a mode card while connecting: still uploaded',
    given: [...CONNECTING, practice, ok, stop],
    event: stopped(WAV(1)),
    phase: 'uploading',
    effects: [{ type: 'saveOwners' }, uploadOf(WAV(1))],
  },
  {
    name: 'started as practice, a mode card while connecting: still saved as practice',
    given: [...SIGNED_IN, practice, start, { type: 'choose', patch: { mode: 'coaching' } }, ok, stop],
    event: stopped(null),
    phase: 'savingPractice',
    status: 'Saving session...',
    effects: [{ type: 'poll', first: true }],
  },

  // Losing the connection.
  {
    name: 'live coaching + "disconnected": reconnection begins with a stop',
    given: LIVE,
    event: disconnected,
    phase: 'reconnecting',
    status: 'Reconnecting...',
    effects: [{ type: 'stop' }],
  },
  {
    name: 'live practice + "disconnected": the stop flow',
    given: PRACTICE_LIVE,
    event: disconnected,
    phase: 'stopping',
    status: 'Connection lost',
    effects: [{ type: 'stop' }],
  },
  {
    name: 'reconnecting, the lost connection stopped: the first attempt at once',
    given: RECONNECT_STOPPING,
    event: stopped(WAV(1)),
    phase: 'reconnecting',
    effects: [{ type: 'saveOwners' }, { type: 'start', request: expect.objectContaining({ reconnectId: 'trk-1', mode: 'coaching' }) }],
  },
  {
    name: 'reconnecting + a failed first attempt: a pause of 2 s',
    given: RECONNECT_STARTING,
    event: refused('Connection refused'),
    phase: 'reconnecting',
    status: 'Reconnecting... (1/3)',
    effects: [{ type: 'wait', ms: 2000 }],
  },
  {
    name: 'reconnecting + the third failed attempt: the session ends and its piece is uploaded',
    given: [...RECONNECT_WAITING, timer, refused('x'), timer],
    event: refused('x'),
    phase: 'uploading',
    status: 'Processing...',
    effects: [uploadOf(WAV(1))],
    then: (s) => expect(s.listening).toBe(false),
  },
  {
    name: 'reconnecting + the third failed attempt without a recording: "Connection lost"',
    given: [...RECONNECT_STOPPING, stopped(null), refused('x'), timer, refused('x'), timer],
    event: refused('x'),
    phase: 'failed',
    status: 'Connection lost',
    effects: [],
  },
  {
    name: 'reconnecting + an attempt that succeeds',
    given: RECONNECT_STARTING,
    event: ok,
    phase: 'live',
    status: 'Reconnected',
    effects: [],
  },

  // Stop during a reconnection.
  {
    name: 'reconnecting (stopping the lost connection) + Stop: waits for that stop',
    given: RECONNECT_STOPPING,
    event: stop,
    phase: 'reconnecting',
    effects: [],
  },
  {
    name: '… and when it has stopped, the piece is uploaded and nothing restarts',
    given: [...RECONNECT_STOPPING, stop],
    event: stopped(WAV(1)),
    phase: 'uploading',
    effects: [{ type: 'saveOwners' }, uploadOf(WAV(1))],
  },
  {
    name: 'reconnecting (between attempts) + Stop: ends at once with the pieces',
    given: RECONNECT_WAITING,
    event: stop,
    phase: 'uploading',
    status: 'Processing...',
    effects: [uploadOf(WAV(1))],
  },
  {
    name: '… and the pause\'s end is ignored',
    given: [...RECONNECT_WAITING, stop],
    event: timer,
    phase: 'uploading',
    effects: [],
  },
  {
    name: 'reconnecting (an attempt opening) + Stop: waits for the attempt',
    given: RECONNECT_STARTING,
    event: stop,
    phase: 'reconnecting',
    effects: [],
  },
  {
    name: '… that succeeds: stopped at once',
    given: [...RECONNECT_STARTING, stop],
    event: ok,
    phase: 'stopping',
    effects: [{ type: 'stop' }],
  },
  {
    name: '… then both pieces are uploaded',
    given: [...RECONNECT_STARTING, stop, ok],
    event: stopped(WAV(2)),
    phase: 'uploading',
    effects: [{ type: 'saveOwners' }, uploadOf(WAV(1), WAV(2))],
  },
  {
    name: '… that fails: no further attempt, the piece is uploaded',
    given: [...RECONNECT_STARTING, stop],
    event: refused('Connection refused'),
    phase: 'uploading',
    effects: [uploadOf(WAV(1))],
  },
  {
    name: 'reconnecting without any recording + Stop: "No recording file"',
    given: [...RECONNECT_STOPPING, stop],
    event: stopped(null),
    phase: 'failed',
    status: 'Ready',
    effects: [],
    then: (s) => expect(s.uploadError).toBe(NO_RECORDING),
  },

  // Back-off.
  {
    name: 'a re-established connection lost within a minute: 2 s before the next attempt',
    given: [...RECONNECT_STARTING, at(1000, ok), at(1000 + STABLE_CONNECTION_MS - 1, disconnected)],
    event: stopped(WAV(2)),
    phase: 'reconnecting',
    status: 'Reconnecting...',
    effects: [{ type: 'saveOwners' }, { type: 'wait', ms: 2000 }],
  },
  {
    name: 'a re-established connection that held for a minute: the next attempt at once',
    given: [...RECONNECT_STARTING, at(1000, ok), at(1000 + STABLE_CONNECTION_MS, disconnected)],
    event: stopped(WAV(2)),
    phase: 'reconnecting',
    effects: [{ type: 'saveOwners' }, { type: 'start' }],
  },
  {
    name: 'the back-off ends: an attempt',
    given: [...RECONNECT_STARTING, ok, disconnected, stopped(WAV(2))],
    event: timer,
    phase: 'reconnecting',
    effects: [{ type: 'start' }],
  },

  // Late and foreign events.
  {
    name: '"disconnected" of the stopped connection during the next practice session is not a loss',
    given: [...PRACTICE_LIVE, stop, stopped(null), start, ok],
    event: at(STALE_RECEIVER_MS - 1, disconnected),
    phase: 'live',
    status: 'Interview started',
    effects: [],
  },
  {
    name: '… but one after the stopped connection must have reported is',
    given: [...PRACTICE_LIVE, stop, stopped(null), start, ok],
    event: at(STALE_RECEIVER_MS, disconnected),
    phase: 'stopping',
    status: 'Connection lost',
    effects: [{ type: 'stop' }],
  },
  { name: 'a tip after the session is ignored', given: [...UPLOADING, uploaded], event: core('suggestion-done', 'late'), phase: 'saved', effects: [], then: (s) => expect(s.tips).toEqual([]) },
  { name: 'upload progress outside an upload is ignored', given: SIGNED_IN, event: core('upload-status', 'uploading'), phase: 'idle', effects: [], then: (s) => expect(s.uploadStatus).toBe('') },
  { name: 'upload progress during the upload', given: UPLOADING, event: core('upload-status', 'compressing'), phase: 'uploading', effects: [], then: (s) => expect(s.uploadStatus).toBe('compressing') },
  { name: 'a stale stop result is ignored', given: [...STOPPING, stopped(WAV(1))], event: (s) => ({ type: 'stopSettled', ticket: s.ticket - 1, path: WAV(9), error: null }), phase: 'uploading', effects: [] },

  // Uploads, "Retry" and accounts.
  {
    name: 'uploading + done',
    given: UPLOADING,
    event: uploaded,
    phase: 'saved',
    status: 'Session saved',
    effects: [{ type: 'saveOwners', owners: {} }, { type: 'saveRetry', owner: 'ana', pending: null }],
    then: (s) => expect([s.saved, s.savedSessionId]).toEqual([true, 'srv-1']),
  },
  {
    name: 'uploading + failed: kept for its account',
    given: UPLOADING,
    event: uploadFailed(0),
    phase: 'failed',
    status: 'Ready',
    effects: [{ type: 'saveRetry', owner: 'ana', pending: expect.objectContaining({ message: 'Upload failed — server error' }) }],
    then: (s) => expect([s.retry?.pieces.length, canStart(s)]).toEqual([1, false]),
  },
  { name: 'a held "Retry" + Start is ignored', given: FAILED_UPLOAD, event: start, phase: 'failed', effects: [] },
  { name: 'a held "Retry" + Retry', given: FAILED_UPLOAD, event: { type: 'retry' }, phase: 'uploading', effects: [uploadOf(WAV(1))] },
  { name: 'uploading + Retry again is ignored', given: [...FAILED_UPLOAD, { type: 'retry' }], event: { type: 'retry' }, phase: 'uploading', effects: [] },
  {
    name: 'a held "Retry" + sign-out: nothing of it is left on screen',
    given: FAILED_UPLOAD,
    event: account(null),
    phase: 'idle',
    status: 'Ready',
    effects: [],
    then: (s) => expect([s.retry, s.uploadError, canStart(s)]).toEqual([null, '', true]),
  },
  {
    name: 'the account signs in again: its "Retry" comes back',
    given: [...FAILED_UPLOAD, account(null)],
    event: account('ana', { pieces: [{ wavPath: WAV(1), duration: 3 }], trackingId: 'trk-1', context: null, message: 'Upload failed' }),
    phase: 'failed',
    effects: [],
    then: (s) => expect([s.retry?.pieces[0].wavPath, s.uploadError, canStart(s)]).toEqual([WAV(1), 'Upload failed', false]),
  },
  {
    name: 'an upload that fails after its account signed out is kept for it, unseen',
    given: [...UPLOADING, account(null), account('ben')],
    event: uploadFailed(0),
    phase: 'idle',
    effects: [{ type: 'saveRetry', owner: 'ana' }],
    then: (s) => expect([s.retry, s.uploadError, canStart(s)]).toEqual([null, '', true]),
  },

  // A practice interview's save.
  {
    name: 'saving practice + the interview found',
    given: SAVING_PRACTICE,
    event: polled('p-1', T0),
    phase: 'saved',
    status: 'Session saved',
    effects: [],
  },
  { name: 'saving practice + an older session: the next try', given: SAVING_PRACTICE, event: polled('old', T0 - 1), phase: 'savingPractice', effects: [{ type: 'poll', first: false }] },
  { name: 'saving practice + Start', given: SAVING_PRACTICE, event: start, phase: 'connecting', effects: [{ type: 'start' }] },
  { name: '… and the poll\'s late answer is ignored', given: [...SAVING_PRACTICE, start], event: (s) => ({ type: 'pollSettled', ticket: s.awaiting! - 1, noToken: false, latest: { id: 'p-1', createdAt: new Date(T0).toISOString() } }), phase: 'connecting', effects: [] },
];

describe('the session machine', () => {
  it.each(TABLE)('$name', ({ given, event, phase, status, effects, then }) => {
    const result = drive([...given, event]);
    expect(result.state.phase).toBe(phase);
    if (status !== undefined) expect(result.state.status).toBe(status);
    expect(result.effects).toEqual(effects.map((effect) => expect.objectContaining(effect)));
    then?.(result.state);
  });

  it('waits longer after each loss soon after reconnecting, up to 30 s, and a session makes at most 20 pieces', () => {
    let { state } = drive(RECONNECT_STARTING);
    let now = T0;
    const waits: number[] = [];
    let piece = 1;
    for (;;) {
      [state] = transition(state, { type: 'startSettled', ticket: state.awaiting!, error: null }, (now += 1000));
      [state] = transition(state, disconnected, (now += 1000));
      let effects: Effect[];
      [state, effects] = transition(state, { type: 'stopSettled', ticket: state.awaiting!, path: WAV(++piece), error: null }, now);
      const next = effects.find((e) => e.type !== 'saveOwners')!;
      if (next.type !== 'wait') {
        expect(next).toMatchObject({ type: 'upload' });
        expect(next.type === 'upload' && next.pieces.length).toBe(MAX_PIECES);
        break;
      }
      waits.push(next.ms);
      [state, effects] = transition(state, { type: 'timer', ticket: state.awaiting! }, (now += next.ms));
      expect(effects).toEqual([expect.objectContaining({ type: 'start' })]);
    }
    expect(waits.slice(0, 6)).toEqual([2000, 4000, 8000, 16000, BACKOFF_MAX_MS, BACKOFF_MAX_MS]);
    expect(waits).toHaveLength(MAX_PIECES - 2);
    expect(state.listening).toBe(false);
  });

  it('locks the settings from Start until the session has ended', () => {
    const patch = { mode: 'practice', context: 'new', voice: false, includeResume: false, contextOpen: true } as const;
    for (const given of [CONNECTING, LIVE, STOPPING, RECONNECT_WAITING]) {
      const { state } = drive([...given, { type: 'choose', patch }]);
      expect([state.mode, state.context, state.voice, state.includeResume, state.contextOpen]).toEqual(['coaching', '', true, true, true]);
    }
    const { state } = drive([...UPLOADING, { type: 'choose', patch }]);
    expect(state.mode).toBe('practice');
  });

  it('offers a left recording only to the account that claimed it, with what its upload carries', () => {
    const left = (n: number, claimed: string | null) => ({
      path: WAV(n),
      startedAt: n,
      durationSecs: 5,
      account: claimed,
      trackingId: claimed && `trk-${n}`,
      context: claimed && `Agenda ${n}`,
    });
    // Alice's recording left by a crash, one of Ben's, and one that nobody claimed.
    const found: SessionEvent = { type: 'unsentFound', recordings: [left(1, 'ana'), left(2, 'ben'), left(3, null)] };
    const offered = (id: string | null) => drive([account(id), found]).state.unsent.map((r) => r.path);
    expect(offered('ana')).toEqual([WAV(1)]);
    expect(offered('ben')).toEqual([WAV(2)]);
    expect(offered('cy')).toEqual([]);
    expect(offered(null)).toEqual([]);

    const ben = drive([account('ben'), found]);
    for (const path of [WAV(1), WAV(3)]) {
      expect(drive([{ type: 'uploadUnsent', path }], ben.state).effects).toEqual([]);
      expect(drive([{ type: 'discardUnsent', path }], ben.state).effects).toEqual([]);
    }
    const upload = drive([{ type: 'uploadUnsent', path: WAV(2) }], ben.state);
    expect(upload.effects).toContainEqual(
      expect.objectContaining({ ...uploadOf(WAV(2)), trackingId: 'trk-2', context: 'Agenda 2' }),
    );
  });

  it('claims each recording for the signed-in account when it starts, a reconnection with the session it continues', () => {
    const withContext: SessionEvent = { type: 'choose', patch: { context: ' Agenda ' } };
    const first = drive([...SIGNED_IN, withContext, start]);
    expect(first.effects).toEqual([
      expect.objectContaining({ type: 'start', request: expect.objectContaining({ account: 'ana', trackingId: null }) }),
    ]);
    const again = drive([...SIGNED_IN, withContext, start, core('tracking-id', 'trk-1'), ok, core('transcript-final', ['You', 'hello']), disconnected, stopped(WAV(1))]);
    expect(again.effects).toContainEqual(
      expect.objectContaining({
        type: 'start',
        request: expect.objectContaining({
          account: 'ana',
          trackingId: 'trk-1',
          recordingContext: 'Agenda',
          context: 'Agenda\n\n---\nPrevious conversation:\nYou: hello',
        }),
      }),
    );
  });

  it('keeps what failed reconnection attempts recorded and uploads it with the session', () => {
    const announced = (n: number) => core('recording-started', WAV(n));
    const { state, effects } = drive([
      ...RECONNECT_STARTING,
      announced(2),
      at(4000, refused('Connection refused')),
      timer,
      announced(3),
      at(9000, refused('Connection refused')),
      timer,
      announced(4),
      at(12000, refused('Connection refused')),
    ]);
    expect(state.phase).toBe('uploading');
    expect(effects).toContainEqual(expect.objectContaining({ type: 'upload', trackingId: 'trk-1' }));
    const upload = effects.find((e) => e.type === 'upload') as Extract<Effect, { type: 'upload' }>;
    expect(upload.pieces.map((p) => p.wavPath)).toEqual([WAV(1), WAV(2), WAV(3), WAV(4)]);
    expect(upload.pieces.slice(1).map((p) => p.duration)).toEqual([4, 5, 3]);
  });
});
