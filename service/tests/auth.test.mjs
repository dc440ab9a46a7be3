// The auth flows as the UI drives them, through a real supabase-js client.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { api, authClient, confirmationLink, PUBLIC_KEY, removeDir, startService, tempDir, uniqueEmail } from './support.mjs';

describe('with e-mail confirmation', () => {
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

  test('sign-up, confirmation link, sign-in, get user, refresh, sign-out', async () => {
    const client = authClient(svc.url);
    const email = uniqueEmail('flow');
    const redirect = `${svc.url}/auth/confirmed`;
    const signUp = await client.auth.signUp({ email, password: 'secret1', options: { emailRedirectTo: redirect } });
    assert.equal(signUp.error, null);
    assert.equal(signUp.data.session, null);
    assert.equal(signUp.data.user.email, email);

    const early = await client.auth.signInWithPassword({ email, password: 'secret1' });
    assert.equal(early.error.message, 'Email not confirmed');

    // The link is printed on the console and kept in the data directory.
    const link = linkFor(email);
    assert.ok(link, 'a confirmation link was written');
    assert.ok(svc.output().includes(link));
    const confirm = await fetch(link, { redirect: 'manual' });
    assert.equal(confirm.status, 303);
    assert.equal(confirm.headers.get('location'), redirect);
    const page = await fetch(redirect);
    assert.equal(page.status, 200);
    assert.match(await page.text(), /Your email is confirmed/);
    // A link works once.
    const again = await fetch(link, { redirect: 'manual' });
    assert.match(again.headers.get('location'), /^.*\/auth\/confirmed#error=access_denied/);

    const signIn = await client.auth.signInWithPassword({ email, password: 'secret1' });
    assert.equal(signIn.error, null);
    const first = signIn.data.session;
    assert.equal(first.token_type, 'bearer');
    assert.equal(first.user.email, email);

    const got = await client.auth.getUser();
    assert.equal(got.error, null);
    assert.equal(got.data.user.email, email);
    assert.ok(got.data.user.email_confirmed_at);

    const refreshed = await client.auth.refreshSession();
    assert.equal(refreshed.error, null);
    assert.notEqual(refreshed.data.session.refresh_token, first.refresh_token);
    assert.equal((await api(svc.url, refreshed.data.session.access_token, '/api/sessions')).status, 200);
    // A refresh token is spent by its use.
    const reuse = await authClient(svc.url).auth.refreshSession({ refresh_token: first.refresh_token });
    assert.equal(reuse.error.message, 'Invalid Refresh Token: Already Used');

    const { error: signOutError } = await client.auth.signOut();
    assert.equal(signOutError, null);
    // The session's tokens die with it.
    const after = await api(svc.url, refreshed.data.session.access_token, '/api/sessions');
    assert.equal(after.status, 401);
    const stale = await authClient(svc.url).auth.refreshSession({ refresh_token: refreshed.data.session.refresh_token });
    assert.equal(stale.error.message, 'Invalid Refresh Token: Refresh Token Not Found');
  });

  test('the auth service words the common failures as the hosted one does', async () => {
    const client = authClient(svc.url);
    const email = uniqueEmail('failures');
    assert.equal((await client.auth.signUp({ email, password: 'secret1' })).error, null);
    await fetch(linkFor(email), { redirect: 'manual' });

    const cases = [
      ['wrong password', () => client.auth.signInWithPassword({ email, password: 'wrong-one' }), 'Invalid login credentials'],
      ['unknown user', () => client.auth.signInWithPassword({ email: uniqueEmail('nobody'), password: 'secret1' }),
        'Invalid login credentials'],
      ['duplicate sign-up', () => client.auth.signUp({ email, password: 'another1' }), 'User already registered'],
      ['weak password', () => client.auth.signUp({ email: uniqueEmail('weak'), password: '12345' }),
        'Password should be at least 6 characters.'],
      ['bad address', () => client.auth.signUp({ email: 'not-an-address', password: 'secret1' }),
        'Unable to validate email address: invalid format'],
    ];
    for (const [name, call, message] of cases) {
      const { error } = await call();
      assert.equal(error?.message, message, name);
    }
    // The duplicate did not change the password.
    assert.equal((await client.auth.signInWithPassword({ email, password: 'secret1' })).error, null);
  });

  test('signing up again before confirming sends a new link and takes the new password', async () => {
    const client = authClient(svc.url);
    const email = uniqueEmail('twice');
    await client.auth.signUp({ email, password: 'first-pass' });
    const firstLink = linkFor(email);
    const second = await client.auth.signUp({ email, password: 'second-pass' });
    assert.equal(second.error, null);
    const secondLink = linkFor(email);
    assert.notEqual(secondLink, firstLink);
    assert.match((await fetch(firstLink, { redirect: 'manual' })).headers.get('location'), /#error=/);
    assert.doesNotMatch((await fetch(secondLink, { redirect: 'manual' })).headers.get('location'), /#error=/);
    assert.equal((await client.auth.signInWithPassword({ email, password: 'first-pass' })).error?.message,
      'Invalid login credentials');
    assert.equal((await client.auth.signInWithPassword({ email, password: 'second-pass' })).error, null);
  });

  test('a confirmation link may only lead to our own pages', async () => {
    const client = authClient(svc.url);
    const email = uniqueEmail('redirect');
    await client.auth.signUp({ email, password: 'secret1', options: { emailRedirectTo: 'http://evil.example/x' } });
    const res = await fetch(linkFor(email), { redirect: 'manual' });
    assert.equal(res.headers.get('location'), `${svc.url}/auth/confirmed`);
  });

  test('the apikey header must carry the public key', async () => {
    const body = JSON.stringify({ email: uniqueEmail('key'), password: 'secret1' });
    const post = (headers) => api(svc.url, null, '/auth/v1/token?grant_type=password', {
      method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body,
    });
    assert.deepEqual((await post({})).body, { message: 'No API key found in request' });
    const wrong = await post({ apikey: 'someone-elses-key' });
    assert.equal(wrong.status, 401);
    assert.deepEqual(wrong.body, { message: 'Invalid API key' });
    assert.equal((await post({ apikey: PUBLIC_KEY })).status, 400);
  });
});

test('--auto-confirm signs a new account in at once', async () => {
  const dir = tempDir();
  const svc = await startService({ dataDir: dir, autoConfirm: true });
  try {
    const client = authClient(svc.url);
    const email = uniqueEmail('auto');
    const { data, error } = await client.auth.signUp({ email, password: 'secret1' });
    assert.equal(error, null);
    assert.ok(data.session.access_token);
    assert.equal((await client.auth.getUser()).data.user.email, email);
    assert.equal((await api(svc.url, data.session.access_token, '/api/sessions')).status, 200);
  } finally {
    await svc.stop();
    removeDir(dir);
  }
});
