// The desktop module's stand-in for browser tests (built with --mode
// browser-test). Both HTTP roads go through the test relay on the page's own
// origin, which forwards each request without the page's Origin header, as
// the desktop application does. Native commands answer from a table that a
// test may fill in before the page loads (window.__ZX_STANDIN__).
export type { DesktopPageApi, Unlisten } from './api';

export const REQUEST_CANCELLED = 'Request cancelled';

interface StandinConfig {
  commands?: Record<string, unknown>;
  functions?: string[];
}

// What the exposed function answers: the command's value, or its error text.
type StandinAnswer = { value?: unknown; error?: string };

declare global {
  interface Window {
    __ZX_STANDIN__?: StandinConfig;
    __zxStandinCommand?: (command: string, args?: Record<string, unknown>) => Promise<StandinAnswer>;
    __ZX_STANDIN_CALLS__?: { command: string; args?: Record<string, unknown> }[];
  }
}

// The HTTP plugin may reach only these origins.
const PLUGIN_SCOPE = ['http://localhost:1420', 'http://127.0.0.1:4688', 'http://127.0.0.1:4689'];

export function desktopApi(): undefined {
  return undefined;
}

export function hasDesktop(): boolean {
  return true;
}

export async function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  (window.__ZX_STANDIN_CALLS__ ??= []).push(args ? { command, args } : { command });
  const exposed = window.__zxStandinCommand;
  if (exposed && window.__ZX_STANDIN__?.functions?.includes(command)) {
    const answer = await exposed(command, args);
    if (answer?.error !== undefined) throw new Error(answer.error);
    return answer?.value as T;
  }
  const table = window.__ZX_STANDIN__?.commands ?? {};
  if (!(command in table)) throw new Error(`Command ${command} not found`);
  return table[command] as T;
}

export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const onEvent = (e: Event) => handler((e as CustomEvent<T>).detail);
  window.addEventListener(`zx-standin:${event}`, onEvent);
  return () => window.removeEventListener(`zx-standin:${event}`, onEvent);
}

function relay(road: 'bridge' | 'plugin', input: string | URL, init: RequestInit = {}): Promise<Response> {
  const url = String(input);
  if (!/^https?:\/\//i.test(url)) return window.fetch(input, init);
  const headers = new Headers(init.headers);
  headers.set('X-Zx-Relay-Road', road);
  return window.fetch(`/__relay?url=${encodeURIComponent(url)}`, { ...init, headers });
}

export function bridgeFetch(input: string | URL, init?: RequestInit): Promise<Response> {
  return relay('bridge', input, init);
}

export async function pluginFetch(input: string | URL, init: RequestInit = {}): Promise<Response> {
  const origin = new URL(String(input)).origin;
  if (!PLUGIN_SCOPE.includes(origin)) throw new Error(`url not allowed on the configured scope: ${String(input)}`);
  try {
    return await relay('plugin', input, init);
  } catch (error) {
    if (init.signal?.aborted) throw new Error(REQUEST_CANCELLED);
    throw error;
  }
}
