// The service API as the UI and the core call it: authorisation, isolation between users,
// the résumé and insights, and requests that must be refused without harming stored data.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  api, claimsOf, makeAudio, removeDir, settled, signedInUser, signWith, startService, tempDir, upload,
} from './support.mjs';

describe('service API', () => {
  let svc;
  let dir;
  let alice;
  let bob;
  let aliceSession;
  before(async () => {
    dir = tempDir();
    svc = await startService({ dataDir: dir });
    alice = await signedInUser(svc.url, 'alice');
    bob = await signedInUser(svc.url, 'bob');
    const res = await upload(svc.url, alice.token, makeAudio(dir, 'alice'), 'duration=2');
    assert.equal(res.status, 200);
    aliceSession = res.body.id;
    await settled(svc.url, alice.token, aliceSession);
    await api(svc.url, alice.token, '/api/profile/resume', {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ resume_text: 'Alice CV' }),
    });
  });
  after(async () => {
    await svc.stop();
    removeDir(dir);
  });

  // What must still be there after every refused request.
  async function aliceDataIntact() {
    const list = await api(svc.url, alice.token, '/api/sessions');
    assert.deepEqual(list.body.map((s) => s.id), [aliceSession]);
    assert.equal((await api(svc.url, alice.token, '/api/profile/resume')).body.resume_text, 'Alice CV');
  }

  test('/health answers without a token, with the current version', async () => {
    const { status, body } = await api(svc.url, null, '/health');
    assert.equal(status, 200);
    assert.equal(body.version, '1.1.0');
  });

  test('every API endpoint refuses a missing, tampered, expired or signed-out token', async () => {
    const claims = claimsOf(alice.token);
    const [head, , signature] = alice.token.split('.');
    const forged = `${head}.${Buffer.from(JSON.stringify({ ...claims, sub: bob.id })).toString('base64url')}.${signature}`;
    const expired = signWith(dir, { ...claims, exp: Math.floor(Date.now() / 1000) - 10 });
    const noneAlg = `${Buffer.from('{"alg":"none","typ":"JWT"}').toString('base64url')}.${alice.token.split('.')[1]}.`;
    const otherKey = `${head}.${alice.token.split('.')[1]}.${Buffer.from('x'.repeat(32)).toString('base64url')}`;
    const unknownSession = signWith(dir, { ...claims, session_id: '00000000-0000-4000-8000-000000000000' });
    const endpoints = [
      ['GET', '/api/sessions'],
      ['GET', '/api/sessions?limit=1'],
      ['GET', `/api/sessions/${aliceSession}`],
      ['GET', '/api/profile/resume'],
      ['PUT', '/api/profile/resume'],
      ['GET', '/api/profile/insights'],
      ['POST', '/api/sessions/upload?duration=1'],
    ];
    for (const token of [null, 'not-a-jwt', forged, expired, noneAlg, otherKey, unknownSession]) {
      for (const [method, path] of endpoints) {
        const init = { method, headers: { 'Content-Type': method === 'POST' ? 'audio/ogg' : 'application/json' } };
        if (method !== 'GET') init.body = method === 'PUT' ? '{"resume_text":"hijacked"}' : 'OggS';
        const res = await api(svc.url, token, path, init);
        assert.equal(res.status, 401, `${method} ${path} with ${token?.slice(0, 20)}`);
        assert.equal(typeof res.body.error, 'string');
      }
    }
    // A correctly signed token that has merely expired is not accepted by the auth service either.
    const user = await api(svc.url, expired, '/auth/v1/user', { headers: { apikey: 'parlowick-local-public-key' } });
    assert.equal(user.status, 403);
    await aliceDataIntact();
  });

  test('a user never sees or changes another user\'s sessions or résumé', async () => {
    assert.equal((await api(svc.url, bob.token, `/api/sessions/${aliceSession}`)).status, 404);
    assert.deepEqual((await api(svc.url, bob.token, '/api/sessions')).body, []);
    assert.equal((await api(svc.url, bob.token, '/api/profile/resume')).body.resume_text, null);
    await api(svc.url, bob.token, '/api/profile/resume', {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: '{"resume_text":"Bob CV"}',
    });
    // Bob's upload with Alice's session id as tracking id starts a session of his own.
    const res = await upload(svc.url, bob.token, makeAudio(dir, 'bob', 1), `duration=1&tracking_id=${aliceSession}`);
    assert.notEqual(res.body.id, aliceSession);
    assert.equal((await api(svc.url, alice.token, `/api/sessions/${res.body.id}`)).status, 404);
    assert.equal((await api(svc.url, bob.token, '/api/profile/resume')).body.resume_text, 'Bob CV');
    await aliceDataIntact();
  });

  test('records carry every field the UI reads', async () => {
    const [summary] = (await api(svc.url, alice.token, '/api/sessions?limit=1')).body;
    assert.deepEqual(Object.keys(summary), ['id', 'created_at', 'duration_seconds', 'session_type', 'status']);
    assert.match(summary.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/);
    assert.ok(!Number.isNaN(Date.parse(summary.created_at)));
    const detail = (await api(svc.url, alice.token, `/api/sessions/${aliceSession}`)).body;
    for (const key of ['id', 'created_at', 'duration_seconds', 'status', 'error_message', 'summary', 'scores',
      'analysis', 'transcript']) {
      assert.ok(key in detail, key);
    }
    const insights = await api(svc.url, alice.token, '/api/profile/insights');
    assert.deepEqual(insights.body, { strengths: [], improvements: [], patterns: [] });
  });

  test('the résumé is saved, replaced and cleared with null', async () => {
    const put = (body) => api(svc.url, bob.token, '/api/profile/resume', {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    const text = 'Ünïcode résumé\nline two';
    assert.equal((await put({ resume_text: text })).status, 200);
    assert.equal((await api(svc.url, bob.token, '/api/profile/resume')).body.resume_text, text);
    await put({ resume_text: null });
    assert.equal((await api(svc.url, bob.token, '/api/profile/resume')).body.resume_text, null);
  });

  test('malformed, oversized and unknown requests get a 4xx and change nothing', async () => {
    const json = { 'Content-Type': 'application/json' };
    const cases = [
      ['PUT', '/api/profile/resume', '{"resume_text": "unterminated', 400],
      ['PUT', '/api/profile/resume', '["resume_text"]', 400],
      ['PUT', '/api/profile/resume', '{"resume_text": 42}', 400],
      ['PUT', '/api/profile/resume', JSON.stringify({ resume_text: 'x'.repeat(3 * 1024 * 1024) }), 413],
      ['GET', '/api/sessions?limit=lots', undefined, 400],
      ['GET', '/api/sessions?limit=-1', undefined, 400],
      ['GET', '/api/sessions/does-not-exist', undefined, 404],
      ['GET', '/api/nothing-here', undefined, 404],
      ['DELETE', `/api/sessions/${aliceSession}`, undefined, 405],
      ['GET', '/no/such/page', undefined, 404],
      ['GET', '/api/sessions?limit=%zz', undefined, 400],
    ];
    for (const [method, path, body, expected] of cases) {
      const res = await api(svc.url, alice.token, path, { method, headers: json, body });
      assert.equal(res.status, expected, `${method} ${path}`);
    }
    const uploads = [
      ['duration=abc', 'audio/ogg', 'OggS', 400],
      ['tracking_id=t', 'audio/ogg', 'OggS', 400],
      ['duration=3', 'text/plain', 'OggS', 415],
      ['duration=3', 'audio/ogg', '', 400],
    ];
    for (const [query, type, body, expected] of uploads) {
      assert.equal((await upload(svc.url, alice.token, body, query, type)).status, expected, query);
    }
    const auth = await api(svc.url, null, '/auth/v1/signup', {
      method: 'POST', headers: { ...json, apikey: 'parlowick-local-public-key' }, body: '{"email":',
    });
    assert.equal(auth.status, 400);
    await aliceDataIntact();
  });

  test('a request line of 256 KB and more is read', async () => {
    const context = 'Interview notes: ' + 'é & ?'.repeat(16 * 1024);
    const query = `duration=1&tracking_id=&context=${encodeURIComponent(context)}`;
    assert.ok(query.length > 256 * 1024);
    const res = await upload(svc.url, bob.token, makeAudio(dir, 'long-context', 1), query);
    assert.equal(res.status, 200);
    assert.equal((await settled(svc.url, bob.token, res.body.id)).status, 'completed');
  });

  test('CORS lets the app\'s own origin and loopback pages call, and no one else', async () => {
    const preflight = (origin) => fetch(`${svc.url}/auth/v1/token?grant_type=password`, {
      method: 'OPTIONS',
      headers: {
        Origin: origin,
        'Access-Control-Request-Method': 'POST',
        'Access-Control-Request-Headers': 'apikey, authorization, content-type, x-client-info, x-supabase-api-version',
      },
    });
    for (const origin of ['parlowick://app', 'http://localhost:5173', 'http://127.0.0.1:8470']) {
      const res = await preflight(origin);
      assert.equal(res.status, 204, origin);
      assert.equal(res.headers.get('access-control-allow-origin'), origin);
      assert.match(res.headers.get('access-control-allow-headers'), /apikey/);
      assert.match(res.headers.get('access-control-allow-methods'), /PUT/);
      assert.equal(res.headers.get('access-control-allow-credentials'), null);
    }
    for (const origin of ['https://evil.example', 'http://localhost.evil.example', 'parlowick://app.evil', 'null']) {
      const res = await preflight(origin);
      assert.equal(res.status, 403, origin);
      assert.equal(res.headers.get('access-control-allow-origin'), null);
    }
    const list = await api(svc.url, alice.token, '/api/sessions', { headers: { Origin: 'parlowick://app' } });
    assert.equal(list.headers.get('access-control-allow-origin'), 'parlowick://app');
    const foreign = await api(svc.url, alice.token, '/api/sessions', { headers: { Origin: 'https://evil.example' } });
    assert.equal(foreign.headers.get('access-control-allow-origin'), null);
  });

  test('the web site pages are served', async () => {
    for (const [path, text] of [['/auth/confirmed', 'confirmed'], ['/privacy', 'Privacy'], ['/terms', 'Terms']]) {
      const res = await fetch(svc.url + path);
      assert.equal(res.status, 200, path);
      assert.match(res.headers.get('content-type'), /text\/html/);
      assert.match(await res.text(), new RegExp(text));
    }
  });
});
