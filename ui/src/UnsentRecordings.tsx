// Recordings that earlier runs left without uploading (a crash, a kill, a lost upload):
// each is offered until the user uploads or discards it.
import { canUpload } from './lib/sessionStore';
import type { SessionState, SessionStore, UnsentRecording } from './lib/sessionStore';

function madeAt(recording: UnsentRecording): string {
  return new Date(recording.startedAt * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

function length(recording: UnsentRecording): string {
  const minutes = Math.floor(recording.durationSecs / 60);
  const seconds = recording.durationSecs % 60;
  return minutes === 0 ? `${seconds} s` : `${minutes} min ${seconds} s`;
}

export default function UnsentRecordings({ state, store }: { state: SessionState; store: SessionStore }) {
  if (state.unsent.length === 0 || state.listening || state.connecting) return null;
  const busy = !canUpload(state);
  return (
    <ul className="unsent" aria-label="Recordings not uploaded">
      {state.unsent.map((recording) => (
        <li key={recording.path} className="unsent-item">
          <span className="unsent-text">
            Not uploaded: the recording of {madeAt(recording)} ({length(recording)})
          </span>
          <button type="button" className="unsent-btn" disabled={busy} onClick={() => void store.uploadUnsent(recording.path)}>
            Upload
          </button>
          <button type="button" className="unsent-btn" disabled={busy} onClick={() => void store.discardUnsent(recording.path)}>
            Discard
          </button>
        </li>
      ))}
    </ul>
  );
}
