// Build-time settings, compiled into the bundle; never shown to the user.

/** Service API base URL: scheme and host, no trailing slash. */
export const API_BASE_URL: string = __PARLOWICK_API_BASE_URL__;
/** Coaching server WebSocket endpoint. */
export const WS_URL: string = __PARLOWICK_WS_URL__;
/** Auth service project URL. */
export const AUTH_URL: string = __PARLOWICK_AUTH_URL__;
/** Auth service public client key. */
export const AUTH_PUBLIC_KEY: string = __PARLOWICK_AUTH_PUBLIC_KEY__;
/** Public web site, for links opened in the system browser. */
export const SITE_URL: string = __PARLOWICK_SITE_URL__;
