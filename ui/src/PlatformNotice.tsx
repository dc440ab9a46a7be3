import { useEffect, useState } from 'react';
import { appWindow } from './lib/bridge';

export const ON_TOP_NOTICE_KEY = 'parlowick-on-top-notice';
export const ON_TOP_NOTICE =
  'Parlowick cannot keep itself on top on this desktop. To keep it in view, press Alt+Space and choose “Always on Top”.';

/** Tells the user once, on a desktop that ignores keep-above, how to keep the window in view. */
export default function PlatformNotice() {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (localStorage.getItem(ON_TOP_NOTICE_KEY)) return;
    let active = true;
    appWindow
      .keepsAbove()
      .then((keeps) => active && setShown(!keeps))
      .catch(() => {});
    return () => {
      active = false;
    };
  }, []);
  if (!shown) return null;
  return (
    <div className="platform-notice no-drag" role="status">
      <span>{ON_TOP_NOTICE}</span>
      <button
        type="button"
        onClick={() => {
          localStorage.setItem(ON_TOP_NOTICE_KEY, 'seen');
          setShown(false);
        }}
      >
        Got it
      </button>
    </div>
  );
}
