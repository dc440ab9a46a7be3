// The live session's state, kept above the views: the Coach tab and the compact bar show the
// same running session, and a failed upload's "Retry" outlives the tab. The store runs the
// session machine: it turns buttons and core events into machine events, performs the
// effects the machine asks for (commands, timers, service calls, storage) and feeds their
// results back.
import { apiGet } from './api';
import { accessToken } from './auth';
import { errorText, invoke, invokeWithCode, listen } from './bridge';
import type { CommandFailure, EventName, UnlistenFn } from './bridge';
import { API_BASE_URL } from './config';
import { loadOwners, loadPending, saveOwners, savePending } from './pendingUploads';
import type { Effect, SessionEvent, SessionState, StartRequest, UnsentRecording, Choices } from './sessionMachine';
import { NOT_AUTHENTICATED_UPLOAD, PRACTICE_POLL_INTERVAL_MS, initialState, transition } from './sessionMachine';
import type { CoachConfig } from './settings';
import { uploadErrorMessage } from './suggestions';

export type {
  Choices,
  ConversationEntry,
  InterviewType,
  Mode,
  Phase,
  Piece,
  Retry,
  SessionState,
  UnsentRecording,
} from './sessionMachine';
export { canStart, canUpload, carriedContext, sessionRunning } from './sessionMachine';

export interface SessionStore {
  getState(): SessionState;
  subscribe(listener: () => void): () => void;
  /** Subscribes to the core's events; returns the unsubscribe. */
  attach(): () => void;
  /** The screen was shown: checks once per fresh state whether the service holds a résumé. */
  open(): void;
  /** The user left the Coach tab: a fresh state, keeping only an unfinished upload and its "Retry". */
  reset(): void;
  /** The signed-in account changed (null: signed out); its own failed upload comes back. */
  setAccount(id: string | null): void;
  choose(patch: Partial<Choices>): void;
  addImported(text: string, fileName: string): void;
  setImportError(message: string): void;
  clearContext(): void;
  start(config: CoachConfig): Promise<void>;
  stop(): Promise<void>;
  retryUpload(): Promise<void>;
  dismissUploadError(): void;
  /** Uploads a recording found at start, through the same path (and "Retry") as a session's. */
  uploadUnsent(path: string): Promise<void>;
  /** Deletes a recording found at start, at the user's word. */
  discardUnsent(path: string): Promise<void>;
  /** Clears the saved prompt and gives the session to open. */
  takeSaved(): string;
}

const CORE_EVENTS: EventName[] = [
  'suggestion-delta',
  'suggestion-done',
  'gemini-status',
  'transcript-final',
  'interviewer-text',
  'turn-signal',
  'tracking-id',
  'recording-started',
  'duration-warning',
  'duration-limit',
  'audio-level',
  'audio-level-speaker',
  'upload-status',
];

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Start failures read "Error: …" when the screen itself refuses (no token), else the core's text.
function startErrorText(error: unknown): string {
  return error instanceof Error ? String(error) : errorText(error);
}

function sessionUrl(config: CoachConfig, token: string, mode: string): string {
  const language = config.language || 'multi';
  return `${config.serverUrl}?token=${encodeURIComponent(token)}&mode=${mode}&language=${language}`;
}

async function startCore(request: StartRequest): Promise<void> {
  const token = await accessToken();
  if (!token) throw new Error('Not authenticated');
  const { config, mode } = request;
  let serverUrl = sessionUrl(config, token, mode);
  if (request.reconnectId !== null) serverUrl += `&reconnect_id=${encodeURIComponent(request.reconnectId)}`;
  else if (mode === 'practice') serverUrl += `&voice=${request.voice}`;
  await invoke('start_coaching', {
    account: request.account,
    trackingId: request.trackingId,
    recordingContext: request.recordingContext,
    micDevice: config.micDevice || null,
    // No system audio while the simulated interviewer speaks.
    speakerDevice: mode === 'coaching' ? config.speakerDevice || null : null,
    serverUrl,
    context: request.context,
    mode,
    interviewType: request.interviewType,
    includeResume: request.includeResume,
  });
}

const textOrNull = (value: unknown): string | null => (typeof value === 'string' ? value : null);

/** A listed recording as the machine takes it; anything that is not one is left out. */
function unsentRecording(value: unknown): UnsentRecording | null {
  if (value === null || typeof value !== 'object') return null;
  const { path, startedAt, durationSecs, account, trackingId, context } = value as Record<string, unknown>;
  if (typeof path !== 'string' || typeof startedAt !== 'number' || typeof durationSecs !== 'number') return null;
  return { path, startedAt, durationSecs, account: textOrNull(account), trackingId: textOrNull(trackingId), context: textOrNull(context) };
}

/** The newest session of a `/api/sessions?limit=1` answer, when it has what the poll compares. */
function latestSession(body: unknown): { id: string; createdAt: string } | null {
  const first: unknown = Array.isArray(body) ? body[0] : undefined;
  if (first === null || typeof first !== 'object') return null;
  const { id, created_at: createdAt } = first as { id?: unknown; created_at?: unknown };
  return typeof id === 'string' && typeof createdAt === 'string' ? { id, createdAt } : null;
}

export function createSessionStore(): SessionStore {
  let state = initialState();
  const listeners = new Set<() => void>();
  let resumeChecked = false;
  // Left recordings are looked for once per run of the app, before any session of its own.
  let unsentChecked = false;

  function dispatch(event: SessionEvent): Promise<void> {
    const [next, effects] = transition(state, event, Date.now());
    if (next !== state) {
      if (next.epoch !== state.epoch) resumeChecked = false;
      state = next;
      for (const listener of listeners) listener();
    }
    return Promise.all(effects.map(perform)).then(() => {});
  }

  async function perform(effect: Effect): Promise<void> {
    switch (effect.type) {
      case 'start': {
        let error: string | null = null;
        try {
          await startCore(effect.request);
        } catch (thrown) {
          error = startErrorText(thrown);
        }
        return dispatch({ type: 'startSettled', ticket: effect.ticket, error });
      }
      case 'stop': {
        let path: string | null = null;
        let error: string | null = null;
        try {
          const result = await invoke('stop_coaching');
          path = typeof result === 'string' && result !== '' ? result : null;
        } catch (thrown) {
          error = errorText(thrown);
        }
        return dispatch({ type: 'stopSettled', ticket: effect.ticket, path, error });
      }
      case 'wait':
        setTimeout(() => void dispatch({ type: 'timer', ticket: effect.ticket }), effect.ms);
        return;
      case 'upload':
        return dispatch(await upload(effect));
      case 'poll':
        // In the background: a new session may start while it waits.
        void poll(effect.ticket, effect.first);
        return;
      case 'discard':
        try {
          await invoke('discard_recording', { path: effect.path });
          return dispatch({ type: 'discardSettled', path: effect.path, error: null });
        } catch (thrown) {
          return dispatch({ type: 'discardSettled', path: effect.path, error: errorText(thrown) });
        }
      case 'saveRetry':
        savePending(effect.owner, effect.pending);
        return;
      case 'saveOwners':
        saveOwners(effect.owners);
        return;
    }
  }

  // One piece at a time, in order, so progress and "Retry" always concern one upload.
  async function upload(effect: Extract<Effect, { type: 'upload' }>): Promise<SessionEvent> {
    const settled = { type: 'uploadSettled', ticket: effect.ticket } as const;
    const token = await accessToken();
    if (!token) return { ...settled, sessionId: '', failedAt: 0, message: NOT_AUTHENTICATED_UPLOAD };
    let sessionId = '';
    for (let i = 0; i < effect.pieces.length; i++) {
      const { wavPath, duration } = effect.pieces[i];
      try {
        const id = await invokeWithCode('upload_session', {
          wavPath,
          apiUrl: API_BASE_URL,
          token,
          duration,
          context: effect.context,
          trackingId: effect.trackingId,
        });
        if (id) sessionId = id;
      } catch (failure) {
        const { text, code } = failure as CommandFailure;
        return { ...settled, sessionId, failedAt: i, message: uploadErrorMessage(text, code) };
      }
    }
    return { ...settled, sessionId, failedAt: null, message: '' };
  }

  async function poll(ticket: number, first: boolean): Promise<void> {
    if (first && !(await accessToken())) {
      await dispatch({ type: 'pollSettled', ticket, noToken: true, latest: null });
      return;
    }
    await sleep(PRACTICE_POLL_INTERVAL_MS);
    if (state.awaiting !== ticket) return;
    let latest: { id: string; createdAt: string } | null = null;
    try {
      const response = await apiGet('/api/sessions?limit=1');
      if (response?.ok) latest = latestSession(await response.json());
    } catch {
      // A failed try goes on to the next one.
    }
    await dispatch({ type: 'pollSettled', ticket, noToken: false, latest });
  }

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    attach() {
      let detached = false;
      const unlisteners: UnlistenFn[] = [];
      for (const name of CORE_EVENTS) {
        listen(name, (payload: unknown) => void dispatch({ type: 'core', name, payload })).then(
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
      if (!unsentChecked) {
        unsentChecked = true;
        invoke('list_unsent_recordings').then(
          (found) =>
            void dispatch({
              type: 'unsentFound',
              recordings: Array.isArray(found) ? found.map(unsentRecording).filter((r): r is UnsentRecording => r !== null) : [],
            }),
          () => {},
        );
      }
      if (resumeChecked) return;
      resumeChecked = true;
      const { epoch } = state;
      apiGet('/api/profile/resume')
        .then((response) => (response?.ok ? response.json() : null))
        .then(
          (body: unknown) => {
            const text = (body as { resume_text?: unknown } | null)?.resume_text;
            if (typeof text === 'string' && text !== '') void dispatch({ type: 'resume', epoch, has: true });
          },
          () => {},
        );
    },
    reset: () => void dispatch({ type: 'reset' }),
    setAccount(id) {
      void dispatch({ type: 'account', id, pending: id === null ? null : loadPending(id), owners: loadOwners() });
    },
    choose: (patch) => void dispatch({ type: 'choose', patch }),
    addImported: (text, fileName) => void dispatch({ type: 'imported', text, fileName }),
    setImportError: (message) => void dispatch({ type: 'importError', message }),
    clearContext: () => void dispatch({ type: 'clearContext' }),
    start: (config) => dispatch({ type: 'start', config }),
    stop: () => dispatch({ type: 'stop' }),
    retryUpload: () => dispatch({ type: 'retry' }),
    dismissUploadError: () => void dispatch({ type: 'dismiss' }),
    uploadUnsent: (path) => dispatch({ type: 'uploadUnsent', path }),
    discardUnsent: (path) => dispatch({ type: 'discardUnsent', path }),
    takeSaved() {
      const id = state.savedSessionId ?? '';
      void dispatch({ type: 'takeSaved' });
      return id;
    },
  };
}
