// The tests' stand-ins for analysis and for slow processing: "--analysis FILE" and
// "--processing-gate FILE".
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { api, makeAudio, removeDir, settled, signedInUser, startService, tempDir, upload } from './support.mjs';

const ANALYSIS = {
  summary: '## Summary\n\n- Clear answers',
  analysis: 'Pause **before** numbers.',
  scores: { overall: 82, clarity: 60, confidence: null },
  transcript: 'You: Hello\nThem: Welcome',
  insights: { strengths: ['Calm pace'], improvements: ['Shorter answers'], patterns: [] },
};

describe('fixed analysis behind a processing gate', () => {
  let svc;
  let dir;
  let user;
  let gate;
  before(async () => {
    dir = tempDir();
    gate = join(dir, 'gate');
    const fixture = join(dir, 'analysis.json');
    writeFileSync(fixture, JSON.stringify(ANALYSIS));
    svc = await startService({
      dataDir: join(dir, 'data'),
      extraArgs: ['--analysis', fixture, '--processing-gate', gate],
    });
    user = await signedInUser(svc.url, 'analysed');
  });
  after(async () => {
    await svc.stop();
    removeDir(dir);
  });

  test('a session waits at the gate, then completes with the analysis and replaces the insights', async () => {
    const res = await upload(svc.url, user.token, makeAudio(dir, 'held', 1), 'duration=1');
    // A one-second recording decodes well within this wait, were it not held.
    await new Promise((r) => setTimeout(r, 1500));
    const held = (await api(svc.url, user.token, `/api/sessions/${res.body.id}`)).body;
    assert.equal(held.status, 'transcribing');
    assert.equal(held.summary, null);

    writeFileSync(gate, '');
    const done = await settled(svc.url, user.token, res.body.id);
    assert.equal(done.status, 'completed');
    assert.equal(done.summary, ANALYSIS.summary);
    assert.equal(done.analysis, ANALYSIS.analysis);
    assert.deepEqual(done.scores, ANALYSIS.scores);
    assert.equal(done.transcript, ANALYSIS.transcript);
    const insights = (await api(svc.url, user.token, '/api/profile/insights')).body;
    assert.deepEqual(insights, ANALYSIS.insights);

    // Another session replaces the insights rather than repeating them.
    const again = await upload(svc.url, user.token, makeAudio(dir, 'again', 1), 'duration=1');
    await settled(svc.url, user.token, again.body.id);
    assert.deepEqual((await api(svc.url, user.token, '/api/profile/insights')).body, ANALYSIS.insights);
  });

  test('a recording that does not decode gets no analysis', async () => {
    writeFileSync(gate, '');
    const res = await upload(svc.url, user.token, Buffer.from('not audio '.repeat(400)), 'duration=3');
    const done = await settled(svc.url, user.token, res.body.id);
    assert.equal(done.status, 'error');
    assert.equal(done.summary, null);
    assert.equal(done.scores, null);
    assert.equal(done.transcript, null);
  });
});

test('a malformed analysis file stops the service with its reason', async () => {
  const dir = tempDir();
  try {
    const fixture = join(dir, 'analysis.json');
    writeFileSync(fixture, JSON.stringify({ scores: { overall: 'high' } }));
    await assert.rejects(
      startService({ dataDir: join(dir, 'data'), extraArgs: ['--analysis', fixture] }),
      /analysis .*analysis\.json: score overall must be a number or null/,
    );
  } finally {
    removeDir(dir);
  }
});
