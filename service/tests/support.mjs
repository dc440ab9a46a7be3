// Starts the real service on a free loopback port with a private data directory, and stops it
// by the pid it was given.
import { spawn, execFileSync } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createClient } from '@supabase/supabase-js';

export const SERVICE = process.env.PARLOWICK_SERVICE;
if (!SERVICE) throw new Error('PARLOWICK_SERVICE must name the parlowick-service executable');
export const PUBLIC_KEY = 'parlowick-local-public-key';

export function tempDir() {
  return mkdtempSync(join(tmpdir(), 'parlowick-service-test-'));
}

// Runs the service until it prints where it listens. `dataDir` is kept across restarts.
export async function startService({ dataDir, autoConfirm = true, extraArgs = [] } = {}) {
  // The smallest speech model, kept in the build tree between runs (the test's environment says where).
  const model = 'openai/whisper-tiny';
  const args = ['--port', '0', '--data-dir', dataDir, '--model', model, '--recording-model', model, ...extraArgs];
  if (autoConfirm) args.push('--auto-confirm');
  const child = spawn(SERVICE, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const url = await new Promise((resolve, reject) => {
    const timer = setInterval(() => {
      const m = output.match(/listening on (http:\/\/\S+) \(/);
      if (m) {
        clearInterval(timer);
        resolve(m[1]);
      }
    }, 20);
    exited.then(({ code }) => {
      clearInterval(timer);
      reject(new Error(`service exited with ${code}: ${output}`));
    });
  });
  return {
    url,
    dataDir,
    pid: child.pid,
    output: () => output,
    exited,
    // SIGTERM by pid, then the exit status.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGTERM');
      return exited;
    },
  };
}

// Only the auth client is used; Node 20 has no WebSocket for the realtime client, which never connects.
class NoRealtime {
  constructor() {
    throw new Error('the realtime client is not used');
  }
}

// One auth client as the UI makes it, minus the browser's storage and timers.
export function authClient(url) {
  return createClient(url, PUBLIC_KEY, {
    auth: { persistSession: false, autoRefreshToken: false },
    realtime: { transport: NoRealtime },
  });
}

let counter = 0;
export function uniqueEmail(name = 'user') {
  counter += 1;
  return `${name}-${process.pid}-${counter}@example.com`;
}

// A confirmed, signed-in user (the service must run with --auto-confirm).
export async function signedInUser(url, name) {
  const client = authClient(url);
  const email = uniqueEmail(name);
  const { data, error } = await client.auth.signUp({ email, password: 'correct horse' });
  if (error) throw error;
  return { client, email, token: data.session.access_token, id: data.user.id };
}

export async function api(url, token, path, init = {}) {
  const headers = { ...(init.headers ?? {}) };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(url + path, { ...init, headers });
  const text = await res.text();
  let body = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = text;
  }
  return { status: res.status, body, headers: res.headers };
}

// A short recording made by the real ffmpeg from its sine source.
export function makeAudio(dir, name, seconds = 2, format = 'ogg') {
  const file = join(dir, `${name}.${format}`);
  const codec = format === 'ogg' ? ['-c:a', 'libopus', '-b:a', '32k', '-ar', '48000'] : ['-c:a', 'pcm_s16le', '-ar', '16000'];
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`,
    '-ac', '2', ...codec, file]);
  return readFileSync(file);
}

export async function upload(url, token, body, query, contentType = 'audio/ogg') {
  return api(url, token, `/api/sessions/upload?${query}`, {
    method: 'POST',
    headers: { 'Content-Type': contentType },
    body,
  });
}

// Polls a session until processing ends.
export async function settled(url, token, id, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const { status, body } = await api(url, token, `/api/sessions/${id}`);
    if (status !== 200) throw new Error(`session ${id}: ${status}`);
    if (body.status !== 'transcribing') return body;
    if (Date.now() > end) throw new Error(`session ${id} still transcribing`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A token signed with the service's own key, for claims no sign-in would give.
export function signWith(dataDir, claims) {
  const secret = readFileSync(join(dataDir, 'jwt-secret'), 'utf8').trim();
  const enc = (v) => Buffer.from(JSON.stringify(v)).toString('base64url');
  const input = `${enc({ alg: 'HS256', typ: 'JWT' })}.${enc(claims)}`;
  return `${input}.${createHmac('sha256', secret).update(input).digest('base64url')}`;
}

export function claimsOf(token) {
  return JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString());
}

export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}
