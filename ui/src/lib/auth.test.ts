import { createClient } from '@supabase/supabase-js';
import { expect, it, vi } from 'vitest';
import { authClient } from './auth';

// Each case builds two clients on one storage key on purpose; the library warns about that.
vi.spyOn(console, 'warn').mockImplementation(() => {});

// What the auth client is built from; a stored session is found again only under the same key.
function settingsOf(client: object) {
  const { url, headers, storageKey, flowType, autoRefreshToken, persistSession, detectSessionInUrl } = client as Record<
    string,
    unknown
  >;
  const { Authorization, apikey } = headers as Record<string, string>;
  return { url, Authorization, apikey, storageKey, flowType, autoRefreshToken, persistSession, detectSessionInUrl };
}

it.each(['http://127.0.0.1:54321', 'https://project-ref.example.com/', ' https://other.example.com '])(
  'the auth client for %j is the one the library would build',
  (projectUrl) => {
    const ours = authClient(projectUrl, 'public-key');
    const libraries = createClient(projectUrl, 'public-key').auth;

    expect(settingsOf(ours)).toEqual(settingsOf(libraries));
    ours.stopAutoRefresh();
    libraries.stopAutoRefresh();
  },
);
