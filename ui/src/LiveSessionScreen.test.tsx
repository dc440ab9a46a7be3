import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import LiveSessionScreen from './LiveSessionScreen';
import { apiGet } from './lib/api';
import { accessToken } from './lib/auth';
import { API_BASE_URL } from './lib/config';
import { createSessionStore } from './lib/sessionStore';
import { formatClock } from './lib/suggestions';
import type { CoachConfig } from './lib/settings';
import { fails, failsWith, installFakeCore, removeFakeCore } from './test/fakeCore';
import type { FakeCore } from './test/fakeCore';

vi.mock('./lib/auth', () => ({ accessToken: vi.fn(), supabase: { auth: {} } }));
vi.mock('./lib/api', () => ({ apiGet: vi.fn() }));
// The session timer renders with every render of the screen: a spy on it counts them.
vi.mock('./lib/suggestions', async (importOriginal) => {
  const real = await importOriginal<typeof import('./lib/suggestions')>();
  return { ...real, formatClock: vi.fn(real.formatClock) };
});

const CONFIG: CoachConfig = { micDevice: 'mic-1', speakerDevice: 'spk.monitor', serverUrl: 'ws://127.0.0.1:9/ws', language: '' };
const TOKEN = 'a+b/c=d&e';
const WAV = '/tmp/parlowick/session-1.wav';

let core: FakeCore;
let detach: (() => void)[] = [];

function json(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

async function flush() {
  await act(async () => {});
}

async function renderScreen({ store = createSessionStore(), compact = false, config = CONFIG } = {}) {
  detach.push(store.attach());
  const callbacks = { onListeningChange: vi.fn(), onCompactChange: vi.fn(), onViewSession: vi.fn() };
  const element = (isCompact: boolean) => (
    <LiveSessionScreen config={config} compact={isCompact} store={store} {...callbacks} />
  );
  const view = render(element(compact));
  await flush();
  return { store, ...callbacks, view, showCompact: (on: boolean) => view.rerender(element(on)) };
}

function button(name: string | RegExp): HTMLElement {
  return screen.getByRole('button', { name });
}

async function click(name: string | RegExp) {
  await act(async () => fireEvent.click(button(name)));
}

function status(): string {
  return document.querySelector('.session-status-text')?.textContent ?? '';
}

async function startCoaching(context?: string) {
  const rendered = await renderScreen();
  if (context !== undefined) {
    fireEvent.click(button(/Meeting Context/));
    fireEvent.change(screen.getByLabelText('Meeting Context'), { target: { value: context } });
  }
  await click('Start Coaching');
  return rendered;
}

beforeEach(() => {
  core = installFakeCore({
    start_coaching: () => null,
    stop_coaching: () => WAV,
    upload_session: () => 'session-9',
  });
  vi.mocked(accessToken).mockReset().mockResolvedValue(TOKEN);
  vi.mocked(apiGet).mockReset().mockResolvedValue(json({ resume_text: null }));
});

afterEach(() => {
  for (const d of detach.splice(0)) d();
  removeFakeCore();
  localStorage.clear();
  vi.useRealTimers();
});

describe('starting', () => {
  it('starts live coaching with the encoded token, the devices and the trimmed context', async () => {
    const { onListeningChange } = await startCoaching('  agenda: pricing  ');

    expect(core.argsOf('start_coaching')).toEqual([
      {
        account: null,
        trackingId: null,
        recordingContext: null,
        micDevice: 'mic-1',
        speakerDevice: 'spk.monitor',
        serverUrl: 'ws://127.0.0.1:9/ws?token=a%2Bb%2Fc%3Dd%26e&mode=coaching&language=multi',
        context: 'agenda: pricing',
        mode: 'coaching',
        interviewType: null,
        includeResume: false,
      },
    ]);
    expect(status()).toBe('Listening');
    expect(onListeningChange).toHaveBeenLastCalledWith(true);
    expect(button('Stop')).toBeInTheDocument();
    expect(screen.getByText('MIC')).toBeInTheDocument();
    expect(screen.getByText('SPK')).toBeInTheDocument();
    expect(screen.getByText('Listening for conversation...')).toHaveClass('empty-state');
    expect(screen.queryByText('Live Coaching')).not.toBeInTheDocument();
  });

  it.each([
    { name: 'empty', context: '', sent: null },
    { name: 'blank', context: '   \n ', sent: null },
  ])('sends an $name context as null', async ({ context }) => {
    await startCoaching(context);
    expect(core.argsOf('start_coaching')[0].context).toBeNull();
  });

  it('starts a practice interview without system audio, with the type, voice flag and résumé', async () => {
    vi.mocked(apiGet).mockResolvedValue(json({ resume_text: 'Ten years of Go' }));
    await renderScreen({ config: { ...CONFIG, language: 'de', micDevice: '' } });
    fireEvent.click(button(/Practice Interview/));
    fireEvent.change(screen.getByLabelText('Interview type'), { target: { value: 'case' } });
    fireEvent.click(screen.getByLabelText('Voice interview'));
    expect(screen.getByLabelText('Include my resume')).toBeChecked();
    await click('Start Interview');

    expect(core.argsOf('start_coaching')[0]).toEqual({
      account: null,
      trackingId: null,
      recordingContext: null,
      micDevice: null,
      speakerDevice: null,
      serverUrl: 'ws://127.0.0.1:9/ws?token=a%2Bb%2Fc%3Dd%26e&mode=practice&language=de&voice=false',
      context: null,
      mode: 'practice',
      interviewType: 'case',
      includeResume: true,
    });
    expect(status()).toBe('Interview started');
    expect(screen.queryByText('SPK')).not.toBeInTheDocument();
    expect(screen.getByText('Conversation')).toBeInTheDocument();
    expect(screen.getByText('Starting interview...')).toBeInTheDocument();
    expect(screen.getByText('Tips will appear here...')).toBeInTheDocument();
  });

  it('hides "Include my resume" when the résumé check fails', async () => {
    vi.mocked(apiGet).mockRejectedValue(new TypeError('Failed to fetch'));
    await renderScreen();
    expect(screen.queryByLabelText('Include my resume')).not.toBeInTheDocument();
  });

  it.each([
    { name: 'no access token', token: null, answer: () => null, tip: 'Error: Not authenticated' },
    { name: 'a refused start', token: TOKEN, answer: fails('server closed before ready'), tip: 'server closed before ready' },
  ])('fails with $name: "Error" and the error as the only tip', async ({ token, answer, tip }) => {
    vi.mocked(accessToken).mockResolvedValue(token);
    core.answers.start_coaching = answer;
    const { onListeningChange } = await startCoaching();

    expect(status()).toBe('Error');
    expect(document.querySelectorAll('.suggestion')).toHaveLength(1);
    expect(screen.getByText(tip)).toHaveClass('suggestion');
    expect(button('Start Coaching')).toBeEnabled();
    expect(onListeningChange).not.toHaveBeenCalledWith(true);
    // Not armed: a late "disconnected" starts nothing.
    await core.emit('gemini-status', 'disconnected');
    expect(core.calls.filter((c) => c === 'stop_coaching')).toHaveLength(0);
  });

  it('shows "Connecting..." on a disabled button while the start is under way', async () => {
    let answer!: () => void;
    core.answers.start_coaching = () => new Promise<void>((resolve) => (answer = resolve));
    await renderScreen();
    await click('Start Coaching');

    expect(button('Connecting...')).toBeDisabled();
    expect(status()).toBe('Connecting...');
    await act(async () => answer());
    expect(button('Stop')).toBeInTheDocument();
  });
});

describe('events while listening', () => {
  it('streams tips, keeps the last twelve and shows their forms', async () => {
    await startCoaching();
    await core.emit('suggestion-delta', '[salary');
    expect(document.querySelector('.suggestion.streaming')).toHaveTextContent('[salary');
    await core.emit('suggestion-delta', '[salary, equity] → Ask about');
    await core.emit('suggestion-done', '[salary, equity] → Ask about the vesting schedule');

    expect(document.querySelector('.streaming')).toBeNull();
    const tip = document.querySelector('.suggestion')!;
    expect([...tip.querySelectorAll('.keyword')].map((k) => k.textContent)).toEqual(['salary', 'equity']);
    expect(within(tip as HTMLElement).getByText('Ask about the vesting schedule')).toHaveClass('say-this');

    await core.emit('suggestion-done', 'They asked about gaps → Focus on what you learned');
    expect(screen.getByText('They asked about gaps')).toHaveClass('tip-context');
    for (let i = 3; i <= 13; i++) await core.emit('suggestion-done', `Tip ${i}`);
    await core.emit('suggestion-delta', 'half');
    await core.emit('suggestion-done', '');

    const shown = [...document.querySelectorAll('.suggestion')].map((s) => s.textContent);
    expect(shown).toHaveLength(12);
    expect(shown[0]).toBe('They asked about gaps Focus on what you learned');
    expect(shown[11]).toBe('Tip 13');
    expect(document.querySelector('.streaming')).toBeNull();
  });

  it('"Them" shows "Analyzing conversation..." until the next tip event; levels and warnings update', async () => {
    await startCoaching();
    await core.emit('transcript-final', ['Them', 'What are your salary expectations?']);
    expect(screen.getByText('Analyzing conversation...')).toHaveClass('tip-thinking');
    expect(screen.queryByText(/salary expectations/)).not.toBeInTheDocument();
    await core.emit('suggestion-delta', 'Name a range');
    expect(screen.queryByText('Analyzing conversation...')).not.toBeInTheDocument();

    const width = (kind: string) => (document.querySelector(`.session-level-fill.${kind}`) as HTMLElement).style.width;
    await core.emit('audio-level', { rms: 0.001, peak: 0.01 });
    await core.emit('audio-level-speaker', { rms: 1, peak: 1 });
    await waitFor(() => expect(width('spk')).toBe('100%'));
    expect(width('mic')).toBe('0%');
    await core.emit('audio-level', { rms: 0.0316228, peak: 0.1 });
    await waitFor(() => expect(parseFloat(width('mic'))).toBeCloseTo(50, 1));

    await core.emit('duration-warning', 61);
    expect(status()).toBe('2 min remaining');
    await core.emit('duration-warning', 60);
    expect(status()).toBe('1 min remaining');
  });

  it('level events render the meters alone, both together on the meters\' tick', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await startCoaching();
    vi.mocked(formatClock).mockClear();
    const width = (kind: string) => (document.querySelector(`.session-level-fill.${kind}`) as HTMLElement).style.width;
    for (let i = 1; i <= 10; i++) {
      await core.emit('audio-level', { rms: i / 10, peak: 1 });
      await core.emit('audio-level-speaker', { rms: i / 100, peak: 1 });
    }
    // Nothing moves between ticks; at the tick both meters show their latest level.
    expect([width('mic'), width('spk')]).toEqual(['0%', '0%']);
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(width('mic')).toBe('100%');
    expect(parseFloat(width('spk'))).toBeCloseTo(66.7, 1);
    expect(formatClock).not.toHaveBeenCalled();
    // Anything else still renders the screen.
    await core.emit('suggestion-delta', 'Name a range');
    expect(formatClock).toHaveBeenCalled();
  });

  it('stands still while the window is hidden and catches up as soon as it is shown', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await startCoaching();
    const width = () => (document.querySelector('.session-level-fill.mic') as HTMLElement).style.width;
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    try {
      document.dispatchEvent(new Event('visibilitychange'));
      await core.emit('audio-level', { rms: 1, peak: 1 });
      await act(() => vi.advanceTimersByTimeAsync(1000));
      expect(width()).toBe('0%');
      visibility.mockReturnValue('visible');
      await act(async () => document.dispatchEvent(new Event('visibilitychange')));
      expect(width()).toBe('100%');
    } finally {
      visibility.mockRestore();
    }
  });

  it('changes on its own only on the clock\'s ticks: pulses in step, the timer with them', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval', 'Date'] });
    await startCoaching();
    await core.emit('transcript-final', ['Them', 'What are your salary expectations?']);
    const dot = document.querySelector('.session-dot') as HTMLElement;
    const thinking = screen.getByText('Analyzing conversation...');
    const changes = new Set<number>();
    const observer = new MutationObserver(() => changes.add(Date.now()));
    observer.observe(document.body, { subtree: true, attributes: true, characterData: true, childList: true });
    const opacities = new Set<string>();
    for (let t = 0; t < 4000; t += 10) {
      await act(() => vi.advanceTimersByTimeAsync(10));
      expect(thinking.style.opacity).toBe(dot.style.opacity);
      opacities.add(dot.style.opacity);
    }
    observer.disconnect();
    // Both pulse, through all their steps, and whatever changed did so on a tick of the clock.
    expect(opacities.size).toBeGreaterThan(2);
    expect([...changes].filter((at) => at % 100 !== 0)).toEqual([]);
    // Four steps of the pulse per 1.6 s and a second of the timer, nothing else: at most
    // 3.5 frames a second, where CSS pulses out of step drew about nine.
    expect(changes.size).toBeLessThanOrEqual(14);
    expect(screen.getByText(/^0:0[34]$/)).toBeInTheDocument();
  });

  it('runs a practice conversation: interviewer lines, the user\'s turn and answers', async () => {
    await renderScreen();
    fireEvent.click(button(/Practice Interview/));
    await click('Start Interview');
    await core.emit('interviewer-text', 'Tell me about yourself.');
    expect(screen.getByText('Analyzing conversation...')).toBeInTheDocument();
    await core.emit('turn-signal', 'user');
    expect(screen.getByText('Your turn to respond...')).toBeInTheDocument();
    await core.emit('transcript-final', ['You', 'I build audio tools.']);
    await core.emit('interviewer-text', 'Why us?');

    const entries = [...document.querySelectorAll('.conversation-entry')].map((e) => [e.className, e.textContent]);
    expect(entries).toEqual([
      ['conversation-entry interviewer', 'InterviewerTell me about yourself.'],
      ['conversation-entry you', 'YouI build audio tools.'],
      ['conversation-entry interviewer', 'InterviewerWhy us?'],
    ]);
    expect(screen.queryByText('Your turn to respond...')).not.toBeInTheDocument();
  });

  it('ticks the timer once a second from the start', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval', 'Date'] });
    await startCoaching();
    expect(screen.getByText('0:00')).toHaveClass('session-timer');
    // Taken on the meters' next tick: at most 100 ms after the second.
    await act(() => vi.advanceTimersByTimeAsync(67_000 + 100));
    expect(screen.getByText('1:07')).toBeInTheDocument();
  });
});

describe('stopping and uploading', () => {
  it('stops, uploads the recording with its duration and opens the saved session', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    let finish!: (id: string) => void;
    core.answers.upload_session = () => new Promise((resolve) => (finish = resolve));
    const { onListeningChange, onViewSession } = await startCoaching(' notes ');
    await core.emit('tracking-id', 'trk-1');
    vi.setSystemTime(Date.now() + 4_600);
    await click('Stop');

    expect(onListeningChange).toHaveBeenLastCalledWith(false);
    expect(status()).toBe('Processing...');
    expect(core.argsOf('upload_session')).toEqual([
      { wavPath: WAV, apiUrl: API_BASE_URL, token: TOKEN, duration: 5, context: 'notes', trackingId: 'trk-1' },
    ]);
    await core.emit('upload-status', 'compressing');
    expect(screen.getByText('Compressing audio...')).toHaveClass('session-progress');
    expect(button('Start Coaching')).toBeDisabled();
    await core.emit('upload-status', 'uploading');
    expect(screen.getByText('Uploading session...')).toBeInTheDocument();
    expect(button('Start Coaching')).toBeDisabled();
    await core.emit('upload-status', 'done');
    await act(async () => finish('session-9'));

    expect(button('Start Coaching')).toBeEnabled();
    expect(screen.queryByText(/Uploading/)).not.toBeInTheDocument();
    expect(status()).toBe('Session saved');
    await click('View in History');
    expect(onViewSession).toHaveBeenCalledWith('session-9');
    expect(screen.queryByText('View in History')).not.toBeInTheDocument();
  });

  it('counts an upload skipped for a tiny recording as saved, with an empty session id', async () => {
    core.answers.upload_session = () => '';
    const { onViewSession } = await startCoaching();
    await click('Stop');
    await click('View in History');
    expect(onViewSession).toHaveBeenCalledWith('');
  });

  it.each([
    { name: 'a refused stop', stop: fails('No session running'), error: 'Stop failed: No session running' },
    { name: 'no recording', stop: () => null, error: 'No recording file — audio capture may have failed' },
  ])('reports $name', async ({ stop, error }) => {
    core.answers.stop_coaching = stop;
    await startCoaching();
    await click('Stop');

    expect(screen.getByRole('alert')).toHaveTextContent(error);
    expect(screen.queryByRole('button', { name: 'Retry' })).not.toBeInTheDocument();
    expect(status()).toBe('Ready');
    expect(button('Start Coaching')).toBeEnabled();
  });

  it('"disconnected" after Stop starts no reconnection', async () => {
    await startCoaching();
    await core.emit('tracking-id', 'trk-1');
    await click('Stop');
    await core.emit('gemini-status', 'disconnected');
    expect(core.calls.filter((c) => c === 'start_coaching')).toHaveLength(1);
    expect(core.calls.filter((c) => c === 'stop_coaching')).toHaveLength(1);
  });

  it('offers "Retry" after a failed upload, which uploads the same recording again', async () => {
    core.answers.upload_session = failsWith('upload failed 500 Internal Server Error: {"error":"disk full"}', 'upload_rejected');
    await startCoaching();
    await click('Stop');

    expect(screen.getByRole('alert')).toHaveTextContent('Upload failed — server error');
    expect(status()).toBe('Ready');
    // A new session waits until the failed recording is retried or dismissed.
    expect(button('Start Coaching')).toBeDisabled();
    core.answers.upload_session = () => 'session-10';
    await click('Retry');

    expect(core.argsOf('upload_session').map((a) => a.wavPath)).toEqual([WAV, WAV]);
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    expect(status()).toBe('Session saved');
    expect(button('Start Coaching')).toBeEnabled();
  });

  it('asks to sign in when the token is gone at upload, and "✕" dismisses the error', async () => {
    await startCoaching();
    vi.mocked(accessToken).mockResolvedValue(null);
    await click('Stop');

    expect(screen.getByRole('alert')).toHaveTextContent('Not authenticated — sign in and retry');
    expect(button('Retry')).toBeInTheDocument();
    expect(core.argsOf('upload_session')).toHaveLength(0);
    expect(button('Start Coaching')).toBeDisabled();
    await click('✕');
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    expect(button('Start Coaching')).toBeEnabled();
  });

  it('keeps a failed upload\'s "Retry" when the Coach tab is left and shown again', async () => {
    core.answers.upload_session = failsWith('upload request: error sending request for url (http://x): Connection refused', 'upload_unreachable');
    const { store, view } = await startCoaching('agenda');
    await click('Stop');
    view.unmount();
    act(() => store.reset());

    await renderScreen({ store });
    expect(screen.getByRole('alert')).toHaveTextContent('Upload failed — check your connection');
    expect(status()).toBe('Ready');
    expect(screen.queryByText('Meeting Context')).toBeInTheDocument();
    core.answers.upload_session = () => 'session-11';
    await click('Retry');
    // The context it was recorded with goes along, though the fresh screen has none.
    expect(core.argsOf('upload_session')[1]).toMatchObject({ wavPath: WAV, context: 'agenda' });
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('ends at the time limit and uploads', async () => {
    await startCoaching();
    await core.emit('duration-limit', null);
    expect(core.argsOf('upload_session')).toHaveLength(1);
    expect(status()).toBe('Session saved');
  });
});

describe('the practice-save poll', () => {
  const fakeTime = () => vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval', 'Date'] });

  async function practiceThenStop() {
    const rendered = await renderScreen();
    fireEvent.click(button(/Practice Interview/));
    await click('Start Interview');
    const startedAt = rendered.store.getState().startTime!;
    await core.emit('interviewer-text', 'Hello');
    await click('Stop');
    return { ...rendered, startedAt };
  }

  it('finds the interview saved at the start time to the millisecond', async () => {
    fakeTime();
    vi.mocked(apiGet).mockResolvedValue(json({ resume_text: null }));
    const { startedAt, onViewSession } = await practiceThenStop();
    expect(status()).toBe('Saving session...');
    expect(core.argsOf('upload_session')).toHaveLength(0);
    expect(screen.queryByText('Hello')).not.toBeInTheDocument();

    const older = json([{ id: 'old', created_at: new Date(startedAt - 1).toISOString() }]);
    const saved = json([{ id: 'practice-1', created_at: new Date(startedAt).toISOString() }]);
    vi.mocked(apiGet).mockReset().mockResolvedValueOnce(json({}, 500)).mockResolvedValueOnce(older).mockResolvedValueOnce(saved);
    await act(() => vi.advanceTimersByTimeAsync(2_999));
    expect(apiGet).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(6_001));

    expect(vi.mocked(apiGet).mock.calls).toEqual([['/api/sessions?limit=1'], ['/api/sessions?limit=1'], ['/api/sessions?limit=1']]);
    expect(status()).toBe('Session saved');
    await click('View in History');
    expect(onViewSession).toHaveBeenCalledWith('practice-1');
  });

  it('gives up after ten tries with "Ready"', async () => {
    fakeTime();
    await practiceThenStop();
    vi.mocked(apiGet).mockReset().mockRejectedValue(new TypeError('Failed to fetch'));
    await act(() => vi.advanceTimersByTimeAsync(60_000));

    expect(apiGet).toHaveBeenCalledTimes(10);
    expect(status()).toBe('Ready');
    expect(screen.queryByText('View in History')).not.toBeInTheDocument();
  });

  it('ends silently when a new session starts while it waits', async () => {
    fakeTime();
    await practiceThenStop();
    vi.mocked(apiGet).mockReset().mockResolvedValue(json([]));
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(apiGet).toHaveBeenCalledTimes(1);
    await click('Start Interview');
    await act(() => vi.advanceTimersByTimeAsync(60_000));

    expect(apiGet).toHaveBeenCalledTimes(1);
    expect(status()).toBe('Interview started');
  });
});

describe('reconnection', () => {
  const fakeTime = () => vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval', 'Date'] });

  it('reconnects with the tracking id and the carried-over context; both pieces are uploaded in order', async () => {
    fakeTime();
    let piece = 0;
    core.answers.stop_coaching = () => `/tmp/parlowick/session-${++piece}.wav`;
    const { store } = await startCoaching('Pricing call');
    await core.emit('tracking-id', 'trk/7');
    await core.emit('transcript-final', ['You', 'We can start in May.']);
    await core.emit('transcript-final', ['You', 'Budget is fixed.']);
    await act(() => vi.advanceTimersByTimeAsync(12_400));
    await core.emit('gemini-status', 'disconnected');

    expect(status()).toBe('Reconnected');
    expect(core.argsOf('start_coaching')[1]).toEqual({
      account: null,
      trackingId: 'trk/7',
      recordingContext: 'Pricing call',
      micDevice: 'mic-1',
      speakerDevice: 'spk.monitor',
      serverUrl: 'ws://127.0.0.1:9/ws?token=a%2Bb%2Fc%3Dd%26e&mode=coaching&language=multi&reconnect_id=trk%2F7',
      context: 'Pricing call\n\n---\nPrevious conversation:\nYou: We can start in May.\nYou: Budget is fixed.',
      mode: 'coaching',
      interviewType: null,
      includeResume: false,
    });
    expect(screen.getByText('0:00')).toBeInTheDocument();
    expect(store.getState().listening).toBe(true);

    await act(() => vi.advanceTimersByTimeAsync(3_000));
    await click('Stop');
    expect(core.argsOf('upload_session').map(({ wavPath, duration, trackingId }) => [wavPath, duration, trackingId])).toEqual([
      ['/tmp/parlowick/session-1.wav', 12, 'trk/7'],
      ['/tmp/parlowick/session-2.wav', 3, 'trk/7'],
    ]);
    expect(status()).toBe('Session saved');
  });

  it('answers a second loss soon after a reconnection by reconnecting again after a pause', async () => {
    fakeTime();
    await startCoaching();
    await core.emit('tracking-id', 'trk-5');
    await core.emit('gemini-status', 'disconnected');
    await core.emit('gemini-status', 'disconnected');

    expect(status()).toBe('Reconnecting...');
    await act(() => vi.advanceTimersByTimeAsync(1_999));
    expect(core.argsOf('start_coaching')).toHaveLength(2);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(status()).toBe('Reconnected');
    expect(core.argsOf('start_coaching')).toHaveLength(3);
  });

  it('retries a failed later piece on its own', async () => {
    let piece = 0;
    core.answers.stop_coaching = () => `/tmp/parlowick/session-${++piece}.wav`;
    await startCoaching();
    await core.emit('tracking-id', 'trk-2');
    await core.emit('gemini-status', 'disconnected');
    core.answers.upload_session = ({ wavPath }) => (wavPath === '/tmp/parlowick/session-2.wav' ? failsWith('upload failed 503 Service Unavailable: ', 'upload_rejected')() : 's-2');
    await click('Stop');
    expect(screen.getByRole('alert')).toHaveTextContent('Upload failed — server error');

    core.answers.upload_session = () => 's-2';
    await click('Retry');
    expect(core.argsOf('upload_session').map((a) => a.wavPath)).toEqual([
      '/tmp/parlowick/session-1.wav',
      '/tmp/parlowick/session-2.wav',
      '/tmp/parlowick/session-2.wav',
    ]);
    expect(status()).toBe('Session saved');
  });

  it.each([
    { name: 'with a recording', stop: () => WAV, last: 'Processing...', uploads: 1 },
    { name: 'without a recording', stop: () => null, last: 'Connection lost', uploads: 0 },
  ])('after three failed attempts ends the session $name', async ({ stop, last, uploads }) => {
    fakeTime();
    core.answers.upload_session = () => new Promise(() => {});
    const { onListeningChange } = await startCoaching();
    await core.emit('tracking-id', 'trk-3');
    core.answers.stop_coaching = stop;
    core.answers.start_coaching = fails('Connection refused (os error 111)');
    const seen: string[] = [];
    const observer = new MutationObserver(() => seen.push(status()));
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    await core.emit('gemini-status', 'disconnected');
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    observer.disconnect();

    const sequence = seen.filter((s, i) => s !== seen[i - 1]);
    expect(sequence).toEqual(['Reconnecting...', 'Reconnecting... (1/3)', 'Reconnecting... (2/3)', last]);
    expect(core.argsOf('start_coaching')).toHaveLength(4);
    expect(core.argsOf('upload_session')).toHaveLength(uploads);
    expect(onListeningChange).toHaveBeenLastCalledWith(false);
    expect(button('Start Coaching')).toBeInTheDocument();
  });

  it('keeps what the failed attempts recorded and uploads it with the session', async () => {
    fakeTime();
    const { store } = await startCoaching();
    await core.emit('tracking-id', 'trk-5');
    let attempt = 0;
    core.answers.start_coaching = async () => {
      // The core announces each attempt's recording before the connection opens.
      await core.emit('recording-started', `/tmp/parlowick/session-attempt-${++attempt}.wav`);
      throw 'Connection refused (os error 111)';
    };
    await core.emit('gemini-status', 'disconnected');
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    await act(() => vi.advanceTimersByTimeAsync(2_000));

    expect(store.getState().phase).toBe('saved');
    expect(core.argsOf('upload_session').map(({ wavPath, trackingId }) => [wavPath, trackingId])).toEqual([
      [WAV, 'trk-5'],
      ['/tmp/parlowick/session-attempt-1.wav', 'trk-5'],
      ['/tmp/parlowick/session-attempt-2.wav', 'trk-5'],
      ['/tmp/parlowick/session-attempt-3.wav', 'trk-5'],
    ]);
  });

  it.each([
    { name: 'in practice mode', practice: true, trackingId: 'trk-4' },
    { name: 'without a tracking id', practice: false, trackingId: null },
  ])('is not tried $name: "Connection lost", then the stop flow', async ({ practice, trackingId }) => {
    await renderScreen();
    if (practice) fireEvent.click(button(/Practice Interview/));
    await click(practice ? 'Start Interview' : 'Start Coaching');
    if (trackingId) await core.emit('tracking-id', trackingId);
    await core.emit('gemini-status', 'disconnected');

    expect(core.argsOf('start_coaching')).toHaveLength(1);
    expect(core.calls.filter((c) => c === 'stop_coaching')).toHaveLength(1);
    expect(status()).toBe(practice ? 'Saving session...' : 'Session saved');
  });
});

describe('ordinary timing', () => {
  const fakeTime = () => vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval', 'Date'] });
  const stops = () => core.calls.filter((c) => c === 'stop_coaching').length;
  const numbered = () => {
    let piece = 0;
    core.answers.stop_coaching = () => `/tmp/parlowick/session-${++piece}.wav`;
  };
  const uploadedPaths = () => core.argsOf('upload_session').map((a) => a.wavPath);

  it('Stop while a reconnection attempt opens: the attempt is stopped once it is up, and both pieces are uploaded', async () => {
    numbered();
    await startCoaching();
    await core.emit('tracking-id', 'trk-8');
    let open!: () => void;
    core.answers.start_coaching = () => new Promise<null>((resolve) => (open = () => resolve(null)));
    await core.emit('gemini-status', 'disconnected');
    expect(status()).toBe('Reconnecting...');
    await click('Stop');
    await click('Stop');
    expect(stops()).toBe(1);

    await act(async () => open());
    expect(stops()).toBe(2);
    expect(uploadedPaths()).toEqual(['/tmp/parlowick/session-1.wav', '/tmp/parlowick/session-2.wav']);
    expect(status()).toBe('Session saved');
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    expect(button('Start Coaching')).toBeEnabled();
  });

  it('Stop between reconnection attempts ends the session with its recording; no attempt follows', async () => {
    fakeTime();
    numbered();
    const { onListeningChange } = await startCoaching();
    await core.emit('tracking-id', 'trk-8');
    core.answers.start_coaching = fails('Connection refused (os error 111)');
    await core.emit('gemini-status', 'disconnected');
    expect(status()).toBe('Reconnecting... (1/3)');
    await click('Stop');

    expect(stops()).toBe(1);
    expect(uploadedPaths()).toEqual(['/tmp/parlowick/session-1.wav']);
    expect(status()).toBe('Session saved');
    expect(onListeningChange).toHaveBeenLastCalledWith(false);
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(core.argsOf('start_coaching')).toHaveLength(2);
  });

  it.each([
    { started: 'Start Coaching', card: /Practice Interview/, recording: WAV, outcome: 'Session saved', uploads: 1 },
    { started: 'Start Interview', card: /Live Coaching/, recording: null, outcome: 'Saving session...', uploads: 0 },
  ])('a mode card while "$started" connects changes nothing of the session', async ({ started, card, recording, outcome, uploads }) => {
    core.answers.stop_coaching = () => recording;
    let open!: () => void;
    core.answers.start_coaching = () => new Promise<null>((resolve) => (open = () => resolve(null)));
    const { store } = await renderScreen();
    if (started === 'Start Interview') fireEvent.click(button(/Practice Interview/));
    await click(started);
    expect(button(card)).toBeDisabled();
    fireEvent.click(button(card));
    // Not even the store takes it.
    act(() => store.choose({ mode: started === 'Start Interview' ? 'coaching' : 'practice' }));
    await act(async () => open());
    await click('Stop');

    expect(status()).toBe(outcome);
    expect(core.argsOf('upload_session')).toHaveLength(uploads);
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('a second Stop while the first is under way does nothing', async () => {
    let finish!: (path: string) => void;
    core.answers.stop_coaching = () => new Promise<string>((resolve) => (finish = resolve));
    const { store } = await startCoaching();
    await click('Stop');
    expect(button('Stop')).toBeDisabled();
    await act(() => store.stop());

    expect(stops()).toBe(1);
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Start Coaching' })).not.toBeInTheDocument();
    await act(async () => finish(WAV));
    expect(uploadedPaths()).toEqual([WAV]);
    expect(status()).toBe('Session saved');
  });

  it('a server that drops every connection right after "ready" is reconnected to ever more slowly', async () => {
    fakeTime();
    numbered();
    const startedAt: number[] = [];
    core.answers.start_coaching = () => {
      startedAt.push(Date.now());
      return null;
    };
    await startCoaching();
    await core.emit('tracking-id', 'trk-9');
    const began = Date.now();
    for (let tick = 0; tick < 400; tick++) {
      if (status() === 'Listening' || status() === 'Reconnected') await core.emit('gemini-status', 'disconnected');
      await act(() => vi.advanceTimersByTimeAsync(100));
    }

    // 40 s: the first reconnection at once, then pauses of 2, 4, 8 and 16 s.
    const pauses = startedAt.slice(2).map((t, i) => t - startedAt[i + 1]);
    expect(startedAt[1] - began).toBeLessThan(100);
    expect(pauses.map((p) => Math.floor(p / 1000))).toEqual([2, 4, 8, 16]);
    await click('Stop');
    expect(uploadedPaths()).toHaveLength(startedAt.length);
  });

  describe('a failed upload belongs to its account', () => {
    const LEFT = { path: WAV, startedAt: 1_765_000_000, durationSecs: 4 };

    async function failAs(store: ReturnType<typeof createSessionStore>) {
      core.answers.upload_session = failsWith('upload failed 502 Bad Gateway: ', 'upload_rejected');
      act(() => store.setAccount('ana'));
      await renderScreen({ store });
      await click('Start Coaching');
      await click('Stop');
      expect(screen.getByRole('alert')).toHaveTextContent('Upload failed — server error');
    }

    it('is not shown to the next account, does not block its Start, and comes back to its own', async () => {
      const store = createSessionStore();
      await failAs(store);
      act(() => store.reset());
      act(() => store.setAccount(null));
      act(() => store.setAccount('ben'));

      expect(screen.queryByRole('alert')).not.toBeInTheDocument();
      expect(screen.queryByRole('button', { name: 'Retry' })).not.toBeInTheDocument();
      core.answers.upload_session = () => 'ben-1';
      await click('Start Coaching');
      await click('Stop');
      expect(status()).toBe('Session saved');

      act(() => store.reset());
      act(() => store.setAccount('ana'));
      expect(screen.getByRole('alert')).toHaveTextContent('Upload failed — server error');
      expect(button('Start Coaching')).toBeDisabled();
      core.answers.upload_session = () => 'ana-1';
      await click('Retry');
      expect(uploadedPaths()).toEqual([WAV, WAV, WAV]);
      expect(status()).toBe('Session saved');
    });

    it('is offered again to its account in a later run, and never as a left recording to another', async () => {
      await failAs(createSessionStore());
      cleanup();
      core.answers.list_unsent_recordings = () => [LEFT];

      const later = createSessionStore();
      act(() => later.setAccount('ben'));
      await renderScreen({ store: later });
      expect(screen.queryByRole('alert')).not.toBeInTheDocument();
      expect(screen.queryAllByRole('listitem')).toHaveLength(0);

      act(() => later.setAccount('ana'));
      expect(screen.getByRole('alert')).toHaveTextContent('Upload failed — server error');
      expect(screen.queryAllByRole('listitem')).toHaveLength(0);
      core.answers.upload_session = () => 'ana-1';
      await click('Retry');
      expect(status()).toBe('Session saved');
    });
  });
});

describe('the compact bar', () => {
  it('shows the current tip\'s keywords and the timer, and "⛶" returns to the same session', async () => {
    const { showCompact, onCompactChange } = await startCoaching();
    fireEvent.click(screen.getByTitle('Compact mode'));
    expect(onCompactChange).toHaveBeenLastCalledWith(true);
    showCompact(true);

    expect(screen.getByText('Listening...')).toBeInTheDocument();
    expect(screen.getByText('0:00')).toBeInTheDocument();
    await core.emit('transcript-final', ['Them', 'And equity?']);
    expect(screen.getByText('Analyzing...')).toBeInTheDocument();
    await core.emit('suggestion-done', '[vesting, cliff] → Ask about the cliff');
    expect([...document.querySelectorAll('.keyword')].map((k) => k.textContent)).toEqual(['vesting', 'cliff']);
    expect(screen.queryByText('Ask about the cliff')).not.toBeInTheDocument();
    await core.emit('suggestion-delta', '[refresh]');
    expect([...document.querySelectorAll('.keyword')].map((k) => k.textContent)).toEqual(['refresh']);
    await core.emit('suggestion-delta', 'Plain words');
    expect(screen.getByText('Listening...')).toBeInTheDocument();

    fireEvent.click(screen.getByTitle('Expand'));
    expect(onCompactChange).toHaveBeenLastCalledWith(false);
    showCompact(false);
    expect(button('Stop')).toBeInTheDocument();
    expect(screen.getByText('Ask about the cliff')).toHaveClass('say-this');
  });

  it('goes back to the main view when the session ends', async () => {
    const { showCompact, onCompactChange } = await startCoaching();
    showCompact(true);
    onCompactChange.mockClear();
    await core.emit('duration-limit', null);
    expect(onCompactChange).toHaveBeenCalledWith(false);
  });
});

describe('the context section', () => {
  function chooseFile(file: File) {
    fireEvent.change(screen.getByTestId('context-file'), { target: { files: [file] } });
  }

  it('appends imported files under their names, lists them as chips, and clears', async () => {
    await renderScreen();
    const header = button(/Meeting Context/);
    expect(header).toHaveTextContent('▶');
    fireEvent.click(header);
    expect(header).toHaveTextContent('▼');
    expect(screen.getByLabelText('Meeting Context')).toHaveAttribute(
      'placeholder',
      'Paste job description, meeting agenda, talking points, resume details...',
    );
    fireEvent.change(screen.getByLabelText('Meeting Context'), { target: { value: 'Typed first' } });
    chooseFile(new File(['  Agenda: pricing\n'], 'agenda.txt', { type: 'text/plain' }));
    await vi.waitFor(() => expect(screen.getByText('agenda.txt')).toHaveClass('context-chip'));
    chooseFile(new File(['{"a":1}'], 'data.json'));
    await vi.waitFor(() => expect(screen.getByText('data.json')).toBeInTheDocument());

    expect(screen.getByLabelText('Meeting Context')).toHaveValue('Typed first\n\n--- agenda.txt ---\nAgenda: pricing\n\n--- data.json ---\n{"a":1}');
    expect(screen.getByLabelText('has context')).toHaveClass('context-dot');
    chooseFile(new File(['x'], 'notes.pages'));
    await vi.waitFor(() => expect(screen.getByText('Unsupported file type: .pages')).toHaveClass('context-error'));

    fireEvent.click(button('Clear'));
    expect(screen.getByLabelText('Meeting Context')).toHaveValue('');
    expect(screen.queryByText('agenda.txt')).not.toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Clear' })).not.toBeInTheDocument();
    expect(screen.getByText('Unsupported file type: .pages')).toBeInTheDocument();
  });

  it('opens itself when a dropped file is imported into an empty context', async () => {
    await renderScreen();
    fireEvent.click(button(/Practice Interview/));
    const area = document.querySelector('.context-drop')!;
    expect(area).toHaveClass('context-section', 'no-drag');
    expect(within(area as HTMLElement).getByText('Preparation Materials')).toBeInTheDocument();
    fireEvent.dragOver(area, { dataTransfer: { files: [] } });
    expect(area).toHaveClass('drag-over');
    const file = new File(['Job: staff engineer'], 'job.md');
    fireEvent.drop(area, { dataTransfer: { files: [file], types: ['Files'], getData: () => '' } });
    await vi.waitFor(() => expect(screen.getByText('job.md')).toBeInTheDocument());

    expect(area).not.toHaveClass('drag-over');
    expect(screen.getByLabelText('Preparation Materials')).toHaveValue('Job: staff engineer');
  });

  it('shows an import error while the section is closed', async () => {
    await renderScreen();
    const area = document.querySelector('.context-drop')!;
    fireEvent.drop(area, { dataTransfer: { files: [new File(['x'], 'slides.key')], types: ['Files'], getData: () => '' } });
    await vi.waitFor(() => expect(screen.getByText('Unsupported file type: .key')).toHaveClass('context-error'));
    expect(button(/Meeting Context/)).toHaveAttribute('aria-expanded', 'false');
  });

  it('swallows drops on the rest of the document while the screen exists', async () => {
    const { view } = await renderScreen();
    const drop = () => {
      const event = new Event('drop', { bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(drop()).toBe(true);
    view.unmount();
    expect(drop()).toBe(false);
  });
});

describe('recordings left by earlier runs', () => {
  // Both claimed by Ana when they began; the first had its tracking id and context by then.
  const LEFT = [
    { path: '/tmp/parlowick/session-100.wav', startedAt: 1_765_000_000, durationSecs: 222, account: 'ana', trackingId: 'trk-100', context: 'Pricing call' },
    { path: '/tmp/parlowick/session-200.wav', startedAt: 1_765_100_000, durationSecs: 9, account: 'ana', trackingId: null, context: null },
  ];
  const items = () => screen.queryAllByRole('listitem');
  const signedIn = (id = 'ana') => {
    const store = createSessionStore();
    act(() => store.setAccount(id));
    return { store };
  };

  beforeEach(() => {
    core.answers.list_unsent_recordings = () => LEFT;
  });

  it('offers each with its length; Upload sends it with its tracking id and context, and it leaves the list', async () => {
    await renderScreen(signedIn());
    expect(items().map((item) => item.textContent)).toEqual([
      expect.stringMatching(/^Not uploaded: the recording of .+ \(3 min 42 s\)UploadDiscard$/),
      expect.stringMatching(/\(9 s\)/),
    ]);
    await act(async () => fireEvent.click(within(items()[0]).getByRole('button', { name: 'Upload' })));

    expect(core.argsOf('upload_session')).toEqual([
      { wavPath: LEFT[0].path, apiUrl: API_BASE_URL, token: TOKEN, duration: 222, context: 'Pricing call', trackingId: 'trk-100' },
    ]);
    expect(status()).toBe('Session saved');
    expect(items()).toHaveLength(1);
  });

  it('a failed upload becomes the usual error with "Retry"; Discard deletes only at the user\'s word', async () => {
    core.answers.upload_session = failsWith('upload failed 500 Internal Server Error: boom', 'upload_rejected');
    await renderScreen(signedIn());
    await act(async () => fireEvent.click(within(items()[1]).getByRole('button', { name: 'Upload' })));
    expect(screen.getByRole('alert')).toHaveTextContent('Upload failed');
    expect(items()).toHaveLength(1);
    // Nothing else until the failed upload is retried or dismissed.
    expect(within(items()[0]).getByRole('button', { name: 'Discard' })).toBeDisabled();
    expect(button('Start Coaching')).toBeDisabled();

    core.answers.upload_session = () => 'session-5';
    await click('Retry');
    expect(core.argsOf('upload_session').map((a) => a.wavPath)).toEqual([LEFT[1].path, LEFT[1].path]);
    expect(core.argsOf('discard_recording')).toEqual([]);

    core.answers.discard_recording = fails('not a recording of this app');
    await act(async () => fireEvent.click(within(items()[0]).getByRole('button', { name: 'Discard' })));
    expect(screen.getByRole('alert')).toHaveTextContent('Discard failed: not a recording of this app');
    expect(items()).toHaveLength(1);
    await click('✕');
    core.answers.discard_recording = () => null;
    await act(async () => fireEvent.click(within(items()[0]).getByRole('button', { name: 'Discard' })));
    expect(core.argsOf('discard_recording')).toEqual([{ path: LEFT[0].path }, { path: LEFT[0].path }]);
    expect(items()).toHaveLength(0);
  });

  it('is offered to the account that was live when the app died, never to the next one', async () => {
    // Ana was live when the process died: her recording and an unclaimed one from an older version are left.
    core.answers.list_unsent_recordings = () => [LEFT[0], { ...LEFT[1], account: null }];
    const { store } = signedIn('ben');
    await renderScreen({ store });
    expect(items()).toHaveLength(0);
    await click('Start Coaching');
    await click('Stop');
    expect(core.argsOf('upload_session').map((a) => a.wavPath)).toEqual([WAV]);

    act(() => store.reset());
    act(() => store.setAccount('ana'));
    expect(items()).toHaveLength(1);
    await act(async () => fireEvent.click(within(items()[0]).getByRole('button', { name: 'Upload' })));
    expect(core.argsOf('upload_session')[1]).toMatchObject({ wavPath: LEFT[0].path, trackingId: 'trk-100', context: 'Pricing call' });
  });

  it('looks once per run, keeps the offer across tabs and hides it during a session', async () => {
    const { store } = await renderScreen(signedIn());
    act(() => store.reset());
    act(() => store.open());
    await flush();
    expect(core.argsOf('list_unsent_recordings')).toHaveLength(1);
    expect(items()).toHaveLength(2);
    await click('Start Coaching');
    expect(items()).toHaveLength(0);
    await click('Stop');
    await vi.waitFor(() => expect(items()).toHaveLength(2));
  });
});
