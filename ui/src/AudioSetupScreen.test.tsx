import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import AudioSetupScreen from './AudioSetupScreen';
import type { AudioDevice } from './AudioSetupScreen';
import { LevelMeter, levelToPercent } from './LevelMeter';
import type { CoachConfig } from './lib/settings';
import { fails, installFakeCore, removeFakeCore } from './test/fakeCore';
import type { FakeCore } from './test/fakeCore';

function device(name: string, display: string, flags: Partial<AudioDevice> = {}): AudioDevice {
  return { name, display_name: display, is_input: true, is_default: false, is_monitor: false, ...flags };
}

const MIC_A = device('mic-a', 'Mic A');
const MIC_B = device('mic-b', 'Mic B');
const SPEAKERS = device('spk.monitor', 'Monitor of Speakers', { is_monitor: true });
const HDMI = device('hdmi.monitor', 'Monitor of HDMI', { is_monitor: true });
const SINK = device('spk', 'Speakers', { is_input: false, is_default: true });
const DEVICES = [SPEAKERS, MIC_A, { ...MIC_B, is_default: true }, { ...HDMI, is_default: true }, SINK];

const CONFIG: CoachConfig = { micDevice: '', speakerDevice: '', serverUrl: 'ws://127.0.0.1:1/ws', language: 'multi' };

let core: FakeCore;
let onReady: ReturnType<typeof vi.fn<(config: CoachConfig) => void>>;

async function show(config: Partial<CoachConfig> = {}, devices: AudioDevice[] | (() => unknown) = DEVICES) {
  core.answers.list_audio_devices = typeof devices === 'function' ? devices : () => devices;
  return act(async () => render(<AudioSetupScreen config={{ ...CONFIG, ...config }} onReady={onReady} />));
}

async function press(name: string | RegExp, within_: HTMLElement = document.body) {
  await act(async () => {
    fireEvent.click(within(within_).getByRole('button', { name }));
  });
}

const field = (label: string) => screen.getByLabelText(label).closest('.settings-field') as HTMLElement;
const testButton = (label: string) => within(field(label)).getByRole('button');
const optionTexts = (label: string) =>
  Array.from((screen.getByLabelText(label) as HTMLSelectElement).options).map((o) => [o.value, o.textContent]);

/** What "Start Coaching →" hands on. */
async function ready(): Promise<CoachConfig> {
  await press('Start Coaching →');
  expect(onReady).toHaveBeenCalledOnce();
  return onReady.mock.calls[0][0];
}

beforeEach(() => {
  core = installFakeCore();
  onReady = vi.fn();
});

afterEach(removeFakeCore);

describe('levelToPercent and LevelMeter', () => {
  it.each([
    { level: 0, percent: 0 },
    { level: 1e-7, percent: 0 },
    { level: 0.001, percent: 0 },
    { level: 0.0316, percent: 50 },
    { level: 1, percent: 100 },
    { level: 2, percent: 100 },
    { level: Number.NaN, percent: 0 },
  ])('$level → $percent %', ({ level, percent }) => {
    expect(levelToPercent(level)).toBeCloseTo(percent, 0);
  });

  it('draws the level as the bar width and keeps the peak marker inside the track', () => {
    const { container, rerender } = render(<LevelMeter level={40} peak={100} />);
    expect(container.querySelector<HTMLElement>('.level-fill')!.style.width).toBe('40%');
    expect(container.querySelector<HTMLElement>('.level-peak')!.style.left).toBe('98%');
    rerender(<LevelMeter level={10} peak={55} />);
    expect(container.querySelector<HTMLElement>('.level-peak')!.style.left).toBe('55%');
  });
});

describe('devices', () => {
  it('offers inputs only, split into microphones and monitors, with the defaults marked', async () => {
    await show();
    expect(optionTexts('Microphone')).toEqual([
      ['mic-a', 'Mic A'],
      ['mic-b', 'Mic B (default)'],
    ]);
    expect(optionTexts('System audio')).toEqual([
      ['spk.monitor', 'Monitor of Speakers'],
      ['hdmi.monitor', 'Monitor of HDMI (default)'],
    ]);
  });

  it.each([
    { case: 'the default, wherever it stands', config: {}, devices: DEVICES, mic: 'mic-b', speaker: 'hdmi.monitor' },
    { case: 'the first when none is default', config: {}, devices: [MIC_A, MIC_B, SPEAKERS, HDMI], mic: 'mic-a', speaker: 'spk.monitor' },
    { case: 'stored choices over defaults', config: { micDevice: 'mic-a', speakerDevice: 'spk.monitor' }, devices: DEVICES, mic: 'mic-a', speaker: 'spk.monitor' },
    { case: 'a stored name no longer listed', config: { micDevice: 'usb-mic-gone' }, devices: DEVICES, mic: 'usb-mic-gone', speaker: 'hdmi.monitor' },
  ])('chooses $case', async ({ config, devices, mic, speaker }) => {
    await show(config, devices);
    expect(await ready()).toEqual({ ...CONFIG, micDevice: mic, speakerDevice: speaker });
  });

  it.each([
    { case: 'an empty list', devices: [] as AudioDevice[] | (() => unknown), error: null },
    { case: 'a failed listing', devices: fails('No such file or directory (os error 2)'), error: 'No such file or directory (os error 2)' },
  ])('shows the "not found" options for $case', async ({ devices, error }) => {
    await show({}, devices);
    expect(optionTexts('Microphone')).toEqual([['', 'No microphones found']]);
    expect(optionTexts('System audio')).toEqual([['', 'No monitor sources found']]);
    expect(testButton('Microphone')).toBeDisabled();
    expect(testButton('System audio')).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Start Coaching →' })).toBeDisabled();
    if (error) expect(screen.getByRole('alert')).toHaveTextContent(error);
    else expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('language', () => {
  const CODES =
    'ar be bn bs bg ca zh zh-HK hr cs da nl en et fi nl-BE fr de el gu he hi hu id it ja kn ko lv lt mk ms mr no fa pl pt ro ru sr sk sl es sv tl ta te th tr uk ur vi';
  const LABELS =
    'Arabic,Belarusian,Bengali,Bosnian,Bulgarian,Catalan,Chinese (Mandarin),Chinese (Cantonese),Croatian,Czech,Danish,Dutch,English,Estonian,Finnish,Flemish,French,German,Greek,Gujarati,Hebrew,Hindi,Hungarian,Indonesian,Italian,Japanese,Kannada,Korean,Latvian,Lithuanian,Macedonian,Malay,Marathi,Norwegian,Persian,Polish,Portuguese,Romanian,Russian,Serbian,Slovak,Slovenian,Spanish,Swedish,Tagalog,Tamil,Telugu,Thai,Turkish,Ukrainian,Urdu,Vietnamese';

  it('groups auto-detect before every language, in order', async () => {
    await show();
    const groups = screen.getByLabelText('Language').querySelectorAll('optgroup');
    expect([...groups].map((g) => g.label)).toEqual(['Auto-detect', 'All languages']);
    expect([...groups[0].querySelectorAll('option')].map((o) => [o.value, o.textContent])).toEqual([
      ['multi', 'Auto-detect (10 languages)'],
    ]);
    const all = [...groups[1].querySelectorAll('option')];
    expect(all.map((o) => o.value).join(' ')).toBe(CODES);
    expect(all.map((o) => o.textContent).join(',')).toBe(LABELS);
  });

  it('starts from the stored language and hands on the chosen one', async () => {
    await show({ language: 'de' });
    expect(screen.getByLabelText('Language')).toHaveValue('de');
    fireEvent.change(screen.getByLabelText('Language'), { target: { value: 'zh-HK' } });
    expect((await ready()).language).toBe('zh-HK');
  });

  it('falls back to auto-detect when none is stored', async () => {
    await show({ language: '' });
    expect(screen.getByLabelText('Language')).toHaveValue('multi');
  });
});

describe('device tests', () => {
  it('meters the chosen microphone through capture levels and stops', async () => {
    await show();
    fireEvent.change(screen.getByLabelText('Microphone'), { target: { value: 'mic-a' } });
    core.calls.length = 0;
    await press('Test', field('Microphone'));
    expect(core.calls).toEqual(['listen audio-level', 'start_capture']);
    expect(core.argsOf('start_capture')).toEqual([{ micDevice: 'mic-a', speakerDevice: null }]);

    await core.emit('audio-level', { rms: 0.0316, peak: 1 });
    const meter = within(field('Microphone')).getByRole('meter');
    expect(meter).toHaveAttribute('aria-valuenow', '50');
    expect(meter.querySelector<HTMLElement>('.level-peak')!.style.left).toBe('98%');
    // While it runs nothing else can change or start.
    expect(testButton('Microphone')).toHaveTextContent('Stop');
    expect(testButton('Microphone')).toHaveClass('stop');
    for (const label of ['Microphone', 'System audio', 'Language']) expect(screen.getByLabelText(label)).toBeDisabled();
    expect(testButton('System audio')).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Start Coaching →' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Auto detect' })).toBeDisabled();

    core.calls.length = 0;
    await press('Stop', field('Microphone'));
    expect(core.calls).toEqual(['unlisten audio-level', 'stop_capture']);
    expect(screen.queryByRole('meter')).toBeNull();
    expect(testButton('Microphone')).toHaveTextContent('Test');
    expect(screen.getByLabelText('Microphone')).toBeEnabled();
  });

  it('meters the system audio through a one-device scan, its first entry as level and peak', async () => {
    await show();
    core.calls.length = 0;
    await press('Test', field('System audio'));
    expect(core.calls).toEqual(['listen scan-round', 'start_device_scan']);
    expect(core.argsOf('start_device_scan')).toEqual([{ deviceNames: ['hdmi.monitor'] }]);
    await core.emit('scan-round', { devices: [{ name: 'hdmi.monitor', rms: 0.0316 }] });
    const meter = within(field('System audio')).getByRole('meter');
    expect(meter).toHaveAttribute('aria-valuenow', '50');
    expect(parseFloat(meter.querySelector<HTMLElement>('.level-peak')!.style.left)).toBeCloseTo(50, 0);
    // A round without entries leaves the level as it was.
    await core.emit('scan-round', { devices: [] });
    expect(meter).toHaveAttribute('aria-valuenow', '50');
    expect(testButton('Microphone')).toBeDisabled();

    core.calls.length = 0;
    await press('Stop', field('System audio'));
    expect(core.calls).toEqual(['unlisten scan-round', 'stop_device_scan']);
  });

  it('a test that cannot start shows the error and leaves nothing running', async () => {
    await show();
    core.answers.start_capture = fails('Already capturing');
    await press('Test', field('Microphone'));
    expect(screen.getByRole('alert')).toHaveTextContent('Already capturing');
    expect(core.listeners('audio-level')).toBe(0);
    expect(testButton('Microphone')).toHaveTextContent('Test');
    expect(screen.queryByRole('meter')).toBeNull();
    // The next attempt clears the old error; stop errors are ignored.
    core.answers.start_capture = () => null;
    core.answers.stop_capture = fails('stop failed');
    await press('Test', field('Microphone'));
    expect(screen.queryByRole('alert')).toBeNull();
    await press('Stop', field('Microphone'));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    { test: 'System audio', stops: ['unlisten scan-round', 'stop_capture', 'stop_device_scan'] },
    { test: 'Microphone', stops: ['unlisten audio-level', 'stop_capture'] },
    { test: null, stops: ['stop_capture'] },
  ])('leaving the tab during a $test test stops it', async ({ test, stops }) => {
    const { unmount } = await show();
    if (test) await press('Test', field(test));
    core.calls.length = 0;
    unmount();
    expect([...core.calls].sort()).toEqual([...stops].sort());
    expect(core.listeners('audio-level') + core.listeners('scan-round')).toBe(0);
  });
});

describe('Auto detect', () => {
  async function detectWith(levels: Record<string, number>[]) {
    await press('Auto detect');
    const dialog = screen.getByRole('dialog');
    for (const phase of levels) {
      await core.emit('scan-round', { devices: Object.entries(phase).map(([name, rms]) => ({ name, rms })) });
      await press(/Next →|Skip →|Confirm|Skip/, dialog);
    }
    await press('Apply', dialog);
  }

  it('takes both detections as the new choices, stored only by "Start Coaching →"', async () => {
    await show();
    await detectWith([{ 'mic-a': 0.3 }, { 'spk.monitor': 0.3 }]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByLabelText('Microphone')).toHaveValue('mic-a');
    expect(screen.getByLabelText('System audio')).toHaveValue('spk.monitor');
    expect(onReady).not.toHaveBeenCalled();
    expect(await ready()).toMatchObject({ micDevice: 'mic-a', speakerDevice: 'spk.monitor' });
  });

  it('a detected speaker alone leaves the microphone choice unchanged', async () => {
    await show({ micDevice: 'mic-a' });
    await detectWith([{}, { 'spk.monitor': 0.3 }]);
    expect(await ready()).toMatchObject({ micDevice: 'mic-a', speakerDevice: 'spk.monitor' });
  });

  it('lists the devices again when none were known, then opens', async () => {
    let listed: AudioDevice[] = [];
    await show({}, () => listed);
    listed = DEVICES;
    await press('Auto detect');
    expect(core.calls.filter((c) => c === 'list_audio_devices')).toHaveLength(2);
    expect(within(screen.getByRole('dialog')).getAllByRole('listitem').map((li) => li.textContent)).toEqual([
      '•Mic A',
      '•Mic B',
    ]);
    // Closing keeps the choices.
    await press('Cancel');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByLabelText('Microphone')).toHaveValue('mic-b');
  });

  it.each([
    {
      way: 'Esc',
      close: () =>
        act(async () => {
          fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
        }),
    },
    {
      way: 'Apply',
      close: async () => {
        const dialog = screen.getByRole('dialog');
        await core.emit('scan-round', { devices: [{ name: 'mic-a', rms: 0.3 }] });
        await press(/Next →|Skip →/, dialog);
        await press(/Confirm|Skip/, dialog);
        await press('Apply', dialog);
      },
    },
  ])('the focus returns to "Auto detect" when the dialog closes by $way', async ({ close }) => {
    await show();
    await press('Auto detect');
    expect(screen.getByRole('dialog').contains(document.activeElement)).toBe(true);
    await close();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Auto detect' }));
  });
});

it('"Logs" opens the log folder', async () => {
  await show();
  await press('Logs');
  expect(core.calls.at(-1)).toBe('open_log_dir');
});
