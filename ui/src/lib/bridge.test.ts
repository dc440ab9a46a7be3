import { afterEach, beforeEach, describe, expect, expectTypeOf, it, vi } from 'vitest';
import { appWindow, getName, getVersion, invoke, invokeWithCode, listen, openUrl } from './bridge';
import type { CommandName, EventName } from './bridge';

// Stands in for what the core injects: events are routed by id, as the core's dispatcher does.
function fakeCore() {
  const handlers = new Map<number, { event: string; handler: (payload: unknown) => void }>();
  let nextId = 1;
  return {
    invoke: vi.fn<(cmd: string, args: object) => Promise<unknown>>(),
    op: vi.fn<(name: string, args: object) => Promise<unknown>>(),
    listen: vi.fn((event: string, handler: (payload: unknown) => void) => {
      const id = nextId++;
      handlers.set(id, { event, handler });
      return id;
    }),
    unlisten: vi.fn((_event: string, id: number) => {
      handlers.delete(id);
    }),
    emit(event: string, payload: unknown) {
      for (const entry of handlers.values()) if (entry.event === event) entry.handler(payload);
    },
  };
}

let core: ReturnType<typeof fakeCore>;

beforeEach(() => {
  core = fakeCore();
  window.__PARLOWICK__ = core;
});

afterEach(() => {
  delete window.__PARLOWICK__;
});

describe('invoke', () => {
  it.each([
    { name: 'given args', args: { micDevice: 'usb-mic', speakerDevice: null }, sent: { micDevice: 'usb-mic', speakerDevice: null } },
    { name: 'no args', args: undefined, sent: {} },
  ])('sends the command with $name and resolves its result', async ({ args, sent }) => {
    core.invoke.mockResolvedValue({ devices: ['a', 'b'] });

    await expect(invoke('start_capture', args)).resolves.toEqual({ devices: ['a', 'b'] });
    expect(core.invoke).toHaveBeenCalledWith('start_capture', sent);
  });

  it('resolves null when the command returns nothing', async () => {
    core.invoke.mockResolvedValue(undefined);

    await expect(invoke('stop_capture')).resolves.toBeNull();
  });

  it('rejects with the exact error text from the core', async () => {
    core.invoke.mockRejectedValue('Microphone "usb-mic" is busy');

    await expect(invoke('start_capture')).rejects.toBe('Microphone "usb-mic" is busy');
  });

  it.each([
    { name: 'an Error', thrown: new Error('socket closed'), text: 'socket closed' },
    { name: 'an object with a message', thrown: { message: 'bad token' }, text: 'bad token' },
    { name: 'a plain object', thrown: { code: 7 }, text: '{"code":7}' },
    { name: 'a number', thrown: 404, text: '404' },
    { name: 'null', thrown: null, text: 'Unknown error' },
  ])('turns a rejection with $name into text', async ({ thrown, text }) => {
    core.invoke.mockRejectedValue(thrown);

    await expect(invoke('stop_capture')).rejects.toBe(text);
  });

  it('turns a synchronous throw from the core into a rejection', async () => {
    core.invoke.mockImplementation(() => {
      throw new TypeError('postMessage failed');
    });

    await expect(invoke('stop_capture')).rejects.toBe('postMessage failed');
  });
});

describe('invokeWithCode', () => {
  const UPLOAD = { wavPath: '/tmp/session-1.wav', apiUrl: 'http://127.0.0.1:8470', token: 'jwt', duration: 3 };

  it.each([
    {
      name: 'a failure with a code of the catalogue',
      thrown: { message: 'upload failed 503 Service Unavailable: ', code: 'upload_rejected' },
      failure: { text: 'upload failed 503 Service Unavailable: ', code: 'upload_rejected' },
    },
    { name: 'a code the catalogue does not list', thrown: { message: 'upload lost', code: 'upload_lost' }, failure: { text: 'upload lost', code: null } },
    { name: 'a plain text', thrown: 'Recording file not found', failure: { text: 'Recording file not found', code: null } },
  ])('rejects $name with its text and code, where invoke rejects with the text', async ({ thrown, failure }) => {
    core.invoke.mockRejectedValue(thrown);

    await expect(invokeWithCode('upload_session', UPLOAD)).rejects.toEqual(failure);
    await expect(invoke('upload_session', UPLOAD)).rejects.toBe(failure.text);
  });

  it('resolves like invoke', async () => {
    core.invoke.mockResolvedValue('session-7');

    await expect(invokeWithCode('upload_session', UPLOAD)).resolves.toBe('session-7');
    expect(core.invoke).toHaveBeenCalledWith('upload_session', UPLOAD);
  });
});

describe('the catalogue', () => {
  // Checked by the type check, not at run time: the function is never called.
  it('admits only its command names, argument keys and event names', () => {
    expectTypeOf<CommandName>().toEqualTypeOf<
      | 'read_file_bytes'
      | 'open_log_dir'
      | 'list_audio_devices'
      | 'start_capture'
      | 'stop_capture'
      | 'start_device_scan'
      | 'stop_device_scan'
      | 'scan_audio_devices'
      | 'start_coaching'
      | 'stop_coaching'
      | 'upload_session'
      | 'list_unsent_recordings'
      | 'discard_recording'
    >();
    expectTypeOf<'suggestion-delta' | 'upload-status' | 'tray-available'>().toExtend<EventName>();
    const misuses = () => {
      // @ts-expect-error: no such command
      void invoke('start_coachng', { serverUrl: 'ws://x' });
      // @ts-expect-error: no such key of start_capture
      void invoke('start_capture', { micDevic: 'usb-mic' });
      // @ts-expect-error: upload_session's required keys are missing
      void invoke('upload_session', { wavPath: '/tmp/a.wav' });
      // @ts-expect-error: stop_capture takes no arguments
      void invoke('stop_capture', { micDevice: 'usb-mic' });
      // @ts-expect-error: no such event
      void listen('suggestion_delta', () => {});
    };
    expectTypeOf(misuses).toBeFunction();
  });
});

describe('listen', () => {
  it('delivers payloads of its own event until unlistened', async () => {
    const logs: unknown[] = [];
    const states: unknown[] = [];
    const stopLogs = await listen<string>('debug-log', (p) => logs.push(p));
    await listen<unknown>('scan-round', (p) => states.push(p));

    core.emit('debug-log', 'first');
    core.emit('scan-round', { running: true });
    stopLogs();
    core.emit('debug-log', 'after unlisten');
    core.emit('scan-round', { running: false });

    expect(logs).toEqual(['first']);
    expect(states).toEqual([{ running: true }, { running: false }]);
  });

  it('unlistening twice tells the core once and does not throw', async () => {
    const stop = await listen('debug-log', () => {});

    stop();
    expect(() => stop()).not.toThrow();

    expect(core.unlisten).toHaveBeenCalledTimes(1);
    expect(core.unlisten).toHaveBeenCalledWith('debug-log', core.listen.mock.results[0]?.value);
  });
});

describe('shell operations', () => {
  it.each([
    { name: 'setSize', run: () => appWindow.setSize(880, 620), op: 'window.set_size', args: { width: 880, height: 620 }, reply: null, result: undefined },
    { name: 'hide', run: () => appWindow.hide(), op: 'window.hide', args: {}, reply: null, result: undefined },
    { name: 'startDragging', run: () => appWindow.startDragging(), op: 'window.start_drag', args: {}, reply: null, result: undefined },
    { name: 'innerSize', run: () => appWindow.innerSize(), op: 'window.inner_size', args: {}, reply: { width: 400, height: 400 }, result: { width: 400, height: 400 } },
    { name: 'isVisible', run: () => appWindow.isVisible(), op: 'window.is_visible', args: {}, reply: false, result: false },
    { name: 'getVersion', run: () => getVersion(), op: 'app.version', args: {}, reply: '0.3.1', result: '0.3.1' },
    { name: 'openUrl', run: () => openUrl('https://example.test/help'), op: 'opener.open_url', args: { url: 'https://example.test/help' }, reply: null, result: undefined },
  ])('$name sends $op', async ({ run, op, args, reply, result }) => {
    core.op.mockResolvedValue(reply);

    await expect(run()).resolves.toEqual(result);
    expect(core.op).toHaveBeenCalledWith(op, args);
    expect(core.invoke).not.toHaveBeenCalled();
  });

  it('rejects with the error text of a refused operation', async () => {
    core.op.mockRejectedValue('operation not permitted: window.set_size');

    await expect(appWindow.setSize(1, 1)).rejects.toBe('operation not permitted: window.set_size');
  });
});

describe('without the core', () => {
  beforeEach(() => {
    delete window.__PARLOWICK__;
  });

  it.each([
    { name: 'invoke', run: () => invoke('list_audio_devices') },
    { name: 'appWindow.setSize', run: () => appWindow.setSize(400, 400) },
    { name: 'getName', run: () => getName() },
    { name: 'openUrl', run: () => openUrl('https://example.test') },
  ])('$name rejects with the unavailable text', async ({ run }) => {
    await expect(run()).rejects.toBe('Parlowick core is not available');
  });

  it('invokeWithCode rejects with the unavailable text and no code', async () => {
    await expect(invokeWithCode('stop_capture')).rejects.toEqual({ text: 'Parlowick core is not available', code: null });
  });

  it('listen resolves to a harmless unlisten', async () => {
    const stop = await listen('debug-log', () => {});

    expect(() => {
      stop();
      stop();
    }).not.toThrow();
  });
});
