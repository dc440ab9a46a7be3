// Replaced at build time by the `define` entries in vite.config.ts.
declare const __PARLOWICK_API_BASE_URL__: string;
declare const __PARLOWICK_WS_URL__: string;
declare const __PARLOWICK_AUTH_URL__: string;
declare const __PARLOWICK_AUTH_PUBLIC_KEY__: string;
declare const __PARLOWICK_SITE_URL__: string;
