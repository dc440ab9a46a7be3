// Uploads as the core sends them, and their processing with the real ffmpeg.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { api, makeAudio, removeDir, settled, signedInUser, startService, tempDir, upload } from './support.mjs';

describe('uploads', () => {
  let svc;
  let dir;
  let user;
  before(async () => {
    dir = tempDir();
    svc = await startService({ dataDir: join(dir, 'data') });
    user = await signedInUser(svc.url, 'uploader');
  });
  after(async () => {
    await svc.stop();
    removeDir(dir);
  });

  test('an Ogg or WAV recording goes from transcribing to completed', async () => {
    for (const format of ['ogg', 'wav']) {
      const audio = makeAudio(dir, `ok-${format}`, 2, format);
      const res = await upload(svc.url, user.token, audio, 'duration=2&context=Product%20review', `audio/${format}`);
      assert.equal(res.status, 200, format);
      assert.equal(res.body.status, 'transcribing');
      assert.match(res.body.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      const done = await settled(svc.url, user.token, res.body.id);
      assert.equal(done.status, 'completed', format);
      assert.equal(done.error_message, null);
      assert.equal(done.duration_seconds, 2);
      assert.equal(done.session_type, 'coaching');
    }
  });

  test('the context comes in a form beside the recording, or in the query string as stored clients send it', async () => {
    // A megabyte of non-ASCII context: percent-encoded in a query string it would exceed the head limit.
    let context = '';
    while (Buffer.byteLength(context) < 977 * 1024) context += 'Résumé: 日本語 & more = yes? 100% --\r\n';
    const storedContext = (id) =>
      execFileSync('sqlite3', [join(svc.dataDir, 'parlowick.db'), `SELECT hex(context) FROM sessions WHERE id = '${id}'`], { maxBuffer: 16 * 1024 * 1024 })
        .toString().trim();
    const hex = (text) => Buffer.from(text).toString('hex').toUpperCase();

    for (const format of ['ogg', 'wav']) {
      const form = new FormData();
      form.append('context', context);
      form.append('recording', new Blob([makeAudio(dir, `form-${format}`, 2, format)], { type: `audio/${format}` }), `s.${format}`);
      const res = await api(svc.url, user.token, '/api/sessions/upload?duration=2&tracking_id=', { method: 'POST', body: form });
      assert.equal(res.status, 200, format);
      const done = await settled(svc.url, user.token, res.body.id);
      assert.equal(done.status, 'completed', format);
      assert.equal(storedContext(res.body.id), hex(context), format);
    }
    const old = await upload(svc.url, user.token, makeAudio(dir, 'query', 1), `duration=1&context=${encodeURIComponent('Product review é')}`);
    assert.equal(old.status, 200);
    assert.equal(storedContext(old.body.id), hex('Product review é'));

    const forms = [
      ['no recording', [['context', 'x']], 400],
      ['a recording of another type', [['recording', new Blob(['OggS'], { type: 'text/plain' }), 'a.txt']], 415],
      ['an empty recording', [['recording', new Blob([], { type: 'audio/ogg' }), 'a.ogg']], 400],
    ];
    for (const [what, fields, expected] of forms) {
      const form = new FormData();
      for (const field of fields) form.append(...field);
      const res = await api(svc.url, user.token, '/api/sessions/upload?duration=1', { method: 'POST', body: form });
      assert.equal(res.status, expected, what);
    }
    const boundary = 'b0undary';
    const cut = await api(svc.url, user.token, '/api/sessions/upload?duration=1', {
      method: 'POST',
      headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` },
      body: `--${boundary}\r\nContent-Disposition: form-data; name="recording"; filename="a.ogg"\r\nContent-Type: audio/ogg\r\n\r\nOggS`,
    });
    assert.equal(cut.status, 400, 'a form without its closing delimiter');
    assert.deepEqual(readdirSync(join(svc.dataDir, 'recordings')).filter((f) => !/\.(ogg|wav)$/.test(f)), [], 'no form or part left behind');
  });

  test('a recording that does not decode ends in "error" with the reason', async () => {
    const res = await upload(svc.url, user.token, Buffer.from('OggS but not really '.repeat(500)), 'duration=9');
    const done = await settled(svc.url, user.token, res.body.id);
    assert.equal(done.status, 'error');
    assert.match(done.error_message, /^The recording could not be decoded: /);
    assert.ok(!done.error_message.includes(dir), 'no server path in the message');
  });

  test('uploads with one tracking id are joined under one session', async () => {
    const first = await upload(svc.url, user.token, makeAudio(dir, 'part1', 2), 'duration=2&tracking_id=conv-42');
    await settled(svc.url, user.token, first.body.id);
    const second = await upload(svc.url, user.token, makeAudio(dir, 'part2', 3),
      'duration=3&tracking_id=conv-42&context=later');
    assert.equal(second.body.id, first.body.id);
    const joined = await settled(svc.url, user.token, first.body.id);
    assert.equal(joined.status, 'completed');
    assert.equal(joined.duration_seconds, 5);
    const listed = (await api(svc.url, user.token, '/api/sessions')).body.filter((s) => s.id === first.body.id);
    assert.equal(listed.length, 1);
    // An empty tracking id joins nothing.
    const a = await upload(svc.url, user.token, makeAudio(dir, 'lone1', 1), 'duration=1&tracking_id=');
    const b = await upload(svc.url, user.token, makeAudio(dir, 'lone2', 1), 'duration=1&tracking_id=');
    assert.notEqual(a.body.id, b.body.id);
  });

  test('the list is newest first and honours limit', async () => {
    const ids = [];
    for (const n of [1, 2, 3]) {
      ids.push((await upload(svc.url, user.token, makeAudio(dir, `order${n}`, 1), 'duration=1')).body.id);
    }
    const all = (await api(svc.url, user.token, '/api/sessions')).body.map((s) => s.id);
    assert.deepEqual(all.slice(0, 3), ids.reverse());
    const one = (await api(svc.url, user.token, '/api/sessions?limit=1')).body;
    assert.equal(one.length, 1);
    assert.equal(one[0].id, ids[0]);
    assert.deepEqual((await api(svc.url, user.token, '/api/sessions?limit=0')).body, []);
  });

  test('a large upload is written to disk as it arrives, not held in memory', async () => {
    // A service of its own whose processing waits: the peak memory measured is the upload's, not
    // that of the speech recognisers transcribing the other tests' recordings.
    const own = await startService({ dataDir: join(dir, 'large'), extraArgs: ['--processing-gate', join(dir, 'never')] });
    const owner = await signedInUser(own.url, 'large-uploader');
    // Measured from what the service holds before it: its libraries and models are not the upload's.
    const resident = (field) => Number(readFileSync(`/proc/${own.pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+) kB`))[1]) * 1024;
    const before = resident('VmRSS');
    try {
      const total = 128 * 1024 * 1024;
      const chunk = Buffer.alloc(1024 * 1024, 7);
      const wav = Buffer.alloc(44);
      // A WAV header for 16-bit stereo at 16 kHz, followed by silence-like samples.
      wav.write('RIFF', 0); wav.writeUInt32LE(total - 8, 4); wav.write('WAVEfmt ', 8);
      wav.writeUInt32LE(16, 16); wav.writeUInt16LE(1, 20); wav.writeUInt16LE(2, 22);
      wav.writeUInt32LE(16000, 24); wav.writeUInt32LE(64000, 28); wav.writeUInt16LE(4, 32); wav.writeUInt16LE(16, 34);
      wav.write('data', 36); wav.writeUInt32LE(total - 44, 40);
      const status = await new Promise((resolve, reject) => {
        const req = request(`${own.url}/api/sessions/upload?duration=2097`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${owner.token}`, 'Content-Type': 'audio/wav', 'Content-Length': total },
        }, (res) => {
          res.resume();
          res.on('end', () => resolve(res.statusCode));
        });
        req.on('error', reject);
        let sent = 0;
        const pump = () => {
          while (sent < total) {
            const piece = sent === 0 ? Buffer.concat([wav, chunk.subarray(44)]) : chunk;
            sent += piece.length;
            if (!req.write(piece)) return req.once('drain', pump);
          }
          req.end();
        };
        pump();
      });
      assert.equal(status, 200);
      const growth = resident('VmHWM') - before;
      assert.ok(growth < total / 2, `resident memory grew by ${growth} bytes for a ${total}-byte upload`);
      const stored = readdirSync(join(own.dataDir, 'recordings')).filter((f) => f.endsWith('.wav'));
      assert.ok(stored.length >= 1);
    } finally {
      await own.stop();
    }
  });
});

describe('processing progress', () => {
  test('the detail tells how far processing is: waiting, transcribed, then done', async () => {
    const dir = tempDir();
    const gate = join(dir, 'gate');
    const analysisGate = join(dir, 'analysis-gate');
    const own = await startService({
      dataDir: join(dir, 'data'), extraArgs: ['--processing-gate', gate, '--analysis-gate', analysisGate],
    });
    try {
      const owner = await signedInUser(own.url, 'progress');
      const res = await upload(own.url, owner.token, makeAudio(dir, 'progress', 2), 'duration=2');
      assert.equal(res.status, 200);
      const detail = async () => (await api(own.url, owner.token, `/api/sessions/${res.body.id}`)).body;
      const reaches = async (fraction) => {
        for (let i = 0; i < 600; i++) {
          const d = await detail();
          if (d.progress === fraction) return d;
          await new Promise((r) => setTimeout(r, 50));
        }
        assert.fail(`progress never reached ${fraction}: ${JSON.stringify(await detail())}`);
      };
      // Held before it starts: nothing done yet.
      assert.equal((await reaches(0)).status, 'transcribing');
      writeFileSync(gate, '');
      // Checked and transcribed, held before its analysis.
      assert.equal((await reaches(0.9)).status, 'transcribing');
      writeFileSync(analysisGate, '');
      const done = await settled(own.url, owner.token, res.body.id);
      assert.equal(done.status, 'completed');
      assert.equal(done.progress, null);
      assert.deepEqual(done.tips, []);
    } finally {
      await own.stop();
      removeDir(dir);
    }
  });
});

describe('uploads refused on purpose', () => {
  test('--fail-uploads 1 answers the first upload with 500 and stores nothing, then accepts', async () => {
    const dir = tempDir();
    const svc = await startService({ dataDir: join(dir, 'data'), extraArgs: ['--fail-uploads', '1'] });
    try {
      const user = await signedInUser(svc.url, 'refused');
      const audio = makeAudio(dir, 'refused', 2);
      const refused = await upload(svc.url, user.token, audio, 'duration=2&tracking_id=t-500');
      assert.equal(refused.status, 500);
      assert.deepEqual((await api(svc.url, user.token, '/api/sessions')).body, []);
      assert.deepEqual(readdirSync(join(svc.dataDir, 'recordings')), []);

      const accepted = await upload(svc.url, user.token, audio, 'duration=2&tracking_id=t-500');
      assert.equal(accepted.status, 200);
      assert.equal((await settled(svc.url, user.token, accepted.body.id)).duration_seconds, 2);
    } finally {
      await svc.stop();
      removeDir(dir);
    }
  });
});
