// The live session's state, kept above the views: the Coach tab and the compact bar show the
// same running session, and a failed upload's "Retry" outlives the tab.
import { apiGet } from './api';
import { accessToken } from './auth';
import { errorText, invoke, listen } from './bridge';
import type { UnlistenFn } from './bridge';
import { API_BASE_URL } from './config';
import type { CoachConfig } from './settings';
import { levelToPercent } from '../LevelMeter';
import { MAX_TIPS, uploadErrorMessage } from './suggestions';

export type Mode = 'coaching' | 'practice';
export type InterviewType = 'behavioral' | 'technical' | 'case';

export interface ConversationEntry {
  speaker: 'You' | 'Interviewer';
  text: string;
}

/** One recording of a conversation; a reconnected session has several. */
export interface Piece {
  wavPath: string;
  duration: number;
}

/** What "Retry" uploads again: the pieces not yet uploaded, with what they were recorded with. */
export interface Retry {
  pieces: Piece[];
  trackingId: string | null;
  context: string | null;
}

export interface SessionState {
  mode: Mode;
  interviewType: InterviewType;
  voice: boolean;
  context: string;
  attachedFiles: string[];
  contextOpen: boolean;
  importError: string;
  hasResume: boolean;
  includeResume: boolean;
  listening: boolean;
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
  retry: Retry | null;
  saved: boolean;
  savedSessionId: string | null;
  trackingId: string | null;
  /** An upload run (one or more pieces) is under way. */
  uploading: boolean;
}

/** The choices the user makes before a session. */
export type Choices = Pick<SessionState, 'mode' | 'interviewType' | 'voice' | 'context' | 'contextOpen' | 'includeResume'>;

export const PRACTICE_POLL_TRIES = 10;
export const PRACTICE_POLL_INTERVAL_MS = 3000;
export const RECONNECT_ATTEMPTS = 3;
export const RECONNECT_DELAY_MS = 2000;

export function initialState(): SessionState {
  return {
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
    uploading: false,
  };
}

export interface SessionStore {
  getState(): SessionState;
  subscribe(listener: () => void): () => void;
  /** Subscribes to the core's events; returns the unsubscribe. */
  attach(): () => void;
  /** The screen was shown: checks once per fresh state whether the service holds a résumé. */
  open(): void;
  /** The user left the Coach tab: a fresh state, keeping only an unfinished upload and its "Retry". */
  reset(): void;
  choose(patch: Partial<Choices>): void;
  addImported(text: string, fileName: string): void;
  setImportError(message: string): void;
  clearContext(): void;
  start(config: CoachConfig): Promise<void>;
  stop(): Promise<void>;
  retryUpload(): Promise<void>;
  dismissUploadError(): void;
  /** Clears the saved prompt and gives the session to open. */
  takeSaved(): string;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function trimmedOrNull(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === '' ? null : trimmed;
}

function secondsSince(start: number | null): number {
  return start === null ? 0 : Math.round((Date.now() - start) / 1000);
}

// Start failures read "Error: …" when the screen itself refuses (no token), else the core's text.
function startErrorText(error: unknown): string {
  return error instanceof Error ? String(error) : errorText(error);
}

/** The context a reconnection carries over: the user's context and what was said so far. */
export function carriedContext(context: string, conversation: ConversationEntry[]): string | null {
  const parts = [context.trim(), conversation.map((e) => `${e.speaker}: ${e.text}`).join('\n')].filter((p) => p !== '');
  return parts.length === 0 ? null : parts.join('\n\n---\nPrevious conversation:\n');
}

function sessionUrl(config: CoachConfig, token: string, query: string): string {
  const language = config.language || 'multi';
  return `${config.serverUrl}?token=${encodeURIComponent(token)}&mode=${query}&language=${language}`;
}

export function createSessionStore(): SessionStore {
  let state = initialState();
  const listeners = new Set<() => void>();
  // Not shown: reconnect on a loss; practice polls end when it changes; late results of a
  // discarded state stop reporting when the epoch changes.
  let armed = false;
  let generation = 0;
  let epoch = 0;
  let resumeChecked = false;
  let config: CoachConfig | null = null;
  // Pieces recorded before a reconnection, uploaded after the session ends.
  let earlierPieces: Piece[] = [];

  const set = (patch: Partial<SessionState>) => {
    state = { ...state, ...patch };
    for (const listener of listeners) listener();
  };
  // For results of work the screen started: dropped once the state was discarded.
  const setIf = (since: number, patch: Partial<SessionState>) => {
    if (since === epoch) set(patch);
  };

  const sessionEnded: Partial<SessionState> = {
    listening: false,
    micLevel: 0,
    speakerLevel: 0,
    startTime: null,
    tips: [],
    streaming: '',
    analyzing: false,
  };

  async function upload(retry: Retry): Promise<void> {
    const since = epoch;
    set({ uploadError: '', uploading: true });
    setIf(since, { status: 'Processing...' });
    try {
      const token = await accessToken();
      if (!token) {
        set({ uploadError: 'Not authenticated — sign in and retry', retry, uploadStatus: '' });
        setIf(since, { status: 'Ready' });
        return;
      }
      // One piece at a time, in order, so progress and "Retry" always concern one upload.
      let sessionId = '';
      for (let i = 0; i < retry.pieces.length; i++) {
        const { wavPath, duration } = retry.pieces[i];
        try {
          const id = await invoke<string | null>('upload_session', {
            wavPath,
            apiUrl: API_BASE_URL,
            token,
            duration,
            context: retry.context,
            trackingId: retry.trackingId,
          });
          if (id) sessionId = id;
        } catch (error) {
          set({ uploadError: uploadErrorMessage(errorText(error)), retry: { ...retry, pieces: retry.pieces.slice(i) }, uploadStatus: '' });
          setIf(since, { status: 'Ready' });
          return;
        }
      }
      set({ retry: null });
      setIf(since, { status: 'Session saved', saved: true, savedSessionId: sessionId });
    } finally {
      set({ uploading: false });
    }
  }

  async function pollPracticeSave(startTime: number): Promise<void> {
    const mine = ++generation;
    const since = epoch;
    if (!(await accessToken())) {
      setIf(since, { status: 'Ready' });
      return;
    }
    for (let attempt = 0; attempt < PRACTICE_POLL_TRIES; attempt++) {
      await sleep(PRACTICE_POLL_INTERVAL_MS);
      if (mine !== generation) return;
      try {
        const response = await apiGet('/api/sessions?limit=1');
        if (!response?.ok) continue;
        const body: unknown = await response.json();
        const first: unknown = Array.isArray(body) ? body[0] : undefined;
        if (mine !== generation) return;
        if (first === null || typeof first !== 'object') continue;
        const { id, created_at: createdAt } = first as { id?: unknown; created_at?: unknown };
        if (typeof id !== 'string' || id === '' || typeof createdAt !== 'string') continue;
        if (Date.parse(createdAt) >= startTime) {
          setIf(since, { savedSessionId: id, saved: true, status: 'Session saved' });
          return;
        }
      } catch {
        // A failed try goes on to the next one.
      }
    }
    if (mine === generation) setIf(since, { status: 'Ready' });
  }

  function uploadAfterSession(lastPiece: Piece | null): boolean {
    const pieces = lastPiece ? [...earlierPieces, lastPiece] : earlierPieces;
    earlierPieces = [];
    if (pieces.length === 0) return false;
    void upload({ pieces, trackingId: state.trackingId, context: trimmedOrNull(state.context) });
    return true;
  }

  async function stop(): Promise<void> {
    armed = false;
    const { startTime, mode } = state;
    const duration = secondsSince(startTime);
    let path: string | null;
    try {
      path = await invoke<string | null>('stop_coaching');
    } catch (error) {
      set({ listening: false, micLevel: 0, speakerLevel: 0, startTime: null, uploadError: `Stop failed: ${errorText(error)}`, status: 'Ready' });
      // Pieces recorded before a reconnection are still on disk: offer them.
      if (earlierPieces.length > 0) set({ retry: { pieces: earlierPieces, trackingId: state.trackingId, context: trimmedOrNull(state.context) } });
      earlierPieces = [];
      return;
    }
    set(sessionEnded);
    if (mode === 'practice') {
      set({ status: 'Saving session...', conversation: [], myTurn: false });
      void pollPracticeSave(startTime ?? 0);
      return;
    }
    if (!uploadAfterSession(path ? { wavPath: path, duration } : null)) {
      set({ uploadError: 'No recording file — audio capture may have failed', status: 'Ready' });
    }
  }

  async function reconnect(): Promise<void> {
    const { mode, trackingId, startTime, context, conversation } = state;
    if (mode !== 'coaching' || !trackingId || !config) {
      set({ status: 'Connection lost' });
      await stop();
      return;
    }
    const duration = secondsSince(startTime);
    const carried = carriedContext(context, conversation);
    set({ status: 'Reconnecting...' });
    armed = false;
    let path: string | null = null;
    try {
      path = await invoke<string | null>('stop_coaching');
    } catch {
      // No recording to keep.
    }
    const piece = path ? { wavPath: path, duration } : null;
    for (let attempt = 1; attempt <= RECONNECT_ATTEMPTS; attempt++) {
      const token = await accessToken();
      if (token) {
        try {
          await invoke('start_coaching', {
            micDevice: config.micDevice || null,
            speakerDevice: config.speakerDevice || null,
            serverUrl: `${sessionUrl(config, token, 'coaching')}&reconnect_id=${encodeURIComponent(trackingId)}`,
            context: carried,
            mode: 'coaching',
            interviewType: null,
            includeResume: false,
          });
          armed = true;
          // The interrupted piece is uploaded with the rest when the session ends.
          if (piece) earlierPieces.push(piece);
          set({ startTime: Date.now(), status: 'Reconnected' });
          return;
        } catch {
          // The next attempt follows.
        }
      }
      if (attempt < RECONNECT_ATTEMPTS) {
        set({ status: `Reconnecting... (${attempt}/${RECONNECT_ATTEMPTS})` });
        await sleep(RECONNECT_DELAY_MS);
      }
    }
    set(sessionEnded);
    if (!uploadAfterSession(piece)) set({ status: 'Connection lost' });
  }

  const handlers: Record<string, (payload: unknown) => void> = {
    'suggestion-delta': (payload) => set({ analyzing: false, streaming: String(payload ?? '') }),
    'suggestion-done': (payload) => {
      const tip = typeof payload === 'string' ? payload : '';
      set({ analyzing: false, streaming: '', tips: tip === '' ? state.tips : [...state.tips, tip].slice(-MAX_TIPS) });
    },
    'gemini-status': (payload) => {
      set({ status: String(payload) });
      if (payload === 'disconnected' && armed) void reconnect();
    },
    'transcript-final': (payload) => {
      if (!Array.isArray(payload)) return;
      const [speaker, text] = payload as unknown[];
      if (speaker === 'You') set({ conversation: [...state.conversation, { speaker: 'You', text: String(text ?? '') }] });
      else if (speaker === 'Them') set({ analyzing: true });
    },
    'interviewer-text': (payload) =>
      set({ conversation: [...state.conversation, { speaker: 'Interviewer', text: String(payload ?? '') }], myTurn: false, analyzing: true }),
    'turn-signal': () => set({ myTurn: true }),
    'tracking-id': (payload) => set({ trackingId: typeof payload === 'string' ? payload : null }),
    'duration-warning': (payload) => set({ status: `${Math.ceil(Number(payload) / 60)} min remaining` }),
    'duration-limit': () => {
      set({ status: 'Time limit reached — saving session...' });
      void stop();
    },
    'audio-level': (payload) => set({ micLevel: levelToPercent((payload as { rms?: number } | null)?.rms ?? 0) }),
    'audio-level-speaker': (payload) => set({ speakerLevel: levelToPercent((payload as { rms?: number } | null)?.rms ?? 0) }),
    'upload-status': (payload) => set({ uploadStatus: String(payload ?? '') }),
  };

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    attach() {
      let detached = false;
      const unlisteners: UnlistenFn[] = [];
      for (const [event, handler] of Object.entries(handlers)) {
        listen(event, handler).then(
          (unlisten) => (detached ? unlisten() : unlisteners.push(unlisten)),
          () => {},
        );
      }
      return () => {
        detached = true;
        for (const unlisten of unlisteners.splice(0)) unlisten();
      };
    },
    open() {
      if (resumeChecked) return;
      resumeChecked = true;
      const since = epoch;
      apiGet('/api/profile/resume')
        .then((response) => (response?.ok ? response.json() : null))
        .then(
          (body: unknown) => {
            const text = (body as { resume_text?: unknown } | null)?.resume_text;
            if (typeof text === 'string' && text !== '') setIf(since, { hasResume: true });
          },
          () => {},
        );
    },
    reset() {
      if (state.listening || state.connecting) return;
      epoch++;
      generation++;
      resumeChecked = false;
      const { uploadStatus, uploadError, retry, uploading } = state;
      // An upload under way or failed stays reachable: its progress, its error and "Retry".
      state = { ...initialState(), uploadError, retry, uploading, uploadStatus: uploading ? uploadStatus : '' };
      for (const listener of listeners) listener();
    },
    choose: (patch) => set(patch),
    addImported(text, fileName) {
      const context = state.context === '' ? text : `${state.context}\n\n--- ${fileName} ---\n${text}`;
      set({ context, attachedFiles: [...state.attachedFiles, fileName], contextOpen: true });
    },
    setImportError: (message) => set({ importError: message }),
    clearContext: () => set({ context: '', attachedFiles: [] }),
    async start(next) {
      if (!canStart(state)) return;
      config = next;
      earlierPieces = [];
      set({
        connecting: true,
        status: 'Connecting...',
        uploadStatus: '',
        uploadError: '',
        retry: null,
        streaming: '',
        conversation: [],
        myTurn: false,
        saved: false,
        savedSessionId: null,
        // A stale id would join this conversation to the last one.
        trackingId: null,
      });
      generation++;
      const { mode, voice, interviewType, context, hasResume, includeResume } = state;
      try {
        const token = await accessToken();
        if (!token) throw new Error('Not authenticated');
        let serverUrl = sessionUrl(next, token, mode);
        if (mode === 'practice') serverUrl += `&voice=${voice}`;
        armed = true;
        await invoke('start_coaching', {
          micDevice: next.micDevice || null,
          speakerDevice: mode === 'coaching' ? next.speakerDevice || null : null,
          serverUrl,
          context: trimmedOrNull(context),
          mode,
          interviewType: mode === 'practice' ? interviewType : null,
          includeResume: hasResume && includeResume,
        });
        set({ listening: true, startTime: Date.now(), status: mode === 'practice' ? 'Interview started' : 'Listening', tips: [] });
      } catch (error) {
        armed = false;
        set({ status: 'Error', tips: [startErrorText(error)] });
      } finally {
        set({ connecting: false });
      }
    },
    stop,
    async retryUpload() {
      if (state.retry && !state.uploading) await upload(state.retry);
    },
    dismissUploadError: () => set({ uploadError: '', retry: null }),
    takeSaved() {
      const id = state.savedSessionId ?? '';
      set({ saved: false });
      return id;
    },
  };
}

/** Start waits for an upload: its progress says so, and a run of several pieces holds it throughout. */
export function uploadBusy(state: SessionState): boolean {
  return state.uploading || state.uploadStatus === 'compressing' || state.uploadStatus === 'uploading';
}

/** Whether Start may begin a session; the button and the store ask the same question. */
export function canStart(state: SessionState): boolean {
  // A recording that failed to upload waits for "Retry" or "✕": a new session must not bury it.
  return !state.connecting && !state.listening && !uploadBusy(state) && state.retry === null;
}
