// The one auth client of the UI. Only its `auth` part is used; the library's
// defaults persist the session in local storage and renew the token before it expires.
import { createClient } from '@supabase/supabase-js';
import { AUTH_PUBLIC_KEY, AUTH_URL } from './config';

export const supabase = createClient(AUTH_URL, AUTH_PUBLIC_KEY);

/** The current access token, or null when nobody is signed in (or the session cannot be read). */
export async function accessToken(): Promise<string | null> {
  try {
    const { data } = await supabase.auth.getSession();
    return data.session?.access_token ?? null;
  } catch {
    return null;
  }
}
