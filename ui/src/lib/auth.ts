// The one auth client of the UI. It is built as the library's createClient builds its `auth`
// part (same endpoint, headers and storage key, so a stored session carries over), without the
// database, storage, realtime and functions clients that createClient would also load and set up
// at start. The session persists in local storage and the token is renewed before it expires.
import { AuthClient } from '@supabase/supabase-js';
import { AUTH_PUBLIC_KEY, AUTH_URL } from './config';

export function authClient(projectUrl: string, publicKey: string) {
  const trimmed = projectUrl.trim();
  const base = new URL(trimmed.endsWith('/') ? trimmed : `${trimmed}/`);
  return new AuthClient({
    url: new URL('auth/v1', base).href,
    headers: { Authorization: `Bearer ${publicKey}`, apikey: publicKey },
    storageKey: `sb-${base.hostname.split('.')[0]}-auth-token`,
    autoRefreshToken: true,
    persistSession: true,
    detectSessionInUrl: true,
    flowType: 'implicit',
  });
}

export const supabase = { auth: authClient(AUTH_URL, AUTH_PUBLIC_KEY) };

/** The current access token, or null when nobody is signed in (or the session cannot be read). */
export async function accessToken(): Promise<string | null> {
  try {
    const { data } = await supabase.auth.getSession();
    return data.session?.access_token ?? null;
  } catch {
    return null;
  }
}
