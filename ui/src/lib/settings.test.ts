import { afterEach, describe, expect, it, vi } from 'vitest';
import { WS_URL } from './config';
import { loadConfig, saveConfig, SETTINGS_KEY } from './settings';

afterEach(() => {
  localStorage.clear();
});

describe('loadConfig', () => {
  it.each([
    { name: 'nothing stored', stored: null, mic: '', speaker: '', language: 'multi' },
    {
      name: 'a full record',
      stored: '{"micDevice":"alsa_input.usb","speakerDevice":"alsa_output.monitor","language":"de"}',
      mic: 'alsa_input.usb',
      speaker: 'alsa_output.monitor',
      language: 'de',
    },
    { name: 'no language', stored: '{"micDevice":"m","speakerDevice":"s"}', mic: 'm', speaker: 's', language: 'multi' },
    { name: 'a null microphone', stored: '{"micDevice":null,"speakerDevice":"s","language":"fr"}', mic: '', speaker: 's', language: 'fr' },
    { name: 'empty fields', stored: '{"micDevice":"","speakerDevice":"","language":""}', mic: '', speaker: '', language: 'multi' },
    { name: 'mistyped fields', stored: '{"micDevice":3,"speakerDevice":{},"language":["de"]}', mic: '', speaker: '', language: 'multi' },
    { name: 'broken JSON', stored: '{"micDevice":"m",', mic: '', speaker: '', language: 'multi' },
    { name: 'JSON null', stored: 'null', mic: '', speaker: '', language: 'multi' },
    { name: 'a list', stored: '["m","s"]', mic: '', speaker: '', language: 'multi' },
    { name: 'a string', stored: '"m"', mic: '', speaker: '', language: 'multi' },
  ])('reads $name', ({ stored, mic, speaker, language }) => {
    if (stored !== null) localStorage.setItem(SETTINGS_KEY, stored);

    expect(loadConfig()).toEqual({ micDevice: mic, speakerDevice: speaker, serverUrl: WS_URL, language });
  });

  it('takes the server URL from the build, never from storage', () => {
    localStorage.setItem(SETTINGS_KEY, '{"serverUrl":"ws://elsewhere.test/ws","language":"es"}');

    expect(loadConfig()).toMatchObject({ serverUrl: WS_URL, language: 'es' });
  });

  it('uses the defaults when storage cannot be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });

    expect(loadConfig()).toEqual({ micDevice: '', speakerDevice: '', serverUrl: WS_URL, language: 'multi' });
  });
});

describe('saveConfig', () => {
  it('stores exactly the three chosen fields', () => {
    saveConfig({ micDevice: 'm', speakerDevice: 's', serverUrl: 'ws://x/ws', language: 'it' });

    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? '')).toEqual({ micDevice: 'm', speakerDevice: 's', language: 'it' });
  });

  it('ignores a failed write', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });

    expect(() => saveConfig({ micDevice: 'm', speakerDevice: '', serverUrl: '', language: 'multi' })).not.toThrow();
  });
});
