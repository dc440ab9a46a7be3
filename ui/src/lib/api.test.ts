import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiGet, apiPut, checkHealth } from './api';
import { accessToken } from './auth';
import { API_BASE_URL } from './config';

vi.mock('./auth', () => ({ accessToken: vi.fn() }));

const fetchMock = vi.fn<typeof fetch>();

beforeEach(() => {
  vi.stubGlobal('fetch', fetchMock);
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  fetchMock.mockReset();
});

function json(body: unknown, status = 200): Response {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
}

describe('checkHealth', () => {
  it('returns the body of a successful answer, unauthorised', async () => {
    fetchMock.mockResolvedValue(json({ status: 'ok', version: '1.2.0' }));

    await expect(checkHealth()).resolves.toEqual({ status: 'ok', version: '1.2.0' });
    const [url, init] = fetchMock.mock.calls[0]!;
    expect(url).toBe(`${API_BASE_URL}/health`);
    expect(new Headers(init?.headers).has('Authorization')).toBe(false);
    expect(init?.signal).toBeInstanceOf(AbortSignal);
  });

  it.each([
    { name: 'a server error', answer: () => Promise.resolve(json({ version: '1.2.0' }, 503)) },
    { name: 'a not-found', answer: () => Promise.resolve(json('missing', 404)) },
    { name: 'an unreadable body', answer: () => Promise.resolve(json('<html>')) },
    { name: 'a body that is not an object', answer: () => Promise.resolve(json('["1.2.0"]')) },
    { name: 'a network error', answer: () => Promise.reject(new TypeError('Load failed')) },
  ])('counts $name as no answer', async ({ answer }) => {
    fetchMock.mockImplementation(answer);

    await expect(checkHealth()).resolves.toBeNull();
  });

  it('gives up after 5 seconds even if the answer comes later', async () => {
    vi.useFakeTimers();
    // Behaves like fetch: the abort signal rejects a request still under way.
    fetchMock.mockImplementation(
      (_url, init) =>
        new Promise((resolve, reject) => {
          setTimeout(() => resolve(json({ version: '9.9.9' })), 5_100);
          init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        }),
    );

    const result = checkHealth();
    await vi.advanceTimersByTimeAsync(4_999);
    expect(fetchMock.mock.calls[0]![1]?.signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(200);

    await expect(result).resolves.toBeNull();
  });
});

describe('authorised calls', () => {
  it('make no call without a token', async () => {
    vi.mocked(accessToken).mockResolvedValue(null);

    await expect(apiGet('/api/sessions')).resolves.toBeNull();
    await expect(apiPut('/api/profile/resume', { resume_text: 'x' })).resolves.toBeNull();
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('GET sends the bearer token and hands back any status', async () => {
    vi.mocked(accessToken).mockResolvedValue('jwt-1');
    fetchMock.mockResolvedValue(json({ error: 'nope' }, 500));

    const response = await apiGet('/api/sessions/a1?x=1');

    expect(response?.status).toBe(500);
    const [url, init] = fetchMock.mock.calls[0]!;
    expect(url).toBe(`${API_BASE_URL}/api/sessions/a1?x=1`);
    expect(init?.method ?? 'GET').toBe('GET');
    expect(new Headers(init?.headers).get('Authorization')).toBe('Bearer jwt-1');
  });

  it('PUT sends the bearer token and a JSON body', async () => {
    vi.mocked(accessToken).mockResolvedValue('jwt-2');
    fetchMock.mockResolvedValue(new Response(null, { status: 204 }));

    await apiPut('/api/profile/resume', { resume_text: null });

    const [url, init] = fetchMock.mock.calls[0]!;
    const headers = new Headers(init?.headers);
    expect(url).toBe(`${API_BASE_URL}/api/profile/resume`);
    expect(init?.method).toBe('PUT');
    expect(headers.get('Authorization')).toBe('Bearer jwt-2');
    expect(headers.get('Content-Type')).toBe('application/json');
    expect(init?.body).toBe('{"resume_text":null}');
  });

  it('reject with the network error', async () => {
    vi.mocked(accessToken).mockResolvedValue('jwt-3');
    fetchMock.mockRejectedValue(new TypeError('Could not connect to the server.'));

    await expect(apiGet('/api/profile/insights')).rejects.toThrow('Could not connect to the server.');
  });
});
