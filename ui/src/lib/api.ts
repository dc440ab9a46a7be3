// The service API as the screens use it. Paths are appended to API_BASE_URL.
import { accessToken } from './auth';
import { API_BASE_URL } from './config';

export const HEALTH_TIMEOUT_MS = 5000;

export interface Health {
  version?: unknown;
  [field: string]: unknown;
}

/** GET /health: the parsed body on a success status; null on anything else, including no answer within 5 s. */
export async function checkHealth(): Promise<Health | null> {
  const controller = new AbortController();
  // The abort also covers reading the body, so a late answer counts as none.
  const timer = setTimeout(() => controller.abort(), HEALTH_TIMEOUT_MS);
  try {
    const response = await fetch(`${API_BASE_URL}/health`, { signal: controller.signal });
    if (!response.ok) return null;
    const body: unknown = await response.json();
    return body !== null && typeof body === 'object' && !Array.isArray(body) ? (body as Health) : null;
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

// Each screen words its own failures, so the response comes back as it is.
async function authorized(path: string, init: RequestInit = {}): Promise<Response | null> {
  const token = await accessToken();
  if (!token) return null;
  const headers = new Headers(init.headers);
  headers.set('Authorization', `Bearer ${token}`);
  return fetch(`${API_BASE_URL}${path}`, { ...init, headers });
}

/**
 * Authorised GET. Resolves null without making the call when nobody is signed in,
 * rejects on a network error, otherwise resolves the response whatever its status.
 */
export function apiGet(path: string): Promise<Response | null> {
  return authorized(path);
}

/** Authorised PUT of a JSON body; resolves and rejects as `apiGet`. */
export function apiPut(path: string, body: unknown): Promise<Response | null> {
  return authorized(path, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}
