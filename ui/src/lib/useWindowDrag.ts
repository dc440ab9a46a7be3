import { useCallback } from 'react';
import type { MouseEvent } from 'react';
import { appWindow } from './bridge';

// Controls and regions the user scrolls or selects in keep their own mouse behaviour.
const NO_DRAG = 'button, select, input, textarea, .no-drag';

/** Mouse-down handler that moves the frameless window when pressed on empty panel space. */
export function useWindowDrag(): (event: MouseEvent) => void {
  return useCallback((event: MouseEvent) => {
    if (event.button !== 0) return;
    const target = event.target;
    if (target instanceof Element && target.closest(NO_DRAG)) return;
    event.preventDefault();
    appWindow.startDragging().catch(() => {});
  }, []);
}
