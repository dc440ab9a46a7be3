import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { useSyncExternalStore } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import App from './App';
import type { AudioSetupScreenProps } from './AudioSetupScreen';
import type { LiveSessionScreenProps } from './LiveSessionScreen';
import type { SessionHistoryScreenProps } from './SessionHistoryScreen';
import { checkHealth } from './lib/api';
import type { Health } from './lib/api';
import { accessToken, supabase } from './lib/auth';
import { appWindow, getVersion, openUrl } from './lib/bridge';
import { SITE_URL, WS_URL } from './lib/config';
import { SETTINGS_KEY } from './lib/settings';
import { ON_TOP_NOTICE, ON_TOP_NOTICE_KEY } from './PlatformNotice';

vi.mock('./lib/bridge', async (original) => ({
  ...(await original<typeof import('./lib/bridge')>()),
  getVersion: vi.fn(),
  openUrl: vi.fn(),
  appWindow: { setSize: vi.fn(), hide: vi.fn(), startDragging: vi.fn(), keepsAbove: vi.fn(async () => true) },
}));
vi.mock('./lib/auth', () => ({
  supabase: {
    auth: {
      getSession: vi.fn(),
      signInWithPassword: vi.fn(),
      signUp: vi.fn(),
      signOut: vi.fn(),
      // The real Profile screen asks who is signed in.
      getUser: vi.fn(async () => ({ data: { user: null }, error: null })),
    },
  },
  accessToken: vi.fn(),
}));
vi.mock('./lib/api', () => ({ checkHealth: vi.fn(), apiGet: vi.fn(async () => null) }));

// Set to make the Coach screen's stand-in fail to render.
const coachFails = vi.hoisted(() => ({ now: false }));

// Stand-ins for the screens, showing what they receive and firing their callbacks.
vi.mock('./AudioSetupScreen', () => ({
  default: ({ config, onReady }: AudioSetupScreenProps) => (
    <div data-testid="audio-setup">
      <output data-testid="setup-config">{JSON.stringify(config)}</output>
      <button onClick={() => onReady({ ...config, micDevice: 'mic-2', speakerDevice: 'spk-2.monitor', language: 'de' })}>
        ready
      </button>
    </div>
  ),
}));
function LiveStandIn(props: LiveSessionScreenProps) {
  const uploadError = useSyncExternalStore(props.store.subscribe, () => props.store.getState().uploadError);
  if (coachFails.now) throw new Error('Cannot read properties of null (reading "length")');
  return (
    <div data-testid={props.compact ? 'live-compact' : 'live'}>
      <output data-testid="live-config">{JSON.stringify(props.config)}</output>
      <button onClick={() => props.onListeningChange(true)}>start listening</button>
      <button onClick={() => props.onListeningChange(false)}>stop listening</button>
      <button onClick={() => props.onCompactChange(!props.compact)}>toggle compact</button>
      <button onClick={() => props.onViewSession('s-42')}>view session</button>
      <button onClick={() => void props.store.start(props.config)}>start session</button>
      <button onClick={() => props.store.choose({ mode: 'practice' })}>choose practice</button>
      <output data-testid="live-mode">{props.store.getState().mode}</output>
      <output data-testid="live-error">{uploadError}</output>
      <button onClick={() => void props.store.stop()}>stop session</button>
    </div>
  );
}
vi.mock('./LiveSessionScreen', () => ({ default: LiveStandIn }));
vi.mock('./SessionHistoryScreen', () => ({
  default: ({ initialSessionId }: SessionHistoryScreenProps) => <div data-testid="history">{initialSessionId}</div>,
}));

const session = { access_token: 'jwt' };

interface Start {
  signedIn?: boolean;
  version?: string | null;
  health?: Health | null;
}

async function start({ signedIn = false, version = '1.1.0', health = { version: '1.1.0' } }: Start = {}) {
  vi.mocked(supabase.auth.getSession).mockResolvedValue({ data: { session: signedIn ? session : null }, error: null } as never);
  if (version === null) vi.mocked(getVersion).mockRejectedValue('Parlowick core is not available');
  else vi.mocked(getVersion).mockResolvedValue(version);
  vi.mocked(checkHealth).mockResolvedValue(health);
  const rendered = render(<App />);
  await act(async () => {});
  return rendered;
}

function tab(label: string): HTMLElement {
  return screen.getByRole('tab', { name: new RegExp(label) });
}

function click(name: string) {
  fireEvent.click(screen.getByRole('button', { name }));
}

function lastSize() {
  return vi.mocked(appWindow.setSize).mock.lastCall;
}

beforeEach(() => {
  vi.mocked(appWindow.setSize).mockReset().mockResolvedValue(undefined);
  vi.mocked(appWindow.hide).mockReset().mockResolvedValue(undefined);
  vi.mocked(appWindow.startDragging).mockReset().mockResolvedValue(undefined);
  vi.mocked(checkHealth).mockReset();
  vi.mocked(supabase.auth.signInWithPassword).mockReset();
  vi.mocked(supabase.auth.signOut).mockReset();
});

afterEach(() => {
  coachFails.now = false;
  localStorage.clear();
  vi.useRealTimers();
});

describe('start-up', () => {
  it('renders nothing until the auth library answers, then the sign-in view at 400 × 400', async () => {
    let answer!: (value: unknown) => void;
    vi.mocked(supabase.auth.getSession).mockReturnValue(new Promise((resolve) => (answer = resolve)) as never);
    vi.mocked(getVersion).mockResolvedValue('1.1.0');
    vi.mocked(checkHealth).mockResolvedValue({ version: '1.1.0' });
    const { container } = render(<App />);
    await act(async () => {});
    expect(container).toBeEmptyDOMElement();
    expect(appWindow.setSize).not.toHaveBeenCalled();

    await act(async () => answer({ data: { session: null }, error: null }));

    expect(screen.getByRole('button', { name: 'Sign In' })).toBeInTheDocument();
    expect(screen.getByText('v1.1.0')).toHaveClass('version-label');
    expect(screen.queryByRole('tablist')).not.toBeInTheDocument();
    expect(lastSize()).toEqual([400, 400]);
  });

  it('with a stored session opens the Settings tab at 880 × 620', async () => {
    await start({ signedIn: true });

    expect(tab('Settings')).toHaveAttribute('aria-selected', 'true');
    expect(screen.getByTestId('audio-setup')).toBeInTheDocument();
    expect(screen.getByTitle('Hide to tray')).toBeInTheDocument();
    expect(screen.getByText('v1.1.0')).toBeInTheDocument();
    expect(appWindow.setSize).toHaveBeenCalledTimes(1);
    expect(lastSize()).toEqual([880, 620]);
  });

  it('counts a failed session read as no session', async () => {
    vi.mocked(supabase.auth.getSession).mockRejectedValue(new Error('storage unavailable'));
    vi.mocked(getVersion).mockResolvedValue('1.1.0');
    vi.mocked(checkHealth).mockResolvedValue(null);
    render(<App />);
    await act(async () => {});

    expect(screen.getByRole('button', { name: 'Sign In' })).toBeInTheDocument();
  });

  it('hands the stored settings and the build-time server URL to the screens', async () => {
    localStorage.setItem(SETTINGS_KEY, '{"micDevice":"mic-1","speakerDevice":null,"serverUrl":"ws://old/ws"}');
    await start({ signedIn: true });

    const expected = { micDevice: 'mic-1', speakerDevice: '', serverUrl: WS_URL, language: 'multi' };
    expect(JSON.parse(screen.getByTestId('setup-config').textContent ?? '')).toEqual(expected);
  });
});

describe('banners', () => {
  it.each([
    { name: 'equal versions', app: '1.2.0', server: { version: '1.2.0' }, update: null, unreachable: false },
    { name: '1.2.0 against 1.10.0', app: '1.2.0', server: { version: '1.10.0' }, update: 'Update available: v1.10.0 (you have v1.2.0)', unreachable: false },
    { name: 'an older server version', app: '1.2.0', server: { version: '1.1.9' }, update: 'Update available: v1.1.9 (you have v1.2.0)', unreachable: false },
    { name: 'a health answer without a version', app: '1.2.0', server: { status: 'ok' }, update: null, unreachable: false },
    { name: 'an unknown app version', app: null, server: { version: '1.10.0' }, update: null, unreachable: false },
    { name: 'no health answer', app: '1.2.0', server: null, update: null, unreachable: true },
  ])('with $name', async ({ app, server, update, unreachable }) => {
    await start({ signedIn: true, version: app, health: server });

    if (update) expect(screen.getByText(update)).toHaveClass('update-banner');
    else expect(screen.queryByText(/Update available/)).not.toBeInTheDocument();
    expect(screen.queryByText('Server unreachable') !== null).toBe(unreachable);
    expect(screen.queryByText(/^v\d/) !== null).toBe(app !== null);
  });

  it('are not shown on the sign-in view', async () => {
    await start({ version: '1.2.0', health: null });
    vi.mocked(checkHealth).mockResolvedValue({ version: '2.0.0' });

    expect(screen.queryByText('Server unreachable')).not.toBeInTheDocument();
    expect(screen.queryByText(/Update available/)).not.toBeInTheDocument();
  });

  it('follow a health check every 300 seconds', async () => {
    vi.useFakeTimers();
    vi.mocked(checkHealth).mockResolvedValueOnce(null).mockResolvedValueOnce({ version: '1.3.0' });
    vi.mocked(supabase.auth.getSession).mockResolvedValue({ data: { session }, error: null } as never);
    vi.mocked(getVersion).mockResolvedValue('1.1.0');
    const { unmount } = render(<App />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('Server unreachable')).toBeInTheDocument();

    await act(() => vi.advanceTimersByTimeAsync(299_999));
    expect(checkHealth).toHaveBeenCalledTimes(1);
    await act(() => vi.advanceTimersByTimeAsync(1));

    expect(checkHealth).toHaveBeenCalledTimes(2);
    expect(screen.queryByText('Server unreachable')).not.toBeInTheDocument();
    expect(screen.getByText('Update available: v1.3.0 (you have v1.1.0)')).toBeInTheDocument();

    unmount();
    await vi.advanceTimersByTimeAsync(900_000);
    expect(checkHealth).toHaveBeenCalledTimes(2);
  });
});

describe('navigation', () => {
  it('shows the brand and the four tabs in order, each tab its screen', async () => {
    await start({ signedIn: true });

    const nav = screen.getByRole('navigation');
    expect(within(nav).getByText('Parlowick')).toBeInTheDocument();
    expect(within(nav).getAllByRole('tab').map((t) => t.textContent)).toEqual(['⚙Settings', '▶Coach', '📋History', '👤Profile']);

    fireEvent.click(tab('Coach'));
    expect(tab('Coach')).toHaveClass('nav-tab', 'active');
    expect(screen.getByTestId('live')).toBeInTheDocument();
    fireEvent.click(tab('History'));
    expect(await screen.findByTestId('history')).toHaveTextContent('');
    fireEvent.click(tab('Profile'));
    expect(screen.getByRole('button', { name: 'Logout' })).toBeInTheDocument();
    expect(tab('Coach')).not.toHaveClass('active');
  });

  it('keeps the user on a running session: the coach tab turns red "Stop", the others are disabled', async () => {
    await start({ signedIn: true });
    fireEvent.click(tab('Coach'));
    click('start listening');

    expect(tab('Stop')).toHaveTextContent('■Stop');
    expect(tab('Stop')).toHaveClass('stop', 'active');
    expect(tab('Stop')).toBeEnabled();
    for (const other of ['Settings', 'History', 'Profile']) {
      expect(tab(other)).toBeDisabled();
      fireEvent.click(tab(other));
    }
    expect(screen.getByTestId('live')).toBeInTheDocument();

    click('stop listening');
    expect(tab('Coach')).not.toHaveClass('stop');
    fireEvent.click(tab('History'));
    expect(await screen.findByTestId('history')).toBeInTheDocument();
  });

  it('locks the other tabs while a session is starting', async () => {
    vi.mocked(accessToken).mockReturnValue(new Promise(() => {}));
    await start({ signedIn: true });
    fireEvent.click(tab('Coach'));
    click('start session');

    expect(tab('Coach')).toHaveTextContent('▶Coach');
    for (const other of ['Settings', 'History', 'Profile']) {
      expect(tab(other)).toBeDisabled();
      fireEvent.click(tab(other));
    }
    expect(screen.getByTestId('live')).toBeInTheDocument();
  });

  it('keeps the session state through the compact bar and starts afresh after leaving the Coach tab', async () => {
    await start({ signedIn: true });
    fireEvent.click(tab('Coach'));
    click('choose practice');
    click('toggle compact');
    click('toggle compact');
    expect(screen.getByTestId('live-mode')).toHaveTextContent('practice');

    fireEvent.click(tab('History'));
    fireEvent.click(tab('Coach'));
    expect(screen.getByTestId('live-mode')).toHaveTextContent('coaching');
  });

  it('stores the settings the Settings screen is ready with and opens the Coach tab', async () => {
    await start({ signedIn: true });
    click('ready');

    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? '')).toEqual({
      micDevice: 'mic-2',
      speakerDevice: 'spk-2.monitor',
      language: 'de',
    });
    expect(tab('Coach')).toHaveAttribute('aria-selected', 'true');
    expect(JSON.parse(screen.getByTestId('live-config').textContent ?? '')).toMatchObject({ micDevice: 'mic-2', language: 'de' });
  });

  it('still opens the Coach tab when the settings cannot be stored', async () => {
    await start({ signedIn: true });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    click('ready');

    expect(JSON.parse(screen.getByTestId('live-config').textContent ?? '')).toMatchObject({ micDevice: 'mic-2' });
  });

  it('opens a session the Coach screen asks for in History, and keeps it selected', async () => {
    await start({ signedIn: true });
    fireEvent.click(tab('Coach'));
    click('view session');

    expect(tab('History')).toHaveAttribute('aria-selected', 'true');
    expect(await screen.findByTestId('history')).toHaveTextContent('s-42');
    fireEvent.click(tab('Settings'));
    fireEvent.click(tab('History'));
    expect(await screen.findByTestId('history')).toHaveTextContent('s-42');
  });

  it('switches to the compact bar and back, resizing the window', async () => {
    await start({ signedIn: true });
    fireEvent.click(tab('Coach'));
    click('toggle compact');

    expect(lastSize()).toEqual([360, 100]);
    expect(screen.getByTestId('live-compact').parentElement).toHaveClass('app-shell', 'compact');
    expect(screen.queryByRole('navigation')).not.toBeInTheDocument();
    expect(screen.queryByTitle('Hide to tray')).not.toBeInTheDocument();
    expect(screen.queryByText('v1.1.0')).not.toBeInTheDocument();
    fireEvent.mouseDown(screen.getByTestId('live-compact'));
    expect(appWindow.startDragging).not.toHaveBeenCalled();

    click('toggle compact');
    expect(lastSize()).toEqual([880, 620]);
    expect(tab('Coach')).toHaveAttribute('aria-selected', 'true');
  });
});

describe('signing in and out', () => {
  it('signs in to the Settings tab, and signs out from Profile to the sign-in view', async () => {
    vi.mocked(supabase.auth.signInWithPassword).mockResolvedValue({ data: {}, error: null } as never);
    vi.mocked(supabase.auth.signOut).mockResolvedValue({ error: null });
    await start();
    fireEvent.change(screen.getByLabelText('Email'), { target: { value: 'ana@example.com' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'secret1' } });
    await act(async () => click('Sign In'));

    expect(lastSize()).toEqual([880, 620]);
    expect(tab('Settings')).toHaveAttribute('aria-selected', 'true');

    fireEvent.click(tab('Profile'));
    await act(async () => click('Logout'));
    expect(supabase.auth.signOut).toHaveBeenCalledTimes(1);
    expect(lastSize()).toEqual([400, 400]);
    expect(screen.getByLabelText('Email')).toHaveValue('');

    // The tab goes back to Settings at the next sign-in.
    fireEvent.change(screen.getByLabelText('Email'), { target: { value: 'ana@example.com' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'secret1' } });
    await act(async () => click('Sign In'));
    expect(tab('Settings')).toHaveAttribute('aria-selected', 'true');
  });

  it('shows the sign-in view even when signing out fails', async () => {
    vi.mocked(supabase.auth.signOut).mockRejectedValue(new TypeError('Load failed'));
    await start({ signedIn: true });
    fireEvent.click(tab('Profile'));
    await act(async () => click('Logout'));

    expect(screen.getByRole('button', { name: 'Sign In' })).toBeInTheDocument();
  });
});

describe('a view that fails to render', () => {
  beforeEach(() => {
    // React reports the caught error on the console.
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });

  it('shows its message in place of the view; the tabs and "Try again" lead back', async () => {
    await start({ signedIn: true });
    coachFails.now = true;
    fireEvent.click(tab('Coach'));

    expect(screen.getByRole('alert')).toHaveTextContent('Something went wrong in this view.');
    expect(screen.getByRole('alert')).toHaveTextContent('Cannot read properties of null');
    expect(screen.queryByRole('button', { name: 'Stop session' })).not.toBeInTheDocument();
    fireEvent.click(tab('Settings'));
    expect(screen.getByTestId('audio-setup')).toBeInTheDocument();

    fireEvent.click(tab('Coach'));
    expect(screen.getByRole('alert')).toBeInTheDocument();
    coachFails.now = false;
    click('Try again');
    expect(screen.getByTestId('live')).toBeInTheDocument();
  });

  it('offers to stop a running session, whose tabs stay locked', async () => {
    const calls: string[] = [];
    window.__PARLOWICK__ = {
      invoke: vi.fn(async (cmd: string) => (calls.push(cmd), null)),
      op: vi.fn(async () => null),
      listen: vi.fn(() => 1),
      unlisten: vi.fn(),
    };
    try {
      vi.mocked(accessToken).mockResolvedValue('jwt');
      await start({ signedIn: true });
      fireEvent.click(tab('Coach'));
      await act(async () => click('start session'));
      expect(calls).toEqual(['start_coaching']);
      click('toggle compact');
      coachFails.now = true;
      click('start listening');
      expect(screen.getByRole('alert')).toHaveTextContent('Something went wrong in this view.');
      click('Expand');
      expect(screen.getByRole('alert')).toBeInTheDocument();
      expect(tab('History')).toBeDisabled();
      await act(async () => click('Stop session'));

      expect(calls).toEqual(['start_coaching', 'stop_coaching']);
    } finally {
      delete window.__PARLOWICK__;
    }
  });
});

describe('a failed upload and the accounts', () => {
  const PENDING = { pieces: [{ wavPath: '/rec/session-1.wav', duration: 9 }], trackingId: null, context: null, message: 'Upload failed — check your connection' };
  const as = (id: string) => ({ data: { session: { access_token: 'jwt', user: { id } } }, error: null }) as never;

  it('comes back to the account that made it and to no other', async () => {
    localStorage.setItem('parlowick-pending-upload:ana', JSON.stringify(PENDING));
    vi.mocked(supabase.auth.signOut).mockResolvedValue({ error: null });
    vi.mocked(supabase.auth.signInWithPassword).mockResolvedValue({ data: {}, error: null } as never);
    await start({ signedIn: true });
    vi.mocked(supabase.auth.getSession).mockResolvedValue(as('ana'));
    const signIn = async (id: string) => {
      vi.mocked(supabase.auth.getSession).mockResolvedValue(as(id));
      fireEvent.change(screen.getByLabelText('Email'), { target: { value: `${id}@example.com` } });
      fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'secret1' } });
      await act(async () => click('Sign In'));
      fireEvent.click(tab('Coach'));
    };
    const signOut = async () => {
      fireEvent.click(tab('Profile'));
      await act(async () => click('Logout'));
    };

    await signOut();
    await signIn('ben');
    expect(screen.getByTestId('live-error')).toHaveTextContent('');
    await signOut();
    await signIn('ana');
    expect(screen.getByTestId('live-error')).toHaveTextContent('Upload failed — check your connection');
  });
});

it("opens the site's privacy and terms pages in the system browser", async () => {
  vi.mocked(openUrl).mockReset().mockRejectedValueOnce('not allowed').mockResolvedValue(undefined);
  await start({ signedIn: true });
  fireEvent.click(tab('Profile'));
  click('Privacy');
  click('Terms');
  await act(async () => {});

  expect(vi.mocked(openUrl).mock.calls).toEqual([[`${SITE_URL}/privacy`], [`${SITE_URL}/terms`]]);
  expect(screen.getByRole('button', { name: 'Logout' })).toBeInTheDocument();
});

describe('the window', () => {
  it.each([
    { name: 'sign-in', signedIn: false },
    { name: 'main', signedIn: true },
  ])('"×" on the $name view hides it to the tray', async ({ signedIn }) => {
    await start({ signedIn });
    fireEvent.click(screen.getByTitle('Hide to tray'));

    expect(appWindow.hide).toHaveBeenCalledTimes(1);
    expect(screen.getByTitle('Hide to tray')).toHaveClass('win-btn', 'win-close');
    expect(screen.getByTitle('Hide to tray').parentElement).toHaveClass('window-controls', 'no-drag');
  });

  it.each([
    { name: 'sign-in', signedIn: false },
    { name: 'main', signedIn: true },
  ])('on the $name view, tells once that a desktop without keep-above needs the window menu', async ({ signedIn }) => {
    vi.mocked(appWindow.keepsAbove).mockResolvedValue(false);
    const first = await start({ signedIn });
    expect(screen.getByText(ON_TOP_NOTICE).closest('.platform-notice')).toHaveAttribute('role', 'status');
    fireEvent.click(screen.getByRole('button', { name: 'Got it' }));
    expect(screen.queryByText(ON_TOP_NOTICE)).not.toBeInTheDocument();
    expect(localStorage.getItem(ON_TOP_NOTICE_KEY)).toBe('seen');

    first.unmount();
    await start({ signedIn });
    expect(screen.queryByText(ON_TOP_NOTICE)).not.toBeInTheDocument();
  });

  it('says nothing where the window keeps itself on top', async () => {
    vi.mocked(appWindow.keepsAbove).mockResolvedValue(true);
    await start({ signedIn: true });
    expect(screen.queryByText(ON_TOP_NOTICE)).not.toBeInTheDocument();
  });

  it.each([
    { name: 'the main view around the brand', signedIn: true, target: () => screen.getByRole('navigation') },
    { name: 'the sign-in panel', signedIn: false, target: () => screen.getByText('Sign in') },
  ])('moves by a mouse-down on empty space of $name', async ({ signedIn, target }) => {
    await start({ signedIn });
    fireEvent.mouseDown(target(), { button: 0 });
    expect(appWindow.startDragging).toHaveBeenCalledTimes(1);

    fireEvent.mouseDown(screen.getByTitle('Hide to tray'), { button: 0 });
    expect(appWindow.startDragging).toHaveBeenCalledTimes(1);
  });
});
