// Stands in for what the core injects as window.__PARLOWICK__, so screens run
// through the real bridge module. Commands answer from `answers`; every command,
// subscription and unsubscription is written to `calls` in order.
import { act } from '@testing-library/react';
import { vi } from 'vitest';
import type { ErrorCode } from '../lib/catalogue';

type Answer = (args: Record<string, unknown>) => unknown;

export interface FakeCore {
  answers: Record<string, Answer>;
  calls: string[];
  /** The argument objects a command was called with, in order. */
  argsOf(cmd: string): Record<string, unknown>[];
  /** Sends an event to the page's current listeners. */
  emit(event: string, payload: unknown): Promise<void>;
  listeners(event: string): number;
}

export function installFakeCore(answers: Record<string, Answer> = {}): FakeCore {
  const handlers = new Map<number, { event: string; handler: (payload: unknown) => void }>();
  const sent: { cmd: string; args: Record<string, unknown> }[] = [];
  let nextId = 1;
  const fake: FakeCore = {
    answers,
    calls: [],
    argsOf: (cmd) => sent.filter((c) => c.cmd === cmd).map((c) => c.args),
    async emit(event, payload) {
      await act(async () => {
        for (const entry of [...handlers.values()]) if (entry.event === event) entry.handler(payload);
      });
    },
    listeners: (event) => [...handlers.values()].filter((e) => e.event === event).length,
  };
  window.__PARLOWICK__ = {
    invoke: vi.fn(async (cmd: string, args: object) => {
      fake.calls.push(cmd);
      sent.push({ cmd, args: args as Record<string, unknown> });
      const answer = fake.answers[cmd];
      return answer ? answer(args as Record<string, unknown>) : null;
    }),
    op: vi.fn(async () => null),
    listen: vi.fn((event: string, handler: (payload: unknown) => void) => {
      fake.calls.push(`listen ${event}`);
      const id = nextId++;
      handlers.set(id, { event, handler });
      return id;
    }),
    unlisten: vi.fn((event: string, id: number) => {
      fake.calls.push(`unlisten ${event}`);
      handlers.delete(id);
    }),
  };
  return fake;
}

export function removeFakeCore() {
  delete window.__PARLOWICK__;
}

/** A command answer that fails with `text`, as the core rejects. */
export const fails = (text: string) => () => Promise.reject(text);

/** A command answer that fails with `text` and a stable code, as the core rejects such a failure. */
export const failsWith = (text: string, code: ErrorCode) => () => Promise.reject({ message: text, code });
