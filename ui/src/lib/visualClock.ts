// One clock for what the live screen changes by itself: the level meters, the pulses and the
// timer. Every change on screen costs WebKit, Xwayland and the compositor a frame of the whole
// window, so the clock ticks on one grid (multiples of its period since the epoch) and
// everything that changes on the same tick is drawn in one frame.
import { useMemo, useSyncExternalStore } from 'react';

// The meters' rate: the level events' own.
export const METER_TICK_MS = 100;
// A pulse's opacity, one step after the other (a full pulse every 1.6 s). Steps rather than a
// smooth fade: each step is one frame, and on a dot or a status line they look alike.
export const PULSE_STEP_MS = 400;
const PULSE_STEPS = [1, 0.72, 0.45, 0.72];
const SECOND_MS = 1000;

// Each subscriber with the moments it needs: origin + k * period. The meters and pulses are on
// one grid (origin 0, periods that divide one another); the timer's seconds count from the
// session's start and are taken on the next tick of that grid when there is one, so that the
// timer moves in the same frame as the meters (at most one grid step late).
interface Moments {
  period: number;
  origin: number;
}
const subscribers = new Map<() => void, Moments>();
let timer: ReturnType<typeof setTimeout> | null = null;
let tickTime = 0;

// Nothing ticks while the page is hidden (the window minimized or hidden to the tray): nobody
// sees it, and it would still cost the web process its work.
const pageHidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden';
let watchingVisibility = false;

function onVisibilityChange() {
  if (pageHidden()) schedule();
  else if (subscribers.size > 0) tick();
}

function schedule() {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  if (subscribers.size === 0 || pageHidden()) return;
  const now = Date.now();
  const onGrid = [...subscribers.values()].filter((m) => m.origin === 0).map((m) => m.period);
  const grid = onGrid.length > 0 ? Math.min(...onGrid) : null;
  let next = Infinity;
  for (const { period, origin } of subscribers.values()) {
    const moment = origin + (Math.floor((now - origin) / period) + 1) * period;
    next = Math.min(next, grid === null ? moment : Math.ceil(moment / grid) * grid);
  }
  timer = setTimeout(tick, next - now);
}

function tick() {
  timer = null;
  tickTime = Date.now();
  subscribers.forEach((_, notify) => notify());
  schedule();
}

function subscribeEvery(period: number, origin = 0) {
  return (listener: () => void) => {
    if (!watchingVisibility && typeof document !== 'undefined') {
      document.addEventListener('visibilitychange', onVisibilityChange);
      watchingVisibility = true;
    }
    if (subscribers.size === 0) tickTime = Date.now();
    subscribers.set(listener, { period, origin });
    schedule();
    return () => {
      subscribers.delete(listener);
      schedule();
    };
  };
}

export const subscribeToMeterTick = subscribeEvery(METER_TICK_MS);
const subscribeToPulseTick = subscribeEvery(PULSE_STEP_MS);
const stopped = () => () => {};

/** The time of the latest tick while the clock runs (it stays put between ticks), else now. */
export function visualTime(): number {
  return subscribers.size === 0 ? Date.now() : tickTime;
}

/** Whole seconds since `origin` on the clock; 0 when there is no origin. */
export function useSecondsSince(origin: number | null): number {
  const subscribe = useMemo(() => (origin === null ? stopped : subscribeEvery(SECOND_MS, origin)), [origin]);
  return useSyncExternalStore(subscribe, () =>
    origin === null ? 0 : Math.max(0, Math.floor((visualTime() - origin) / SECOND_MS)),
  );
}

/** The opacity of a pulsing element, or 1 when it does not pulse. All pulses are in step. */
export function usePulse(pulsing = true): number {
  return useSyncExternalStore(pulsing ? subscribeToPulseTick : stopped, () =>
    pulsing ? PULSE_STEPS[Math.floor(visualTime() / PULSE_STEP_MS) % PULSE_STEPS.length] : 1,
  );
}
