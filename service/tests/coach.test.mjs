// The offline coach behind uploads: a recording of real speech (the LibriVox clips of Debian's
// pocketsphinx-testdata) is transcribed channel by channel, analysed and scored, and the
// insights follow the sessions.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { api, removeDir, settled, signedInUser, startService, tempDir, upload } from './support.mjs';

const CLIPS = '/usr/share/pocketsphinx/test/data/librivox';
const clip = (n) => join(CLIPS, `sense_and_sensibility_01_austen_64kb-${n}.wav`);

// Microphone (left) speaks one clip; the other side (right) another, after it.
function conversation(dir, name, mine, theirs) {
  const file = join(dir, `${name}.ogg`);
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', clip(mine), '-i', clip(theirs), '-filter_complex',
    '[0]apad[mine];[1]adelay=7000,apad[late];[mine][late]join=inputs=2:channel_layout=stereo[out]', '-map', '[out]', '-t', '15',
    '-c:a', 'libopus', '-b:a', '32k', file]);
  return readFileSync(file);
}

describe('offline analysis of uploads', () => {
  let svc;
  let dir;
  let user;
  before(async () => {
    dir = tempDir();
    svc = await startService({ dataDir: join(dir, 'data') });
    user = await signedInUser(svc.url, 'analysed');
  });
  after(async () => {
    await svc.stop();
    removeDir(dir);
  });

  test('a recording of speech gets its transcript, summary, scores and feedback; insights follow', async () => {
    const first = await upload(svc.url, user.token, conversation(dir, 'first', '0880', '0930'),
      'duration=12&context=A%20young%20man%20and%20his%20power');
    assert.equal(first.status, 200);
    const done = await settled(svc.url, user.token, first.body.id, 120000);
    assert.equal(done.status, 'completed', done.error_message);
    const lines = done.transcript.split('\n');
    assert.match(lines[0], /^You: /);
    assert.match(lines.at(-1), /^Them: /);
    assert.match(done.transcript, /young man/);
    assert.match(done.transcript, /have been made/);
    assert.match(done.summary, /^\*\*Live conversation\*\*: 2 turns/);
    for (const name of ['overall', 'clarity', 'confidence', 'relevance', 'structure']) {
      assert.equal(typeof done.scores[name], 'number', name);
      assert.ok(done.scores[name] >= 0 && done.scores[name] <= 100, `${name} ${done.scores[name]}`);
    }
    // Three seconds of speech are too few to time a pace.
    assert.match(done.analysis, /### Clarity: \d+\n- Pace: not measured/);
    assert.match(done.analysis, /- You did \d+% of the talking/);
    assert.match(done.analysis, /You used \d+% of the key terms of your context/);

    let insights = (await api(svc.url, user.token, '/api/profile/insights')).body;
    assert.ok(insights.patterns.some((p) => p.endsWith('over your last session')), JSON.stringify(insights));

    const second = await upload(svc.url, user.token, conversation(dir, 'second', '0890', '0920'), 'duration=14');
    assert.equal((await settled(svc.url, user.token, second.body.id, 120000)).status, 'completed');
    insights = (await api(svc.url, user.token, '/api/profile/insights')).body;
    assert.ok(insights.patterns.some((p) => p.endsWith('over your last 2 sessions')), JSON.stringify(insights));
    assert.ok(insights.patterns.some((p) => p.startsWith('Your overall score ')), JSON.stringify(insights));
  });
});
