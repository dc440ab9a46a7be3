import { lazy, Suspense, useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import AudioSetupScreen from './AudioSetupScreen';
import ErrorBoundary from './ErrorBoundary';
import LiveSessionScreen from './LiveSessionScreen';
import NavBar from './NavBar';
import PlatformNotice from './PlatformNotice';
import type { Tab } from './NavBar';
import ProfileScreen from './ProfileScreen';
import SignInScreen from './SignInScreen';
import WindowControls from './WindowControls';
import { checkHealth } from './lib/api';
import { supabase } from './lib/auth';
import { appWindow, getVersion } from './lib/bridge';
import { createSessionStore, sessionRunning } from './lib/sessionStore';
import { loadConfig, saveConfig } from './lib/settings';
import type { CoachConfig } from './lib/settings';
import { useWindowDrag } from './lib/useWindowDrag';

// History brings the Markdown renderer along: loaded when first opened, not at start-up.
const SessionHistoryScreen = lazy(() => import('./SessionHistoryScreen'));

export type View = 'login' | 'main' | 'compact';

/** Window size of each view, logical pixels. */
export const WINDOW_SIZES: Record<View, { width: number; height: number }> = {
  login: { width: 400, height: 400 },
  main: { width: 880, height: 620 },
  compact: { width: 360, height: 100 },
};

export const HEALTH_INTERVAL_MS = 300_000;

function resizeFor(view: View) {
  const { width, height } = WINDOW_SIZES[view];
  // The view switches at once; a refused resize leaves the window as it is.
  appWindow.setSize(width, height).catch(() => {});
}

// The signed-in account, as the auth library reports it; failures count as nobody.
async function signedInAccount(): Promise<string | null> {
  try {
    const { data } = await supabase.auth.getSession();
    return data.session?.user?.id ?? null;
  } catch {
    return null;
  }
}

// Any difference counts: the service names the current version, not a newer one.
function updateAvailable(appVersion: string, latestVersion: string): boolean {
  return appVersion !== '' && latestVersion !== '' && appVersion !== latestVersion;
}

export default function App() {
  const [sessionChecked, setSessionChecked] = useState(false);
  const [view, setView] = useState<View>('login');
  const [tab, setTab] = useState<Tab>('settings');
  const [config, setConfig] = useState<CoachConfig>(loadConfig);
  const [appVersion, setAppVersion] = useState('');
  const [latestVersion, setLatestVersion] = useState('');
  const [serverUnreachable, setServerUnreachable] = useState(false);
  const [listening, setListening] = useState(false);
  const [selectedSession, setSelectedSession] = useState('');
  const startDrag = useWindowDrag();
  // The live session outlives the switch to the compact bar; from Start until the session's
  // capture has stopped the tabs stay locked.
  const [sessionStore] = useState(createSessionStore);
  const running = useSyncExternalStore(sessionStore.subscribe, () => sessionRunning(sessionStore.getState()));
  useEffect(() => sessionStore.attach(), [sessionStore]);

  const changeTab = useCallback(
    (next: Tab) => {
      // Leaving the Coach tab discards its state (an upload's "Retry" excepted).
      if (tab === 'coach' && next !== 'coach') sessionStore.reset();
      setTab(next);
    },
    [tab, sessionStore],
  );

  const showView = useCallback((next: View) => {
    resizeFor(next);
    setView(next);
  }, []);

  useEffect(() => {
    let active = true;
    getVersion().then(
      (version) => {
        if (active) setAppVersion(version);
      },
      () => {},
    );
    return () => {
      active = false;
    };
  }, []);

  useEffect(() => {
    let active = true;
    const check = () => {
      checkHealth().then((health) => {
        if (!active) return;
        if (health) {
          setLatestVersion(typeof health.version === 'string' ? health.version : '');
          setServerUnreachable(false);
        } else {
          setServerUnreachable(true);
        }
      });
    };
    check();
    const timer = setInterval(check, HEALTH_INTERVAL_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, []);

  useEffect(() => {
    let active = true;
    supabase.auth
      .getSession()
      .then(
        ({ data }) => data.session,
        () => null,
      )
      .then((session) => {
        if (!active) return;
        sessionStore.setAccount(session?.user?.id ?? null);
        if (session) showView('main');
        else resizeFor('login');
        setSessionChecked(true);
      });
    return () => {
      active = false;
    };
  }, [showView, sessionStore]);

  if (!sessionChecked) return null;

  const versionLabel = appVersion && <span className="version-label">v{appVersion}</span>;

  const liveSession = (compact: boolean) => (
    <LiveSessionScreen
      config={config}
      compact={compact}
      store={sessionStore}
      onListeningChange={setListening}
      onCompactChange={(on) => showView(on ? 'compact' : 'main')}
      onViewSession={(id) => {
        setSelectedSession(id);
        changeTab('history');
      }}
    />
  );

  if (view === 'login') {
    return (
      <div className="app-shell login">
        <PlatformNotice />
        <ErrorBoundary resetKey={view}>
          <SignInScreen
            onLogin={() => {
              setTab('settings');
              showView('main');
              // A failed upload of this account's comes back; nobody else's is shown.
              void signedInAccount().then((id) => sessionStore.setAccount(id));
            }}
          />
        </ErrorBoundary>
        {versionLabel}
      </div>
    );
  }

  if (view === 'compact') {
    return (
      <div className="app-shell compact">
        <ErrorBoundary compact resetKey={view} actions={[{ label: 'Expand', run: () => showView('main') }]}>
          {liveSession(true)}
        </ErrorBoundary>
      </div>
    );
  }

  return (
    <div className="app-shell main" onMouseDown={startDrag}>
      <WindowControls />
      <PlatformNotice />
      {updateAvailable(appVersion, latestVersion) && (
        <div className="update-banner">
          Update available: v{latestVersion} (you have v{appVersion})
        </div>
      )}
      {serverUnreachable && <div className="server-banner">Server unreachable</div>}
      <NavBar activeTab={tab} listening={listening} locked={listening || running} onTabChange={changeTab} />
      <div className="tab-content">
        {/* A failed view keeps the tabs; a running session can still be stopped. */}
        <ErrorBoundary resetKey={tab} actions={running ? [{ label: 'Stop session', run: () => void sessionStore.stop() }] : []}>
          {tab === 'settings' && (
            <AudioSetupScreen
              config={config}
              onReady={(next) => {
                setConfig(next);
                saveConfig(next);
                changeTab('coach');
              }}
            />
          )}
          {tab === 'coach' && liveSession(false)}
          {tab === 'history' && (
            <Suspense fallback={null}>
              <SessionHistoryScreen initialSessionId={selectedSession} />
            </Suspense>
          )}
          {tab === 'profile' && (
            <ProfileScreen
              onLogout={async () => {
                try {
                  await supabase.auth.signOut();
                } catch {
                  // Its outcome does not change where the user goes.
                }
                sessionStore.setAccount(null);
                showView('login');
              }}
            />
          )}
        </ErrorBoundary>
      </div>
      {versionLabel}
    </div>
  );
}
