// The user's device and language choices, kept in the webview's local storage.
import { WS_URL } from './config';

export interface CoachConfig {
  micDevice: string;
  speakerDevice: string;
  /** Always the build-time WS_URL; never stored. */
  serverUrl: string;
  language: string;
}

export const SETTINGS_KEY = 'parlowick-devices';
export const DEFAULT_LANGUAGE = 'multi';

// A missing, null, empty or mistyped field takes its default.
function text(value: unknown, fallback: string): string {
  return typeof value === 'string' && value !== '' ? value : fallback;
}

function readStored(): Record<string, unknown> {
  try {
    const raw = localStorage.getItem(SETTINGS_KEY);
    if (raw === null) return {};
    const parsed: unknown = JSON.parse(raw);
    return parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed)
      ? (parsed as Record<string, unknown>)
      : {};
  } catch {
    return {};
  }
}

export function loadConfig(): CoachConfig {
  const stored = readStored();
  return {
    micDevice: text(stored.micDevice, ''),
    speakerDevice: text(stored.speakerDevice, ''),
    serverUrl: WS_URL,
    language: text(stored.language, DEFAULT_LANGUAGE),
  };
}

/** Best effort: a storage failure leaves the choice in memory only. */
export function saveConfig(config: CoachConfig): void {
  const { micDevice, speakerDevice, language } = config;
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ micDevice, speakerDevice, language }));
  } catch {
    // ignored
  }
}
