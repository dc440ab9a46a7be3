import { useEffect, useRef, useState } from 'react';
import type { KeyboardEvent } from 'react';
import { levelToPercent } from './LevelMeter';
import type { AudioDevice } from './AudioSetupScreen';
import { invoke, listen } from './lib/bridge';
import type { UnlistenFn } from './lib/bridge';
import './AutoSetupModal.css';

/** A device has signal when its peak (linear) is strictly above this. */
export const SIGNAL_THRESHOLD = 0.005;

export type Phase = 'mic' | 'speaker' | 'done';

interface Candidate {
  name: string;
  displayName: string;
  /** Latest level. */
  rms: number;
  /** Highest level seen in this phase. */
  peak: number;
}

/** The payload of "scan-round". */
export interface ScanRound {
  devices: { name: string; rms: number }[];
}

export interface AutoSetupModalProps {
  devices: AudioDevice[];
  onApply: (mic: string | null, speaker: string | null) => void;
  onClose: () => void;
}

function candidates(devices: AudioDevice[], monitors: boolean): Candidate[] {
  return devices
    .filter((d) => d.is_input && d.is_monitor === monitors)
    .map((d) => ({ name: d.name, displayName: d.display_name, rms: 0, peak: 0 }));
}

function highestPeak(list: Candidate[]): number {
  return list.reduce((max, c) => Math.max(max, c.peak), 0);
}

/** The loudest entry (the first on a tie) when it has signal. */
function detect(list: Candidate[]): Candidate | null {
  let best: Candidate | null = null;
  for (const c of list) if (!best || c.peak > best.peak) best = c;
  return best && best.peak > SIGNAL_THRESHOLD ? best : null;
}

function applyRound(list: Candidate[], round: ScanRound): Candidate[] {
  return list.map((c) => {
    const measured = round.devices.find((d) => d.name === c.name);
    if (!measured) return c;
    return { ...c, rms: measured.rms, peak: Math.max(c.peak, measured.rms) };
  });
}

const reset = (list: Candidate[]) => list.map((c) => ({ ...c, rms: 0, peak: 0 }));

/** The enabled controls inside `root`, in tab order. */
function focusables(root: HTMLElement | null): HTMLElement[] {
  if (!root) return [];
  return [...root.querySelectorAll<HTMLElement>('button, [href], input, select, textarea, [tabindex]')].filter(
    (e) => !e.hasAttribute('disabled') && e.tabIndex >= 0,
  );
}

// Stop errors mean nothing is left running.
function stopScan(): Promise<void> {
  return invoke('stop_device_scan').then(
    () => {},
    () => {},
  );
}

async function scan(list: Candidate[]) {
  await stopScan();
  // The scan reports no errors of its own; a refused call leaves the list at zero.
  await invoke('start_device_scan', { deviceNames: list.map((c) => c.name) }).catch(() => {});
}

function resultText(mic: Candidate | null, speaker: Candidate | null): string {
  if (mic && speaker) return 'Both devices detected';
  if (mic) return 'Mic found, but no speaker signal detected';
  if (speaker) return 'Speaker found, but no mic signal detected';
  return 'No signal detected — check your audio and try again';
}

function DeviceRow({ device, best }: { device: Candidate; best: boolean }) {
  return (
    <li className={best ? 'auto-device best' : 'auto-device'}>
      <span className="auto-mark" aria-hidden="true">
        {best ? '✓' : '•'}
      </span>
      <span className="auto-name" title={device.displayName}>
        {device.displayName}
      </span>
      <span className="auto-bar">
        <span className="auto-bar-peak" style={{ width: `${levelToPercent(device.peak)}%` }} />
        <span className="auto-bar-fill" style={{ width: `${levelToPercent(device.rms)}%` }} />
      </span>
    </li>
  );
}

/** Finds the microphone and the system-audio source that carry sound by scanning all candidates at once. */
export default function AutoSetupModal({ devices, onApply, onClose }: AutoSetupModalProps) {
  // Fixed when the dialog opens.
  const [mics, setMics] = useState(() => candidates(devices, false));
  const [speakers, setSpeakers] = useState(() => candidates(devices, true));
  const [phase, setPhase] = useState<Phase>('mic');
  const [mic, setMic] = useState<Candidate | null>(null);
  const [speaker, setSpeaker] = useState<Candidate | null>(null);
  // The round handler lives as long as the dialog and reads the phase of the moment.
  const phaseRef = useRef<Phase>('mic');
  const initialMics = useRef(mics);

  const enter = (next: Phase) => {
    phaseRef.current = next;
    setPhase(next);
  };

  useEffect(() => {
    let open = true;
    let unlisten: UnlistenFn | null = null;
    const onRound = (round: ScanRound) => {
      if (!Array.isArray(round?.devices)) return;
      if (phaseRef.current === 'mic') setMics((list) => applyRound(list, round));
      else if (phaseRef.current === 'speaker') setSpeakers((list) => applyRound(list, round));
    };
    listen<ScanRound>('scan-round', onRound).then(
      (stop) => {
        if (!open) return stop();
        unlisten = stop;
        void scan(initialMics.current);
      },
      () => {},
    );
    // However the dialog goes away, nothing keeps scanning.
    return () => {
      open = false;
      unlisten?.();
      void stopScan();
    };
  }, []);

  const list = phase === 'speaker' ? speakers : mics;
  const top = highestPeak(list);
  const signal = top > SIGNAL_THRESHOLD;

  // Detection uses the levels the user saw when pressing the button.
  const forward = async () => {
    if (phase === 'mic') {
      enter('speaker');
      setMic(detect(mics));
      await scan(speakers);
    } else if (phase === 'speaker') {
      enter('done');
      setSpeaker(detect(speakers));
      await stopScan();
    }
  };

  const retry = async () => {
    enter('mic');
    setMics(reset);
    setSpeakers(reset);
    setMic(null);
    setSpeaker(null);
    await scan(mics);
  };

  const apply = async () => {
    await stopScan();
    onApply(mic?.name ?? null, speaker?.name ?? null);
  };

  const close = () => {
    void stopScan();
    onClose();
  };

  // Keyboard users: focus moves into the dialog when it opens and stays there; Esc closes it
  // as the "✕" does.
  const modalRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    focusables(modalRef.current)[0]?.focus();
  }, []);
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
      return;
    }
    if (event.key !== 'Tab') return;
    const inside = focusables(modalRef.current);
    if (inside.length === 0) return;
    const first = inside[0]!;
    const last = inside[inside.length - 1]!;
    const at = document.activeElement;
    if (event.shiftKey && (at === first || !modalRef.current?.contains(at))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (at === last || !modalRef.current?.contains(at))) {
      event.preventDefault();
      first.focus();
    }
  };

  const micLine = (
    <div className="auto-found">
      🎤 {mic ? `Mic: ${mic.displayName}` : 'No mic detected'}
    </div>
  );

  return (
    <div
      className="auto-backdrop no-drag"
      onClick={(e) => {
        if (e.target === e.currentTarget) close();
      }}
    >
      <div ref={modalRef} className="auto-modal" role="dialog" aria-modal="true" aria-labelledby="auto-title" onKeyDown={onKeyDown}>
        <div className="auto-header">
          <h3 id="auto-title" className="auto-title">
            Auto Setup
          </h3>
          <button type="button" className="auto-close" aria-label="Close" onClick={close}>
            ✕
          </button>
        </div>

        {phase !== 'done' ? (
          <>
            <div className="auto-step">
              <span className="auto-step-icon" aria-hidden="true">
                {phase === 'mic' ? '🎤' : '🔊'}
              </span>
              <div>
                <div className="auto-step-title">
                  {phase === 'mic' ? 'Step 1 — Microphone' : 'Step 2 — System Audio'}
                </div>
                <div className="auto-step-hint">
                  {phase === 'mic' ? 'Speak or make some noise...' : 'Play some audio (YouTube, music, anything)...'}
                </div>
              </div>
            </div>
            {phase === 'speaker' && micLine}
            <ul className="auto-devices no-drag">
              {list.map((device) => (
                <DeviceRow key={device.name} device={device} best={device.peak > SIGNAL_THRESHOLD && device.peak === top} />
              ))}
            </ul>
            <div className={signal ? 'auto-status signal' : 'auto-status'} role="status">
              {signal ? 'Signal detected — confirm when ready' : 'Listening...'}
            </div>
            <div className="auto-actions">
              <button type="button" className="btn-auto-secondary" onClick={close}>
                Cancel
              </button>
              <button type="button" className="btn-auto-primary" onClick={forward}>
                {phase === 'mic' ? (signal ? 'Next →' : 'Skip →') : signal ? 'Confirm' : 'Skip'}
              </button>
            </div>
          </>
        ) : (
          <>
            <div className="auto-summary">
              {micLine}
              <div className="auto-found">🔊 {speaker ? `Speaker: ${speaker.displayName}` : 'No speaker detected'}</div>
            </div>
            <div className={mic || speaker ? 'auto-result found' : 'auto-result none'} role="status">
              {resultText(mic, speaker)}
            </div>
            <div className="auto-actions">
              <button type="button" className="btn-auto-secondary" onClick={retry}>
                Retry
              </button>
              <button type="button" className="btn-auto-primary" disabled={!mic && !speaker} onClick={apply}>
                Apply
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
