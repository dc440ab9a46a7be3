import { useEffect, useState } from 'react';
import { appWindow, listen, TRAY_AVAILABLE_EVENT, trayAvailable } from './lib/bridge';

/** Follows the tray host as it comes and goes; assumes one until told otherwise. */
function useTrayAvailable(): boolean {
  const [available, setAvailable] = useState(true);
  useEffect(() => {
    let active = true;
    const unlisten = listen<boolean>(TRAY_AVAILABLE_EVENT, (present) => setAvailable(present));
    // Listening first, so that a change between the two is not lost.
    trayAvailable()
      .then((present) => active && setAvailable(present))
      .catch(() => {});
    return () => {
      active = false;
      unlisten.then((stop) => stop()).catch(() => {});
    };
  }, []);
  return available;
}

/**
 * The "×" at the top right: hides the window to the tray, where the tray menu brings
 * it back. Without a tray host a hidden window could not be reached, so it minimizes.
 */
export default function WindowControls() {
  const tray = useTrayAvailable();
  const label = tray ? 'Hide to tray' : 'Minimize';
  return (
    <div className="window-controls no-drag">
      <button
        type="button"
        className="win-btn win-close"
        title={label}
        aria-label={label}
        onClick={() => {
          (tray ? appWindow.hide() : appWindow.minimize()).catch(() => {});
        }}
      >
        ×
      </button>
    </div>
  );
}
