import { openUrl } from './bridge';

/** Opens a page in the system's browser, never inside the overlay. A refusal leaves nothing to show. */
export function openExternal(url: string): void {
  openUrl(url).catch(() => {});
}
