// Starting, stopping and restarting the service: clear start-up errors, the voice-activity model
// it found or why it has none, and a stop or a crash in the middle of an upload that loses nothing
// already stored.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { request } from 'node:http';
import { createServer } from 'node:net';
import { existsSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  api, authClient, makeAudio, removeDir, SERVICE, settled, startService, tempDir, uniqueEmail, upload,
} from './support.mjs';

function runToExit(args) {
  return new Promise((resolve) => {
    const child = spawn(SERVICE, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.on('exit', (code) => resolve({ code, stderr }));
  });
}

test('a taken port and an unusable data directory are reported clearly', async () => {
  const dir = tempDir();
  const blocker = createServer();
  await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
  const { port } = blocker.address();
  try {
    const taken = await runToExit(['--port', String(port), '--data-dir', join(dir, 'data')]);
    assert.equal(taken.code, 1);
    assert.equal(taken.stderr.trim(), `parlowick-service: cannot listen on 127.0.0.1:${port}: Address already in use`);

    const bad = await runToExit(['--port', '0', '--data-dir', '/dev/null/parlowick']);
    assert.equal(bad.code, 1);
    assert.equal(bad.stderr.trim(),
      'parlowick-service: cannot create data directory /dev/null/parlowick: Not a directory (os error 20)');

    const unknown = await runToExit(['--colour']);
    assert.equal(unknown.code, 2);
    assert.match(unknown.stderr, /unknown option: --colour/);

    const model = await runToExit(['--model', 'whisper-base']);
    assert.equal(model.code, 2);
    assert.match(model.stderr, /invalid model name \(organisation\/name\): whisper-base/);

    // A voice's name is a piper voice's, each of a list; a path is no name.
    for (const voices of ['john', 'en_US-john-medium,../../etc-x-high', 'en_US-john-medium,']) {
      const voice = await runToExit(['--voice', voices]);
      assert.equal(voice.code, 2, voices);
      assert.match(voice.stderr, /not a piper voice's name \(language_REGION-name-quality, as en_US-john-medium\): /);
    }
    for (const option of ['--model', '--sentence-model', '--multilingual-sentence-model']) {
      const model = await runToExit([option, 'whisper-base']);
      assert.equal(model.code, 2, option);
      assert.match(model.stderr, /invalid model name \(organisation\/name\): whisper-base/, option);
    }
    const folder = await runToExit(['--sentence-model-dir', '']);
    assert.equal(folder.code, 2);
    assert.match(folder.stderr, /the sentence model folder must not be empty/);
  } finally {
    blocker.close();
    removeDir(dir);
  }
});

// The build's model by default; a file that is not the model leaves the service cutting
// utterances by loudness, which its console says with the reason, and serving.
test('the console names the voice-activity model, or why there is none, and the service serves', async () => {
  const dir = tempDir();
  const notModel = join(dir, 'not-a-model.safetensors');
  writeFileSync(notModel, 'not a model');
  try {
    const cases = [
      [[], /utterances are cut by the voice-activity model \S*\/silero_vad_16k\.safetensors\n/],
      [['--vad-model', join(dir, 'missing.safetensors')],
        /the voice-activity model \S*\/missing\.safetensors: cannot be opened: utterances are cut by loudness/],
      [['--vad-model', notModel],
        /the voice-activity model \S*\/not-a-model\.safetensors: its header runs past the end of the file: utterances are cut by loudness/],
    ];
    for (const [extraArgs, line] of cases) {
      const svc = await startService({ dataDir: join(dir, 'data'), extraArgs });
      try {
        assert.match(svc.output(), line);
        assert.equal((await api(svc.url, null, '/health')).status, 200);
      } finally {
        await svc.stop();
      }
    }
  } finally {
    removeDir(dir);
  }
});

// A stop (SIGTERM) or a crash (SIGKILL) in the middle of an upload, while an earlier upload
// still waits for its processing.
for (const signal of ['SIGTERM', 'SIGKILL']) {
  test(`${signal} during an upload loses nothing already stored`, async () => {
    const dir = tempDir();
    const dataDir = join(dir, 'data');
    const gate = join(dir, 'gate');
    writeFileSync(gate, '');
    let svc = await startService({ dataDir, extraArgs: ['--processing-gate', gate] });
    try {
      const client = authClient(svc.url);
      const email = uniqueEmail('durable');
      const { data } = await client.auth.signUp({ email, password: 'secret1' });
      const token = data.session.access_token;
      const stored = await upload(svc.url, token, makeAudio(dir, 'kept', 2), 'duration=2&tracking_id=kept-1');
      await settled(svc.url, token, stored.body.id);
      await api(svc.url, token, '/api/profile/resume', {
        method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: '{"resume_text":"kept"}',
      });
      // Stored, but its processing held until after the restart.
      rmSync(gate);
      const held = await upload(svc.url, token, makeAudio(dir, 'held', 1), 'duration=1');
      assert.equal(held.status, 200);

      // Half of a 4 MB upload, then the signal.
      const recordings = join(dataDir, 'recordings');
      const cut = new Promise((resolve) => {
        const req = request(`${svc.url}/api/sessions/upload?duration=60`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'audio/ogg', 'Content-Length': 4 << 20 },
        }, (res) => resolve(`answered ${res.statusCode}`));
        req.on('error', (e) => resolve(e.code));
        req.write(Buffer.alloc(2 << 20, 1));
      });
      const partial = () => readdirSync(recordings).filter((f) => f.endsWith('.part'));
      for (let i = 0; i < 200 && !(partial().length && statSync(join(recordings, partial()[0])).size > 0); i++) {
        await new Promise((r) => setTimeout(r, 25));
      }
      assert.equal(partial().length, 1, 'the upload is being written');
      if (signal === 'SIGTERM') {
        assert.deepEqual(await svc.stop(), { code: 0, signal: null });
        assert.deepEqual(partial(), [], 'the cut-off upload was removed at once');
      } else {
        process.kill(svc.pid, 'SIGKILL');
        assert.deepEqual(await svc.exited, { code: null, signal: 'SIGKILL' });
      }
      assert.notEqual(await cut, 'answered 200');

      writeFileSync(gate, '');
      svc = await startService({ dataDir, extraArgs: ['--processing-gate', gate] });
      assert.deepEqual(partial(), [], 'no piece of the cut-off upload is left');
      // The signing key, the account and its sessions survive the restart; the held one is processed now.
      const list = await api(svc.url, token, '/api/sessions');
      assert.equal(list.status, 200);
      assert.deepEqual(list.body.map((s) => s.id).sort(), [stored.body.id, held.body.id].sort());
      assert.equal((await settled(svc.url, token, held.body.id)).status, 'completed');
      assert.equal((await settled(svc.url, token, stored.body.id)).status, 'completed');
      assert.equal((await api(svc.url, token, '/api/profile/resume')).body.resume_text, 'kept');
      assert.equal((await authClient(svc.url).auth.signInWithPassword({ email, password: 'secret1' })).error, null);
      assert.equal(readdirSync(recordings).length, 2);
      assert.ok(existsSync(join(dataDir, 'jwt-secret')));
    } finally {
      await svc.stop();
      removeDir(dir);
    }
  });
}
