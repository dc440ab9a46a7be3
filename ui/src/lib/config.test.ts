import { afterEach, expect, it, vi } from 'vitest';

afterEach(() => {
  delete window.__PARLOWICK_TEST_SETTINGS__;
  vi.resetModules();
});

it('uses the built-in settings when nothing is injected', async () => {
  const config = await import('./config');

  expect(config).toMatchObject({
    API_BASE_URL: __PARLOWICK_API_BASE_URL__,
    WS_URL: __PARLOWICK_WS_URL__,
    AUTH_URL: __PARLOWICK_AUTH_URL__,
    AUTH_PUBLIC_KEY: __PARLOWICK_AUTH_PUBLIC_KEY__,
    SITE_URL: __PARLOWICK_SITE_URL__,
  });
});

it('takes the non-empty text settings the test build injects', async () => {
  window.__PARLOWICK_TEST_SETTINGS__ = {
    API_BASE_URL: 'http://127.0.0.1:41234',
    WS_URL: 'ws://127.0.0.1:41234/ws',
    AUTH_URL: '',
    AUTH_PUBLIC_KEY: 42,
  };

  const config = await import('./config');

  expect(config.API_BASE_URL).toBe('http://127.0.0.1:41234');
  expect(config.WS_URL).toBe('ws://127.0.0.1:41234/ws');
  expect(config.AUTH_URL).toBe(__PARLOWICK_AUTH_URL__);
  expect(config.AUTH_PUBLIC_KEY).toBe(__PARLOWICK_AUTH_PUBLIC_KEY__);
  expect(config.SITE_URL).toBe(__PARLOWICK_SITE_URL__);
});
