// Requests to the service on either road. JSON bodies always carry
// "Content-Type: application/json", set in the options' headers.
import { bridgeFetch, pluginFetch } from '@/desktop';
import { parseJson } from './failures';

export type Road = 'bridge' | 'plugin';

export interface CallOptions {
  method?: string;
  json?: unknown;
  // A body sent as it is (a form, for example); ignored when json is given.
  body?: BodyInit;
  credentials?: RequestCredentials;
  headers?: Record<string, string>;
  signal?: AbortSignal;
}

export function roadFetch(road: Road): (url: string, init: RequestInit) => Promise<Response> {
  return road === 'plugin' ? pluginFetch : bridgeFetch;
}

export function buildInit(options: CallOptions): RequestInit {
  const headers: Record<string, string> = { ...options.headers };
  const init: RequestInit = { method: options.method ?? 'GET', headers };
  if (options.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(options.json);
  } else if (options.body !== undefined) {
    init.body = options.body;
  }
  if (options.credentials) init.credentials = options.credentials;
  if (options.signal) init.signal = options.signal;
  return init;
}

export function send(road: Road, url: string, options: CallOptions = {}): Promise<Response> {
  return roadFetch(road)(url, buildInit(options));
}

export async function readJsonOrText(response: Response): Promise<unknown> {
  const type = response.headers.get('content-type') ?? '';
  if (type.includes('application/json')) return response.json();
  return response.text();
}

// The reply's body parsed as JSON, or undefined when it is not JSON.
export async function readJsonBody(response: Response): Promise<unknown> {
  const parsed = parseJson(await response.text().catch(() => ''));
  return parsed.ok ? parsed.value : undefined;
}
