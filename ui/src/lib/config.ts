// Build-time settings, compiled into the bundle; never shown to the user.

declare global {
  interface Window {
    /** Injected only by the WebDriver test build, so end-to-end tests can run the services on free ports. */
    __PARLOWICK_TEST_SETTINGS__?: Record<string, unknown>;
  }
}

function setting(name: string, built: string): string {
  const injected = typeof window === 'undefined' ? undefined : window.__PARLOWICK_TEST_SETTINGS__?.[name];
  return typeof injected === 'string' && injected !== '' ? injected : built;
}

/** Service API base URL: scheme and host, no trailing slash. */
export const API_BASE_URL: string = setting('API_BASE_URL', __PARLOWICK_API_BASE_URL__);
/** Coaching server WebSocket endpoint. */
export const WS_URL: string = setting('WS_URL', __PARLOWICK_WS_URL__);
/** Auth service project URL. */
export const AUTH_URL: string = setting('AUTH_URL', __PARLOWICK_AUTH_URL__);
/** Auth service public client key. */
export const AUTH_PUBLIC_KEY: string = setting('AUTH_PUBLIC_KEY', __PARLOWICK_AUTH_PUBLIC_KEY__);
/** Public web site, for links opened in the system browser. */
export const SITE_URL: string = setting('SITE_URL', __PARLOWICK_SITE_URL__);
