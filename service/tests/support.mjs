// Starts the real service on a free loopback port with a private data directory, and stops it
// by the pid it was given.
import { spawn, execFileSync } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createClient } from '@supabase/supabase-js';

export const SERVICE = process.env.PARLOWICK_SERVICE;
if (!SERVICE) throw new Error('PARLOWICK_SERVICE must name the parlowick-service executable');
export const PUBLIC_KEY = 'parlowick-local-public-key';

// The newest confirmation link the service in `dataDir` wrote for `email` (it has no mail server).
export function confirmationLink(dataDir, email) {
  const lines = readFileSync(join(dataDir, 'confirmation-links.txt'), 'utf8').trim().split('\n');
  return lines.filter((l) => l.startsWith(`${email} `)).at(-1)?.split(' ')[1];
}

export function tempDir() {
  return mkdtempSync(join(tmpdir(), 'parlowick-service-test-'));
}

// Runs the service until it prints where it listens. `dataDir` is kept across restarts.
export async function startService({ dataDir, autoConfirm = true, extraArgs = [] } = {}) {
  // The smallest speech and sentence models (for every language), kept in the build tree between
  // runs (the test's environment says where).
  const model = 'openai/whisper-tiny';
  // The interviewer speaks with espeak-ng: none of these tests hears it.
  const sentences = 'sentence-transformers/all-MiniLM-L6-v2';
  const args = ['--port', '0', '--data-dir', dataDir, '--model', model, '--recording-model', model,
    '--sentence-model', sentences, '--multilingual-sentence-model', sentences, '--voice', 'espeak', ...extraArgs];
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

// A WebSocket client on a raw socket, as small as the tests need and with every header in their
// hands (Node 20 has no WebSocket): the upgrade's status, then whole messages in and masked
// frames out.
export function openSocket(url, target, headers = {}) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve, reject) => {
    const socket = connect({ host: hostname, port: Number(port) }, () => {
      const lines = [`GET ${target} HTTP/1.1`, `Host: ${hostname}:${port}`, 'Upgrade: websocket', 'Connection: Upgrade',
        `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}`, 'Sec-WebSocket-Version: 13',
        ...Object.entries(headers).map(([name, value]) => `${name}: ${value}`)];
      socket.write(`${lines.join('\r\n')}\r\n\r\n`);
    });
    let head = Buffer.alloc(0);
    const onData = (d) => {
      head = Buffer.concat([head, d]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      socket.off('data', onData);
      const status = Number(head.subarray(0, end).toString('latin1').match(/^HTTP\/1\.1 (\d{3})/)?.[1] ?? 0);
      resolve(new WsClient(socket, status, head.subarray(end + 4)));
    };
    socket.on('data', onData);
    socket.on('error', reject);
  });
}

class WsClient {
  constructor(socket, status, rest) {
    this.socket = socket;
    this.status = status;
    this.messages = [];  // {text} or {binary}, whole
    this.closeCode = null;
    this.closed = new Promise((resolve) => socket.on('close', resolve));
    socket.on('error', () => {});
    this.waiters = [];
    this.buffer = Buffer.alloc(0);
    this.fragments = [];
    if (status === 101) {
      socket.on('data', (d) => this.receive(d));
      this.receive(rest);
    } else {
      socket.end();
    }
  }

  receive(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) break;
      let length = b[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (b.length < 4) break;
        length = b.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (b.length < 10) break;
        length = Number(b.readBigUInt64BE(2));
        at = 10;
      }
      if (b.length < at + length) break;
      const opcode = b[0] & 0x0f;
      const payload = b.subarray(at, at + length);
      this.buffer = b.subarray(at + length);
      if (opcode === 8) {
        // Answered as the standard asks, and then the server ends the connection.
        this.closeCode = payload.length >= 2 ? payload.readUInt16BE(0) : 1005;
        this.sendClose();
        continue;
      }
      if (opcode >= 8) continue;  // pings need no answer here
      this.fragments.push(payload);
      if (opcode !== 0) this.kind = opcode === 1 ? 'text' : 'binary';
      if (!(b[0] & 0x80)) continue;
      const whole = Buffer.concat(this.fragments);
      this.fragments = [];
      this.messages.push(this.kind === 'text' ? { text: whole.toString('utf8') } : { binary: whole });
    }
    for (const wake of this.waiters.splice(0)) wake();
  }

  // The first text message that `match` accepts (parsed as JSON), or null once the connection ends.
  async textMessage(match = () => true) {
    let ended = false;
    this.closed.then(() => (ended = true));
    for (;;) {
      const found = this.messages.find((m) => m.text !== undefined && match(JSON.parse(m.text)));
      if (found) return JSON.parse(found.text);
      if (ended) return null;
      await Promise.race([new Promise((r) => this.waiters.push(r)), this.closed]);
      await new Promise((r) => setImmediate(r));
    }
  }

  // A text (string) or binary (Buffer) message in one masked frame; false once the socket is gone.
  send(data) {
    if (this.socket.destroyed || !this.socket.writable) return false;
    const payload = typeof data === 'string' ? Buffer.from(data) : data;
    const mask = randomBytes(4);
    let head;
    if (payload.length < 126) {
      head = Buffer.from([0, 0x80 | payload.length]);
    } else if (payload.length < 65536) {
      head = Buffer.alloc(4);
      head.writeUInt16BE(payload.length, 2);
      head[1] = 0x80 | 126;
    } else {
      head = Buffer.alloc(10);
      head.writeBigUInt64BE(BigInt(payload.length), 2);
      head[1] = 0x80 | 127;
    }
    head[0] = 0x80 | (typeof data === 'string' ? 1 : 2);
    const masked = Buffer.alloc(payload.length);
    for (let i = 0; i < payload.length; i++) masked[i] = payload[i] ^ mask[i % 4];
    this.socket.write(Buffer.concat([head, mask, masked]));
    return true;
  }

  sendClose() {
    if (this.closeSent || !this.socket.writable) return;
    this.closeSent = true;
    const mask = randomBytes(4);
    this.socket.write(Buffer.concat([Buffer.from([0x88, 0x82]), mask, Buffer.from([0x03 ^ mask[0], 0xe8 ^ mask[1]])]));
  }

  // The closing handshake from our side, then the end of the connection.
  async close() {
    this.sendClose();
    await this.closed;
  }
}
