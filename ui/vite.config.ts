import { fileURLToPath } from 'node:url';
import { searchForWorkspaceRoot } from 'vite';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// CMake hands these over as environment variables; the defaults point at the
// local service on loopback so a fresh checkout works end to end.
function setting(name: string, fallback: string): string {
  const value = process.env[name];
  return value !== undefined && value !== '' ? value : fallback;
}

const settings = {
  __PARLOWICK_API_BASE_URL__: setting('PARLOWICK_API_BASE_URL', 'http://127.0.0.1:8470'),
  __PARLOWICK_WS_URL__: setting('PARLOWICK_WS_URL', 'ws://127.0.0.1:8470/ws'),
  __PARLOWICK_AUTH_URL__: setting('PARLOWICK_AUTH_URL', 'http://127.0.0.1:8470'),
  __PARLOWICK_AUTH_PUBLIC_KEY__: setting('PARLOWICK_AUTH_PUBLIC_KEY', 'parlowick-local-public-key'),
  __PARLOWICK_SITE_URL__: setting('PARLOWICK_SITE_URL', 'http://127.0.0.1:8470'),
};

export default defineConfig({
  // The core serves the build from the root of its own URI scheme.
  base: '/',
  plugins: [react()],
  define: Object.fromEntries(
    Object.entries(settings).map(([key, value]) => [key, JSON.stringify(value)]),
  ),
  // The bridge's catalogue lives with the core's sources, outside this folder.
  server: {
    fs: {
      allow: [searchForWorkspaceRoot(process.cwd()), fileURLToPath(new URL('../src/bridge_catalogue.json', import.meta.url))],
    },
  },
  build: {
    outDir: setting('PARLOWICK_UI_OUT_DIR', 'dist'),
    // The out dir may sit in the CMake build tree, outside this folder.
    emptyOutDir: true,
    sourcemap: false,
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
