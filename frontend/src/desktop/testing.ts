// A stand-in for the desktop application in unit tests: the command bridge
// with the HTTP plugin's commands, and the bridged global fetch, both served
// by one handler.
import type { DesktopPageApi } from './api';
import { headerPairs } from './bytes';

export type Handler = (request: Request, road: 'bridge' | 'plugin') => Response | Promise<Response>;

export interface FakeDesktop {
  commands: { command: string; args: Record<string, unknown> | undefined }[];
  requests: { road: 'bridge' | 'plugin'; request: Request }[];
  // Resolves the next plugin body read; by default reads run freely.
  holdBodies(): { release(): void };
  commandResults: Map<string, (args: Record<string, unknown> | undefined) => unknown>;
  // Delivers a desktop event to the page's listeners of that name.
  emit(event: string, payload: unknown): void;
  uninstall(): void;
}

export function installFakeDesktop(handler: Handler): FakeDesktop {
  const commands: FakeDesktop['commands'] = [];
  const requests: FakeDesktop['requests'] = [];
  const prepared = new Map<number, Request>();
  const bodies = new Map<number, ReadableStreamDefaultReader<Uint8Array>>();
  const commandResults: FakeDesktop['commandResults'] = new Map();
  const listeners = new Map<string, Set<(event: { event: string; payload: unknown }) => void>>();
  let nextRid = 1;
  let gate: Promise<void> | null = null;

  const plugin: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {
    async 'plugin:http|fetch'(args) {
      const config = args.clientConfig as { method: string; url: string; headers: [string, string][]; data: number[] | null };
      const rid = nextRid++;
      const method = config.method;
      prepared.set(
        rid,
        new Request(config.url, {
          method,
          headers: config.headers,
          body: config.data && method !== 'GET' && method !== 'HEAD' ? new Uint8Array(config.data) : null,
        }),
      );
      return rid;
    },
    async 'plugin:http|fetch_send'(args) {
      const request = prepared.get(args.rid as number);
      if (!request) throw new Error('unknown request');
      requests.push({ road: 'plugin', request: request.clone() });
      const response = await handler(request, 'plugin');
      const bodyRid = nextRid++;
      if (response.body) bodies.set(bodyRid, response.body.getReader());
      return { status: response.status, statusText: response.statusText, url: request.url, headers: headerPairs(response.headers), rid: bodyRid };
    },
    async 'plugin:http|fetch_read_body'(args) {
      if (gate) await gate;
      const reader = bodies.get(args.rid as number);
      if (!reader) return { data: [], done: true };
      const { value, done } = await reader.read();
      if (done) bodies.delete(args.rid as number);
      return { data: value ? Array.from(value) : [], done };
    },
    async 'plugin:http|fetch_cancel'() {
      return null;
    },
    async 'plugin:http|fetch_cancel_body'(args) {
      await bodies.get(args.rid as number)?.cancel();
      bodies.delete(args.rid as number);
      return null;
    },
  };

  const api: DesktopPageApi = {
    core: {
      async invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
        commands.push({ command, args });
        const custom = commandResults.get(command);
        if (custom) return (await custom(args)) as T;
        const run = plugin[command];
        if (!run) throw new Error(`Command ${command} not found`);
        return (await run(args ?? {})) as T;
      },
    },
    event: {
      async listen<T>(name: string, handler: (event: { event: string; payload: T }) => void) {
        const forName = listeners.get(name) ?? new Set();
        listeners.set(name, forName);
        const entry = handler as (event: { event: string; payload: unknown }) => void;
        forName.add(entry);
        return () => void forName.delete(entry);
      },
    },
  };
  const originalFetch = window.fetch;
  window.__ZX__ = api;
  window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = new Request(input, init);
    requests.push({ road: 'bridge', request: request.clone() });
    return handler(request, 'bridge');
  };
  return {
    commands,
    requests,
    commandResults,
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
    },
    holdBodies() {
      let release = () => {};
      gate = new Promise<void>((resolve) => {
        release = () => {
          gate = null;
          resolve();
        };
      });
      return { release };
    },
    uninstall() {
      delete window.__ZX__;
      window.fetch = originalFetch;
    },
  };
}

export function jsonResponse(status: number, body: unknown, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json', ...headers } });
}
