import { useEffect, useState } from 'react';
import { getVersion, listen } from './lib/bridge';

// Log payloads are plain text today; anything else is shown as JSON rather than dropped.
function logText(payload: unknown): string {
  return typeof payload === 'string' ? payload : JSON.stringify(payload);
}

export default function App() {
  const [version, setVersion] = useState('');
  const [logLine, setLogLine] = useState<string | null>(null);

  useEffect(() => {
    let mounted = true;
    let unlisten: (() => void) | undefined;

    getVersion().then(
      (v) => {
        if (mounted) setVersion(v);
      },
      // Without the core (plain browser) there is simply no version to show.
      () => {},
    );

    listen<unknown>('debug-log', (payload) => setLogLine(logText(payload))).then(
      (stop) => {
        // Strict mode unmounts before the subscription may have resolved.
        if (mounted) unlisten = stop;
        else stop();
      },
      () => {},
    );

    return () => {
      mounted = false;
      unlisten?.();
    };
  }, []);

  return (
    <main className="app-shell">
      <div className="app-brand">
        <img className="app-logo" src="/logo.svg" alt="" width={40} height={40} />
        <h1 className="app-title">Parlowick</h1>
      </div>
      {logLine === null ? (
        <p className="app-log waiting">Waiting for core…</p>
      ) : (
        <p className="app-log no-drag">{logLine}</p>
      )}
      {version && <span className="version-label">v{version}</span>}
    </main>
  );
}
