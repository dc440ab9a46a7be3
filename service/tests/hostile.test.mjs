// The service under hostile input: another signed-in user going after someone's data, and
// requests that are malformed or too large. Each case leaves the first user's data as it was.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  api, authClient, claimsOf, confirmationLink, makeAudio, openSocket, PUBLIC_KEY, removeDir, settled, signedInUser, signWith,
  startService, tempDir, uniqueEmail, upload,
} from './support.mjs';

// Every completed session gets these insights, so that each user has some to lose.
const ANALYSIS = { summary: 'Fixed', insights: { strengths: ['Calm pace'], improvements: [], patterns: [] } };

// Sends `bytes` as they are on a connection of its own; the status of the answer, or 0 for none.
function rawStatus(url, bytes) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve) => {
    let answer = '';
    const socket = connect({ host: hostname, port: Number(port) }, () => {
      socket.write(bytes);
      socket.end();
    });
    socket.on('data', (d) => (answer += d.toString('latin1')));
    // A reset after the answer has arrived is the server refusing the rest: the answer counts.
    const done = () => resolve(Number(answer.match(/^HTTP\/1\.1 (\d{3})/)?.[1] ?? 0));
    socket.on('close', done);
    socket.on('error', () => {});
  });
}

// JSON arrays nested `depth` deep around `inner`.
const nested = (depth, inner = '') => `${'['.repeat(depth)}${inner}${']'.repeat(depth)}`;
const nestedObjects = (depth) => `${'{"a":'.repeat(depth)}1${'}'.repeat(depth)}`;

// A PCM WAV of `bytes` bytes of 8-bit mono audio whose header claims `rate` samples a second.
function wav({ rate, bytes }) {
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + bytes, 4);
  head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);  // PCM
  head.writeUInt16LE(1, 22);  // mono
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate, 28);  // bytes a second
  head.writeUInt16LE(1, 32);
  head.writeUInt16LE(8, 34);
  head.write('data', 36);
  head.writeUInt32LE(bytes, 40);
  const data = Buffer.alloc(bytes);
  for (let i = 0; i < bytes; i++) data[i] = 128 + Math.round(60 * Math.sin(i / 3));
  return Buffer.concat([head, data]);
}

function chunked(head, body) {
  const piece = 64 * 1024;
  const parts = [Buffer.from(`${head}Transfer-Encoding: chunked\r\n\r\n`)];
  for (let at = 0; at < body.length; at += piece) {
    const chunk = body.subarray(at, at + piece);
    parts.push(Buffer.from(`${chunk.length.toString(16)}\r\n`), chunk, Buffer.from('\r\n'));
  }
  parts.push(Buffer.from('0\r\n\r\n'));
  return Buffer.concat(parts);
}

describe('under hostile input', () => {
  let svc;
  let dir;
  let alice;
  let bob;
  let aliceSession;
  let snapshot;
  before(async () => {
    dir = tempDir();
    const fixture = join(dir, 'analysis.json');
    writeFileSync(fixture, JSON.stringify(ANALYSIS));
    svc = await startService({ dataDir: join(dir, 'data'), extraArgs: ['--analysis', fixture] });
    alice = await signedInUser(svc.url, 'alice');
    bob = await signedInUser(svc.url, 'bob');
    const res = await upload(svc.url, alice.token, makeAudio(dir, 'alice', 2), 'duration=2&tracking_id=alice-conv');
    aliceSession = res.body.id;
    await settled(svc.url, alice.token, aliceSession);
    await api(svc.url, alice.token, '/api/profile/resume', {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: '{"resume_text":"Alice CV"}',
    });
    snapshot = await aliceData();
    assert.deepEqual(snapshot.insights.strengths, ['Calm pace']);
  });
  after(async () => {
    await svc.stop();
    removeDir(dir);
  });

  // Everything of Alice's that the API shows.
  async function aliceData() {
    const list = await api(svc.url, alice.token, '/api/sessions');
    assert.equal(list.status, 200);
    const details = [];
    for (const { id } of list.body) details.push((await api(svc.url, alice.token, `/api/sessions/${id}`)).body);
    return {
      details,
      resume: (await api(svc.url, alice.token, '/api/profile/resume')).body,
      insights: (await api(svc.url, alice.token, '/api/profile/insights')).body,
    };
  }

  test('another user reaches none of a user\'s sessions, résumé, insights or sign-in', async () => {
    const json = { 'Content-Type': 'application/json' };
    const mine = claimsOf(bob.token);
    const hers = claimsOf(alice.token);
    const cases = [
      ['reads her session', async () => {
        assert.equal((await api(svc.url, bob.token, `/api/sessions/${aliceSession}`)).status, 404);
      }],
      ['lists sessions', async () => {
        assert.ok(!(await api(svc.url, bob.token, '/api/sessions')).body.some((s) => s.id === aliceSession));
      }],
      ['reads insights', async () => {
        assert.deepEqual((await api(svc.url, bob.token, '/api/profile/insights')).body,
          { strengths: [], improvements: [], patterns: [] });
      }],
      ['writes a résumé', async () => {
        await api(svc.url, bob.token, '/api/profile/resume', { method: 'PUT', headers: json, body: '{"resume_text":"Bob"}' });
        assert.equal((await api(svc.url, bob.token, '/api/profile/resume')).body.resume_text, 'Bob');
      }],
      ['uploads under her tracking id, and gets insights of his own', async () => {
        const res = await upload(svc.url, bob.token, makeAudio(dir, 'bob', 1), 'duration=1&tracking_id=alice-conv');
        assert.equal(res.status, 200);
        assert.notEqual(res.body.id, aliceSession);
        assert.equal((await settled(svc.url, bob.token, res.body.id)).duration_seconds, 1);
        assert.deepEqual((await api(svc.url, bob.token, '/api/profile/insights')).body.strengths, ['Calm pace']);
      }],
      ['deletes or rewrites her session', async () => {
        for (const method of ['DELETE', 'PUT', 'POST', 'PATCH']) {
          const res = await api(svc.url, bob.token, `/api/sessions/${aliceSession}`, { method, headers: json, body: '{}' });
          assert.equal(res.status, 405, method);
        }
      }],
      ['signs a token for her with his sign-in session', async () => {
        const token = signWith(svc.dataDir, { ...mine, sub: alice.id });
        assert.equal((await api(svc.url, token, '/api/sessions')).status, 401);
      }],
      ['signs a token for himself with her sign-in session', async () => {
        const token = signWith(svc.dataDir, { ...mine, session_id: hers.session_id });
        assert.equal((await api(svc.url, token, '/api/sessions')).status, 401);
      }],
      ['signs out everywhere', async () => {
        const res = await api(svc.url, bob.token, '/auth/v1/logout?scope=global', {
          method: 'POST', headers: { apikey: PUBLIC_KEY },
        });
        assert.equal(res.status, 204);
        assert.equal((await api(svc.url, bob.token, '/api/sessions')).status, 401);
      }],
    ];
    for (const [what, attempt] of cases) {
      await attempt();
      assert.deepEqual(await aliceData(), snapshot, `after Bob ${what}`);
    }
  });

  test('malformed and oversized requests are refused and the service goes on', async () => {
    const auth = `Authorization: Bearer ${alice.token}\r\n`;
    const host = `Host: ${new URL(svc.url).host}\r\n`;
    const big = Buffer.from(JSON.stringify({ resume_text: 'x'.repeat(3 * 1024 * 1024) }));
    const cases = [
      ['a request line that is no HTTP', Buffer.from('HELLO THERE\r\n\r\n'), 400],
      ['a request head over 1 MB', Buffer.from(`GET /health HTTP/1.1\r\n${host}X-Pad: ${'a'.repeat(1100 * 1024)}\r\n\r\n`), 431],
      ['a JSON body over 2 MB without a declared length',
        chunked(`PUT /api/profile/resume HTTP/1.1\r\n${host}${auth}Content-Type: application/json\r\n`, big), 413],
      ['an auth body over 2 MB without a declared length',
        chunked(`POST /auth/v1/signup HTTP/1.1\r\n${host}apikey: ${PUBLIC_KEY}\r\nContent-Type: application/json\r\n`, big), 413],
      ['an upload declaring more than 1 GB',
        Buffer.from(`POST /api/sessions/upload?duration=1 HTTP/1.1\r\n${host}${auth}Content-Type: audio/ogg\r\n`
          + `Content-Length: ${1024 ** 3 + 1}\r\n\r\nOggS`), 413],
      ['a body shorter than declared', Buffer.from(`PUT /api/profile/resume HTTP/1.1\r\n${host}${auth}`
        + 'Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{"resume_text":"cut"'), 0],
      ['an upload cut off before its declared end',
        Buffer.from(`POST /api/sessions/upload?duration=1 HTTP/1.1\r\n${host}${auth}Content-Type: audio/ogg\r\n`
          + 'Content-Length: 100000\r\n\r\nOggS'), 0],
      ['JSON nested half a million deep', Buffer.from(`PUT /api/profile/resume HTTP/1.1\r\n${host}${auth}`
        + `Content-Type: application/json\r\nContent-Length: 500000\r\n\r\n${'['.repeat(500000)}`), 400],
      ['JSON with invalid UTF-8', Buffer.concat([Buffer.from(`PUT /api/profile/resume HTTP/1.1\r\n${host}${auth}`
        + 'Content-Type: application/json\r\nContent-Length: 20\r\n\r\n{"resume_text":"'), Buffer.from([0xc3, 0x28]),
      Buffer.from('"}')]), 400],
    ];
    for (const [what, bytes, status] of cases) {
      assert.equal(await rawStatus(svc.url, bytes), status, what);
      assert.equal((await api(svc.url, null, '/health')).status, 200, `alive after ${what}`);
    }
    assert.deepEqual(readdirSync(join(svc.dataDir, 'recordings')).filter((f) => f.endsWith('.part')), []);
    assert.deepEqual(await aliceData(), snapshot);
  });

  test('a résumé with control characters and a NUL comes back exactly', async () => {
    const text = 'line\u0000after NUL\u0007\u001b[31m\r\n\u2028end';
    const put = await api(svc.url, alice.token, '/api/profile/resume', {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ resume_text: text }),
    });
    assert.equal(put.status, 200);
    assert.equal((await api(svc.url, alice.token, '/api/profile/resume')).body.resume_text, text);
    await api(svc.url, alice.token, '/api/profile/resume', {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: '{"resume_text":"Alice CV"}',
    });
  });

  // A coaching connection of `token`'s account, its start message sent: the socket and the first answer.
  async function coaching(token, start = '{"type":"start"}', headers = {}) {
    const ws = await openSocket(svc.url, `/ws?token=${encodeURIComponent(token)}&mode=coaching&language=de`, headers);
    assert.equal(ws.status, 101);
    ws.send(start);
    return { ws, first: await ws.textMessage() };
  }

  test('JSON nested 200,000 deep in a sign-up or a start message is refused and the service goes on', async () => {
    const deep = 200000;
    const signUp = (data) => api(svc.url, null, '/auth/v1/signup', {
      method: 'POST',
      headers: { apikey: PUBLIC_KEY, 'Content-Type': 'application/json' },
      body: `{"email":"${uniqueEmail('deep')}","password":"correct horse","data":${data}}`,
    });
    for (const [what, data] of [['arrays', `{"list":${nested(deep)}}`], ['objects', nestedObjects(deep)]]) {
      const res = await signUp(data);
      assert.equal(res.status, 400, `sign-up data of nested ${what}`);
      assert.equal(res.body.code, 'bad_json');
      assert.equal((await api(svc.url, null, '/health')).status, 200, `alive after sign-up data of nested ${what}`);
    }
    // Nesting as deep as user data ever goes is kept as it came.
    const modest = await signUp(nestedObjects(20));
    assert.equal(modest.status, 200);
    assert.equal(JSON.stringify(modest.body.user.user_metadata), nestedObjects(20));

    const starts = [
      ['"type"', `{"type":${nested(deep)}}`],
      ['"include_resume"', `{"type":"start","include_resume":${nested(deep)}}`],
      ['"context"', `{"type":"start","context":${nested(deep)}}`],
    ];
    for (const [what, start] of starts) {
      const { ws, first } = await coaching(alice.token, start);
      assert.deepEqual(first, { type: 'error', message: 'The first message must be the start message' }, what);
      await ws.closed;
      assert.equal(ws.closeCode, 1008, what);
      assert.equal((await api(svc.url, null, '/health')).status, 200, `alive after a start message with ${what} nested`);
    }
    assert.deepEqual(await aliceData(), snapshot);
  });

  test('a recording that holds more audio than its declared length or its size allows is refused, not worked on', {
    timeout: 120000,
  }, async () => {
    const cases = [
      // 100 KB claiming 100,000 s (1 Hz): more than declared, and more than 100 KB of any real recording holds.
      ['a 1 Hz WAV declared as 1 s', wav({ rate: 1, bytes: 100000 }), 'duration=1'],
      ['a 1 Hz WAV declared as long as its header claims', wav({ rate: 1, bytes: 100000 }), 'duration=100000'],
      ['200 s of 8 kHz audio declared as 2 s', wav({ rate: 8000, bytes: 1600000 }), 'duration=2'],
    ];
    for (const [what, body, query] of cases) {
      const res = await upload(svc.url, alice.token, body, query, 'audio/wav');
      assert.equal(res.status, 200, what);
      const done = await settled(svc.url, alice.token, res.body.id);
      assert.equal(done.status, 'error', what);
      assert.match(done.error_message, /^The recording holds more audio than its declared length or its size allows/, what);
    }
    // The next upload is processed as ever.
    const next = await upload(svc.url, alice.token, makeAudio(dir, 'after-long', 1), 'duration=1');
    assert.equal((await settled(svc.url, alice.token, next.body.id)).status, 'completed');
  });

  test('/ws refuses the pages of other sites, and takes the app and clients that send no Origin', async () => {
    const cases = [
      ['a page of another site', { Origin: 'https://evil.example' }, 403],
      ['a sandboxed page', { Origin: 'null' }, 403],
      ['a site that only starts like loopback', { Origin: 'http://127.0.0.1.evil.example' }, 403],
      ["the app's own pages", { Origin: 'parlowick://app' }, 101],
      ["a client that sends no Origin, as the app's core does", {}, 101],
    ];
    for (const [what, headers, status] of cases) {
      const ws = await openSocket(svc.url, `/ws?token=${encodeURIComponent(alice.token)}&mode=coaching&language=de`,
        headers);
      assert.equal(ws.status, status, what);
      if (status === 101) await ws.close();
      await ws.closed;
    }
  });

  test('an account holds at most four coaching connections at once, and the fifth is told so', async () => {
    const carol = await signedInUser(svc.url, 'carol');
    const dave = await signedInUser(svc.url, 'dave');
    const held = [];
    for (let i = 0; i < 4; i++) {
      const { ws, first } = await coaching(carol.token);
      assert.equal(first?.type, 'ready', JSON.stringify(first));
      held.push(ws);
    }
    const fifth = await coaching(carol.token);
    assert.deepEqual(fifth.first, {
      type: 'error', message: 'This account already has 4 coaching connections open, the most it may have at once',
    });
    await fifth.ws.closed;
    assert.equal(fifth.ws.closeCode, 1008);
    // Another account is not held up by hers.
    const other = await coaching(dave.token);
    assert.equal(other.first?.type, 'ready');
    await other.ws.close();
    // Once one of hers has ended, she may open another.
    await held.pop().close();
    // The server notices the end a moment after the client does.
    let again;
    for (let attempt = 0; attempt < 250; attempt++) {
      again = await coaching(carol.token);
      if (again.first?.type !== 'error') break;
      await again.ws.closed;
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.equal(again.first?.type, 'ready');
    for (const ws of [...held, again.ws]) await ws.close();
  });
});

describe('sign-up of an address not yet confirmed', () => {
  let svc;
  let dir;
  before(async () => {
    dir = tempDir();
    svc = await startService({ dataDir: dir, autoConfirm: false });
  });
  after(async () => {
    await svc.stop();
    removeDir(dir);
  });

  const linkFor = (email) => confirmationLink(dir, email);
  const landing = async (link) => (await fetch(link, { redirect: 'manual' })).headers.get('location');

  test("someone who signs up another's address first keeps no hold on it", async () => {
    const email = uniqueEmail('victim');
    const attacker = authClient(svc.url);
    const owner = authClient(svc.url);
    const first = await attacker.auth.signUp({ email, password: 'attacker-pass', options: { data: { name: 'Mallory' } } });
    assert.equal(first.error, null);
    const attackerLink = linkFor(email);
    const second = await owner.auth.signUp({ email, password: 'owner-pass', options: { data: { name: 'Olivia' } } });
    assert.equal(second.error, null);
    const ownerLink = linkFor(email);
    assert.notEqual(ownerLink, attackerLink);

    // Only the newest link confirms, and the newest sign-up's password and data are the account's.
    assert.match(await landing(attackerLink), /#error=access_denied/);
    assert.doesNotMatch(await landing(ownerLink), /#error=/);
    const signedIn = await owner.auth.signInWithPassword({ email, password: 'owner-pass' });
    assert.equal(signedIn.error, null);
    assert.deepEqual(signedIn.data.user.user_metadata, { name: 'Olivia' });
    assert.equal((await attacker.auth.signInWithPassword({ email, password: 'attacker-pass' })).error?.message,
      'Invalid login credentials');
    // Once confirmed, a sign-up changes nothing.
    const late = await attacker.auth.signUp({ email, password: 'attacker-pass' });
    assert.equal(late.error?.message, 'User already registered');
    assert.equal((await owner.auth.signInWithPassword({ email, password: 'owner-pass' })).error, null);
  });
});
