import { appWindow } from './lib/bridge';

/** The "×" at the top right: hides the window; the app keeps running in the tray. */
export default function WindowControls() {
  return (
    <div className="window-controls no-drag">
      <button
        type="button"
        className="win-btn win-close"
        title="Hide to tray"
        aria-label="Hide to tray"
        onClick={() => {
          appWindow.hide().catch(() => {});
        }}
      >
        ×
      </button>
    </div>
  );
}
