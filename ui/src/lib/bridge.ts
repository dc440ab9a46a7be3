// The only module that knows how the page talks to the core. Screens import
// these helpers, and their tests mock this module.
import { isErrorCode } from './catalogue';
import type { ArgsParam, CommandName, ErrorCode, EventName, Replies } from './catalogue';

export type { CommandName, ErrorCode, EventName } from './catalogue';

/**
 * What the core injects as `window.__PARLOWICK__` before any page script runs. A failed call
 * rejects with its error text, or with `{ message, code }` when the failure has a stable code.
 */
export interface CoreBridge {
  invoke(cmd: string, args: object): Promise<unknown>;
  op(name: string, args: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): number;
  unlisten(event: string, id: number): void;
}

declare global {
  interface Window {
    __PARLOWICK__?: CoreBridge;
  }
}

export type UnlistenFn = () => void;

export interface Size {
  width: number;
  height: number;
}

export interface Position {
  x: number;
  y: number;
}

export const CORE_UNAVAILABLE = 'Parlowick core is not available';

// Looked up on every call rather than at import, so a plain browser or a test
// without the core can still load the module.
function core(): CoreBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__PARLOWICK__;
}

/** Screens show rejections as they are, so every failure becomes one text. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error === null || error === undefined) return 'Unknown error';
  if (typeof error === 'object') {
    const message = (error as { message?: unknown }).message;
    if (typeof message === 'string') return message;
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

/** A failed command: the text that screens show and, where the core gives one, its stable code. */
export interface CommandFailure {
  text: string;
  code: ErrorCode | null;
}

function failureOf(error: unknown): CommandFailure {
  const code = typeof error === 'object' && error !== null ? (error as { code?: unknown }).code : undefined;
  return { text: errorText(error), code: isErrorCode(code) ? code : null };
}

async function call(
  send: (bridge: CoreBridge) => Promise<unknown>,
  failure: (error: unknown) => unknown = errorText,
): Promise<unknown> {
  const bridge = core();
  if (!bridge) throw failure(CORE_UNAVAILABLE);
  try {
    return (await send(bridge)) ?? null;
  } catch (error) {
    throw failure(error);
  }
}

function argsOf(args: readonly unknown[]): object {
  return (args[0] as object | undefined) ?? {};
}

function op<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return call((bridge) => bridge.op(name, args)) as Promise<T>;
}

async function opVoid(name: string, args?: Record<string, unknown>): Promise<void> {
  await op<unknown>(name, args);
}

/** Calls a core command. Resolves with its JSON result (null for none), rejects with its error text. */
export function invoke<C extends CommandName>(cmd: C, ...args: ArgsParam<C>): Promise<Replies[C]> {
  return call((bridge) => bridge.invoke(cmd, argsOf(args))) as Promise<Replies[C]>;
}

/** As invoke, but rejects with a CommandFailure, for callers that tell failures apart by code. */
export function invokeWithCode<C extends CommandName>(cmd: C, ...args: ArgsParam<C>): Promise<Replies[C]> {
  return call((bridge) => bridge.invoke(cmd, argsOf(args)), failureOf) as Promise<Replies[C]>;
}

/** Subscribes to a core event. Without the core the subscription is a no-op. */
export async function listen<T>(event: EventName, handler: (payload: T) => void): Promise<UnlistenFn> {
  const bridge = core();
  if (!bridge) return () => {};
  let id: number;
  try {
    id = bridge.listen(event, handler as (payload: unknown) => void);
  } catch (error) {
    throw errorText(error);
  }
  let active = true;
  // Idempotent: effect cleanups may run more than once.
  return () => {
    if (!active) return;
    active = false;
    bridge.unlisten(event, id);
  };
}

/** The window this page lives in. Sizes are logical pixels. */
export const appWindow = {
  hide: (): Promise<void> => opVoid('window.hide'),
  show: (): Promise<void> => opVoid('window.show'),
  minimize: (): Promise<void> => opVoid('window.minimize'),
  setFocus: (): Promise<void> => opVoid('window.set_focus'),
  setSize: (width: number, height: number): Promise<void> =>
    opVoid('window.set_size', { width, height }),
  startDragging: (): Promise<void> => opVoid('window.start_drag'),
  innerSize: (): Promise<Size> => op<Size>('window.inner_size'),
  outerPosition: (): Promise<Position> => op<Position>('window.outer_position'),
  isVisible: (): Promise<boolean> => op<boolean>('window.is_visible'),
  scaleFactor: (): Promise<number> => op<number>('window.scale_factor'),
  title: (): Promise<string> => op<string>('window.title'),
  /** False where the desktop ignores keep-above, skip-taskbar and placement (Wayland without X11). */
  keepsAbove: (): Promise<boolean> => op<boolean>('window.keeps_above'),
};

/** Whether a tray host shows the app's icon now; "tray-available" tells of changes. */
export function trayAvailable(): Promise<boolean> {
  return op<boolean>('app.tray_available');
}

export const TRAY_AVAILABLE_EVENT: EventName = 'tray-available';

export function getVersion(): Promise<string> {
  return op<string>('app.version');
}

export function getName(): Promise<string> {
  return op<string>('app.name');
}

export function getIdentifier(): Promise<string> {
  return op<string>('app.identifier');
}

/** Opens a URL in the system browser. */
export function openUrl(url: string): Promise<void> {
  return opVoid('opener.open_url', { url });
}
