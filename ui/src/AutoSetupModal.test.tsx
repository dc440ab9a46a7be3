import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import AutoSetupModal, { SIGNAL_THRESHOLD } from './AutoSetupModal';
import type { AudioDevice } from './AudioSetupScreen';
import { installFakeCore, removeFakeCore } from './test/fakeCore';
import type { FakeCore } from './test/fakeCore';

function device(name: string, display: string, flags: Partial<AudioDevice> = {}): AudioDevice {
  return { name, display_name: display, is_input: true, is_default: false, is_monitor: false, ...flags };
}

const DEVICES: AudioDevice[] = [
  device('spk.monitor', 'Monitor of Speakers', { is_monitor: true, is_default: true }),
  device('mic-a', 'Mic A', { is_default: true }),
  device('mic-b', 'Mic B'),
  device('hdmi.monitor', 'Monitor of HDMI', { is_monitor: true }),
  device('spk', 'Speakers', { is_input: false, is_default: true }),
];

let core: FakeCore;
let onApply: ReturnType<typeof vi.fn<(mic: string | null, speaker: string | null) => void>>;
let onClose: ReturnType<typeof vi.fn<() => void>>;

async function open(devices = DEVICES) {
  await act(async () => {
    render(<AutoSetupModal devices={devices} onApply={onApply} onClose={onClose} />);
  });
}

const round = (levels: Record<string, number>) =>
  core.emit('scan-round', { devices: Object.entries(levels).map(([name, rms]) => ({ name, rms })) });

async function press(name: string | RegExp) {
  await act(async () => {
    fireEvent.click(screen.getByRole('button', { name }));
  });
}

function row(displayName: string): HTMLElement {
  return screen.getByText(displayName).closest('li')!;
}

const bestRows = () =>
  screen.getAllByRole('listitem').filter((li) => li.classList.contains('best')).map((li) => li.textContent);

beforeEach(() => {
  core = installFakeCore();
  onApply = vi.fn();
  onClose = vi.fn();
});

afterEach(removeFakeCore);

describe('phases', () => {
  it('subscribes first, then scans the microphones only', async () => {
    await open();
    expect(core.calls).toEqual(['listen scan-round', 'stop_device_scan', 'start_device_scan']);
    expect(core.argsOf('start_device_scan')).toEqual([{ deviceNames: ['mic-a', 'mic-b'] }]);
    expect(screen.getByText('Step 1 — Microphone')).toBeInTheDocument();
    expect(screen.getByText('Speak or make some noise...')).toBeInTheDocument();
    expect(screen.getAllByRole('listitem').map((li) => li.textContent)).toEqual(['•Mic A', '•Mic B']);
    expect(screen.getByRole('status')).toHaveTextContent('Listening...');
    expect(screen.getByRole('button', { name: 'Skip →' })).toBeInTheDocument();
  });

  it('walks through both steps to the result and applies both detections', async () => {
    await open();
    await round({ 'mic-a': 0.001, 'mic-b': 0.2 });
    await round({ 'mic-a': 0.002, 'mic-b': 0.01 });
    // The peak stays at the highest level of the phase while the fill follows the latest.
    const bLevels = row('Mic B').querySelectorAll<HTMLElement>('.auto-bar span');
    expect(parseFloat(bLevels[0].style.width)).toBeCloseTo(100 + (20 * Math.log10(0.2) * 100) / 60, 5);
    expect(parseFloat(bLevels[1].style.width)).toBeCloseTo(100 + (20 * Math.log10(0.01) * 100) / 60, 5);
    expect(bestRows()).toEqual(['✓Mic B']);
    expect(screen.getByRole('status')).toHaveTextContent('Signal detected — confirm when ready');

    core.calls.length = 0;
    await press('Next →');
    expect(core.calls).toEqual(['stop_device_scan', 'start_device_scan']);
    expect(core.argsOf('start_device_scan').at(-1)).toEqual({ deviceNames: ['spk.monitor', 'hdmi.monitor'] });
    expect(screen.getByText('Step 2 — System Audio')).toBeInTheDocument();
    expect(screen.getByText('Play some audio (YouTube, music, anything)...')).toBeInTheDocument();
    expect(screen.getByText('🎤 Mic: Mic B')).toBeInTheDocument();
    // The new phase starts from zero.
    expect(screen.getByRole('status')).toHaveTextContent('Listening...');
    expect(screen.getByRole('button', { name: 'Skip' })).toBeInTheDocument();

    await round({ 'spk.monitor': 0, 'hdmi.monitor': 0.3 });
    core.calls.length = 0;
    await press('Confirm');
    expect(core.calls).toEqual(['stop_device_scan']);
    expect(screen.getByText('🎤 Mic: Mic B')).toBeInTheDocument();
    expect(screen.getByText('🔊 Speaker: Monitor of HDMI')).toBeInTheDocument();
    expect(screen.getByRole('status')).toHaveTextContent('Both devices detected');
    expect(screen.getByRole('status')).toHaveClass('found');

    // Nothing changes once done.
    await round({ 'spk.monitor': 0.9 });
    expect(screen.getByText('🔊 Speaker: Monitor of HDMI')).toBeInTheDocument();

    await press('Apply');
    expect(onApply).toHaveBeenCalledExactlyOnceWith('mic-b', 'hdmi.monitor');
    expect(core.calls.at(-1)).toBe('stop_device_scan');
  });

  it.each([
    { case: 'only a microphone', mic: 0.2, speaker: 0, text: 'Mic found, but no speaker signal detected', applied: ['mic-a', null] },
    { case: 'only a speaker', mic: 0, speaker: 0.2, text: 'Speaker found, but no mic signal detected', applied: [null, 'spk.monitor'] },
    { case: 'nothing', mic: 0, speaker: SIGNAL_THRESHOLD, text: 'No signal detected — check your audio and try again', applied: null },
  ])('ends with $case detected', async ({ mic, speaker, text, applied }) => {
    await open();
    await round({ 'mic-a': mic });
    await press(mic > 0 ? 'Next →' : 'Skip →');
    expect(screen.getByText(mic > 0 ? '🎤 Mic: Mic A' : '🎤 No mic detected')).toBeInTheDocument();
    await round({ 'spk.monitor': speaker });
    await press(speaker > SIGNAL_THRESHOLD ? 'Confirm' : 'Skip');
    const result = screen.getByRole('status');
    expect(result).toHaveTextContent(text);
    expect(result).toHaveClass(applied ? 'found' : 'none');
    const apply = screen.getByRole('button', { name: 'Apply' });
    if (applied) {
      await press('Apply');
      expect(onApply).toHaveBeenCalledWith(...applied);
    } else {
      expect(apply).toBeDisabled();
      expect(screen.getByText('🔊 No speaker detected')).toBeInTheDocument();
    }
  });

  it('Retry forgets everything and scans the microphones again', async () => {
    await open();
    await round({ 'mic-a': 0.2 });
    await press('Next →');
    await round({ 'hdmi.monitor': 0.2 });
    await press('Confirm');
    core.calls.length = 0;
    await press('Retry');
    expect(core.calls).toEqual(['stop_device_scan', 'start_device_scan']);
    expect(core.argsOf('start_device_scan').at(-1)).toEqual({ deviceNames: ['mic-a', 'mic-b'] });
    expect(screen.getByText('Step 1 — Microphone')).toBeInTheDocument();
    expect(screen.getByRole('status')).toHaveTextContent('Listening...');
    expect(bestRows()).toEqual([]);
    // Skipping both now finds nothing: the earlier detections are gone.
    await press('Skip →');
    expect(screen.getByText('🎤 No mic detected')).toBeInTheDocument();
    await press('Skip');
    expect(screen.getByRole('button', { name: 'Apply' })).toBeDisabled();
  });
});

describe('signal and the best device', () => {
  it.each([
    { case: 'exactly the threshold', levels: { 'mic-a': 0.005, 'mic-b': 0.001 }, best: [], status: 'Listening...' },
    { case: 'just above it', levels: { 'mic-a': 0.0051, 'mic-b': 0.001 }, best: ['✓Mic A'], status: 'Signal detected — confirm when ready' },
    { case: 'a tie at the top', levels: { 'mic-a': 0.3, 'mic-b': 0.3 }, best: ['✓Mic A', '✓Mic B'], status: 'Signal detected — confirm when ready' },
  ])('marks rows for $case', async ({ levels, best, status }) => {
    await open();
    await round(levels);
    expect(bestRows()).toEqual(best);
    expect(screen.getByRole('status')).toHaveTextContent(status);
  });

  it('detects the first of tied devices', async () => {
    await open();
    await round({ 'mic-b': 0.3, 'mic-a': 0.3 });
    await press('Next →');
    expect(screen.getByText('🎤 Mic: Mic A')).toBeInTheDocument();
  });

  it('keeps a level when a round leaves its device out', async () => {
    await open();
    await round({ 'mic-a': 0.1, 'mic-b': 0.2 });
    await round({ 'mic-b': 0.01 });
    const aFill = row('Mic A').querySelector<HTMLElement>('.auto-bar-fill')!;
    expect(parseFloat(aFill.style.width)).toBeCloseTo(100 + (20 * Math.log10(0.1) * 100) / 60, 5);
    // Mic B's peak (0.2) still beats Mic A.
    expect(bestRows()).toEqual(['✓Mic B']);
  });
});

describe('closing', () => {
  it.each([
    { way: 'Cancel', close: () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' })) },
    { way: 'the ✕', close: () => fireEvent.click(screen.getByRole('button', { name: 'Close' })) },
    { way: 'the backdrop', close: () => fireEvent.click(screen.getByRole('dialog').parentElement!) },
    { way: 'Esc', close: () => fireEvent.keyDown(document.activeElement!, { key: 'Escape' }) },
  ])('$way stops the scan and closes', async ({ close }) => {
    await open();
    core.calls.length = 0;
    await act(async () => close());
    expect(core.calls).toEqual(['stop_device_scan']);
    expect(onClose).toHaveBeenCalledOnce();
    expect(onApply).not.toHaveBeenCalled();
  });

  it('a click inside the panel does not close it', async () => {
    await open();
    fireEvent.click(within(screen.getByRole('dialog')).getByText('Step 1 — Microphone'));
    fireEvent.click(screen.getByRole('dialog'));
    expect(onClose).not.toHaveBeenCalled();
  });

  it('going away stops the scan and unsubscribes', async () => {
    const { unmount } = await act(async () =>
      render(<AutoSetupModal devices={DEVICES} onApply={onApply} onClose={onClose} />),
    );
    expect(core.listeners('scan-round')).toBe(1);
    core.calls.length = 0;
    unmount();
    expect(core.calls).toEqual(['unlisten scan-round', 'stop_device_scan']);
    expect(core.listeners('scan-round')).toBe(0);
  });
});

describe('keyboard', () => {
  it('takes the focus when it opens and keeps it inside while Tab and Shift+Tab go round', async () => {
    render(<button type="button">Behind</button>);
    await open();
    const dialog = screen.getByRole('dialog');
    const close = screen.getByRole('button', { name: 'Close' });
    const forward = screen.getByRole('button', { name: 'Skip →' });
    expect(document.activeElement).toBe(close);
    // Shift+Tab on the first control goes to the last, Tab on the last back to the first.
    fireEvent.keyDown(close, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(forward);
    fireEvent.keyDown(forward, { key: 'Tab' });
    expect(document.activeElement).toBe(close);
    // Between them the browser moves on its own: nothing is taken over.
    expect(fireEvent.keyDown(close, { key: 'Tab' })).toBe(true);
    expect(dialog.contains(document.activeElement)).toBe(true);
  });

  it('leaves a disabled "Apply" out of the round', async () => {
    await open();
    await press('Skip →');
    await press('Skip');
    const retry = screen.getByRole('button', { name: 'Retry' });
    expect(screen.getByRole('button', { name: 'Apply' })).toBeDisabled();
    fireEvent.keyDown(retry, { key: 'Tab' });
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Close' }));
  });
});
