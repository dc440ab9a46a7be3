import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import AutoSetupModal from './AutoSetupModal';
import type { ScanRound } from './AutoSetupModal';
import { LevelMeter, levelToPercent } from './LevelMeter';
import { errorText, invoke, listen } from './lib/bridge';
import type { UnlistenFn } from './lib/bridge';
import type { CoachConfig } from './lib/settings';
import { DEFAULT_LANGUAGE } from './lib/settings';
import './AudioSetupScreen.css';

/** One PulseAudio source or sink, as `list_audio_devices` returns it. */
export interface AudioDevice {
  name: string;
  display_name: string;
  is_input: boolean;
  is_default: boolean;
  is_monitor: boolean;
}

/** The payload of "audio-level": linear, full scale 1.0. */
export interface AudioLevel {
  rms: number;
  peak: number;
}

type Test = 'none' | 'mic' | 'speaker';

/** The tested level, ten times a second: only the meter that shows it re-renders. */
interface LevelChannel {
  get: () => AudioLevel;
  set: (level: AudioLevel) => void;
  subscribe: (listener: () => void) => () => void;
}

function createLevelChannel(initial: AudioLevel): LevelChannel {
  let current = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => current,
    set: (level) => {
      current = level;
      listeners.forEach((listener) => listener());
    },
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

function TestMeter({ channel }: { channel: LevelChannel }) {
  const level = useSyncExternalStore(channel.subscribe, channel.get);
  return <LevelMeter level={levelToPercent(level.rms)} peak={levelToPercent(level.peak)} />;
}

/** Speech-recognition languages after "multi", in the order the select shows them. */
export const LANGUAGES: readonly (readonly [code: string, label: string])[] = [
  ['ar', 'Arabic'],
  ['be', 'Belarusian'],
  ['bn', 'Bengali'],
  ['bs', 'Bosnian'],
  ['bg', 'Bulgarian'],
  ['ca', 'Catalan'],
  ['zh', 'Chinese (Mandarin)'],
  ['zh-HK', 'Chinese (Cantonese)'],
  ['hr', 'Croatian'],
  ['cs', 'Czech'],
  ['da', 'Danish'],
  ['nl', 'Dutch'],
  ['en', 'English'],
  ['et', 'Estonian'],
  ['fi', 'Finnish'],
  ['nl-BE', 'Flemish'],
  ['fr', 'French'],
  ['de', 'German'],
  ['el', 'Greek'],
  ['gu', 'Gujarati'],
  ['he', 'Hebrew'],
  ['hi', 'Hindi'],
  ['hu', 'Hungarian'],
  ['id', 'Indonesian'],
  ['it', 'Italian'],
  ['ja', 'Japanese'],
  ['kn', 'Kannada'],
  ['ko', 'Korean'],
  ['lv', 'Latvian'],
  ['lt', 'Lithuanian'],
  ['mk', 'Macedonian'],
  ['ms', 'Malay'],
  ['mr', 'Marathi'],
  ['no', 'Norwegian'],
  ['fa', 'Persian'],
  ['pl', 'Polish'],
  ['pt', 'Portuguese'],
  ['ro', 'Romanian'],
  ['ru', 'Russian'],
  ['sr', 'Serbian'],
  ['sk', 'Slovak'],
  ['sl', 'Slovenian'],
  ['es', 'Spanish'],
  ['sv', 'Swedish'],
  ['tl', 'Tagalog'],
  ['ta', 'Tamil'],
  ['te', 'Telugu'],
  ['th', 'Thai'],
  ['tr', 'Turkish'],
  ['uk', 'Ukrainian'],
  ['ur', 'Urdu'],
  ['vi', 'Vietnamese'],
];

export const microphones = (devices: AudioDevice[]) => devices.filter((d) => d.is_input && !d.is_monitor);
export const monitorSources = (devices: AudioDevice[]) => devices.filter((d) => d.is_input && d.is_monitor);

/** The first default device, else the first one; empty when there is none. */
export function defaultChoice(devices: AudioDevice[]): string {
  return (devices.find((d) => d.is_default) ?? devices[0])?.name ?? '';
}

const SILENT: AudioLevel = { rms: 0, peak: 0 };

// Stop errors mean nothing is left running.
const quietly = (command: 'stop_capture' | 'stop_device_scan') => invoke(command).catch(() => {});

export interface AudioSetupScreenProps {
  config: CoachConfig;
  onReady: (config: CoachConfig) => void;
}

interface DeviceFieldProps {
  label: string;
  empty: string;
  devices: AudioDevice[];
  value: string;
  onChange: (name: string) => void;
  testing: boolean;
  testDisabled: boolean;
  locked: boolean;
  level: LevelChannel;
  onTest: () => void;
}

function DeviceField({ label, empty, devices, value, onChange, testing, testDisabled, locked, level, onTest }: DeviceFieldProps) {
  const id = `settings-${label.toLowerCase().replace(/\W+/g, '-')}`;
  return (
    <div className="settings-field">
      <label className="settings-label" htmlFor={id}>
        {label}
      </label>
      <select id={id} className="settings-select" value={value} disabled={locked} onChange={(e) => onChange(e.target.value)}>
        {devices.length === 0 ? (
          <option value="">{empty}</option>
        ) : (
          devices.map((d) => (
            <option key={d.name} value={d.name}>
              {d.display_name}
              {d.is_default ? ' (default)' : ''}
            </option>
          ))
        )}
      </select>
      <div className="settings-test-row">
        <button
          type="button"
          className={testing ? 'btn-test stop' : 'btn-test'}
          disabled={testDisabled}
          onClick={onTest}
        >
          {testing ? 'Stop' : 'Test'}
        </button>
        {testing && <TestMeter channel={level} />}
      </div>
    </div>
  );
}

/** The Settings tab: microphone, system audio and language, each device testable. */
export default function AudioSetupScreen({ config, onReady }: AudioSetupScreenProps) {
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [micDevice, setMicDevice] = useState(config.micDevice);
  const [speakerDevice, setSpeakerDevice] = useState(config.speakerDevice);
  const [language, setLanguage] = useState(config.language || DEFAULT_LANGUAGE);
  const [test, setTest] = useState<Test>('none');
  const [level] = useState(() => createLevelChannel(SILENT));
  const setLevel = level.set;
  const [error, setError] = useState('');
  const [autoOpen, setAutoOpen] = useState(false);

  // What leaving the screen must undo, and whether the screen is still there.
  const testRef = useRef<Test>('none');
  const unlistenRef = useRef<UnlistenFn | null>(null);
  const mounted = useRef(false);

  const mics = microphones(devices);
  const monitors = monitorSources(devices);

  const loadDevices = async (): Promise<AudioDevice[]> => {
    try {
      const list = await invoke('list_audio_devices');
      const listed: AudioDevice[] = Array.isArray(list) ? list : [];
      if (!mounted.current) return listed;
      setDevices(listed);
      // A choice already made (or stored) is kept even when its device is gone.
      setMicDevice((chosen) => chosen || defaultChoice(microphones(listed)));
      setSpeakerDevice((chosen) => chosen || defaultChoice(monitorSources(listed)));
      return listed;
    } catch (e) {
      if (mounted.current) setError(errorText(e));
      return [];
    }
  };

  useEffect(() => {
    mounted.current = true;
    void loadDevices();
    return () => {
      mounted.current = false;
      quietly('stop_capture');
      if (testRef.current === 'speaker') quietly('stop_device_scan');
      testRef.current = 'none';
      unlistenRef.current?.();
      unlistenRef.current = null;
    };
    // Once per visit of the tab.
  }, []);

  const setRunning = (next: Test) => {
    testRef.current = next;
    setTest(next);
  };

  const stopTest = async () => {
    const running = testRef.current;
    if (running === 'none') return;
    setRunning('none');
    unlistenRef.current?.();
    unlistenRef.current = null;
    setLevel(SILENT);
    await quietly(running === 'speaker' ? 'stop_device_scan' : 'stop_capture');
  };

  const startTest = async (kind: 'mic' | 'speaker') => {
    await stopTest();
    setError('');
    let unlisten: UnlistenFn;
    try {
      unlisten =
        kind === 'mic'
          ? await listen<AudioLevel>('audio-level', (l) => setLevel({ rms: l.rms, peak: l.peak }))
          : await listen<ScanRound>('scan-round', (round) => {
              const first = round?.devices?.[0];
              if (first) setLevel({ rms: first.rms, peak: first.rms });
            });
    } catch (e) {
      setError(errorText(e));
      return;
    }
    if (!mounted.current) return unlisten();
    unlistenRef.current = unlisten;
    setRunning(kind);
    try {
      if (kind === 'mic') await invoke('start_capture', { micDevice: micDevice || null, speakerDevice: null });
      else await invoke('start_device_scan', { deviceNames: [speakerDevice] });
    } catch (e) {
      if (unlistenRef.current === unlisten) {
        unlisten();
        unlistenRef.current = null;
        setRunning('none');
        setLevel(SILENT);
      }
      if (mounted.current) setError(errorText(e));
    }
  };

  const toggle = (kind: 'mic' | 'speaker') => () => {
    void (test === kind ? stopTest() : startTest(kind));
  };

  const openAutoSetup = async () => {
    if (devices.length === 0) await loadDevices();
    if (mounted.current) setAutoOpen(true);
  };

  // However the dialog closes, the keyboard's place is back on the button that opened it.
  const autoButton = useRef<HTMLButtonElement>(null);
  const closeAutoSetup = () => {
    setAutoOpen(false);
    autoButton.current?.focus();
  };

  const running = test !== 'none';

  return (
    <section className="settings-screen">
      <div className="settings-devices">
        <div className="settings-group-header">
          <h2 className="settings-group-title">Audio Setup</h2>
          <button ref={autoButton} type="button" className="btn-auto" disabled={running} onClick={openAutoSetup}>
            Auto detect
          </button>
        </div>
        <DeviceField
          label="Microphone"
          empty="No microphones found"
          devices={mics}
          value={micDevice}
          onChange={setMicDevice}
          testing={test === 'mic'}
          testDisabled={!micDevice || test === 'speaker'}
          locked={running}
          level={level}
          onTest={toggle('mic')}
        />
        <DeviceField
          label="System audio"
          empty="No monitor sources found"
          devices={monitors}
          value={speakerDevice}
          onChange={setSpeakerDevice}
          testing={test === 'speaker'}
          testDisabled={!speakerDevice || test === 'mic'}
          locked={running}
          level={level}
          onTest={toggle('speaker')}
        />
        <p className="settings-hint">
          System audio is a monitor source: it carries what this computer plays, so the other side of the call can be
          heard.
        </p>
      </div>

      <div className="settings-side">
        <div className="settings-field">
          <label className="settings-label" htmlFor="settings-language">
            Language
          </label>
          <select
            id="settings-language"
            className="settings-select"
            value={language}
            disabled={running}
            onChange={(e) => setLanguage(e.target.value)}
          >
            <optgroup label="Auto-detect">
              <option value="multi">Auto-detect (10 languages)</option>
            </optgroup>
            <optgroup label="All languages">
              {LANGUAGES.map(([code, label]) => (
                <option key={code} value={code}>
                  {label}
                </option>
              ))}
            </optgroup>
          </select>
        </div>

        {error && (
          <div className="settings-error no-drag" role="alert">
            {error}
          </div>
        )}

        <div className="settings-foot">
          <button
            type="button"
            className="btn-start"
            disabled={!micDevice || running}
            onClick={() => onReady({ micDevice, speakerDevice, serverUrl: config.serverUrl, language })}
          >
            Start Coaching →
          </button>
          <button
            type="button"
            className="btn-logs"
            onClick={() => {
              invoke('open_log_dir').catch((e: unknown) => setError(errorText(e)));
            }}
          >
            Logs
          </button>
        </div>
      </div>

      {autoOpen && (
        <AutoSetupModal
          devices={devices}
          onApply={(mic, speaker) => {
            if (mic) setMicDevice(mic);
            if (speaker) setSpeakerDevice(speaker);
            closeAutoSetup();
          }}
          onClose={closeAutoSetup}
        />
      )}
    </section>
  );
}
