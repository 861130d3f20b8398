// The HTTP plugin's road: a fetch-like function whose requests the desktop
// application performs, with the body streamed back piece by piece.
import { invoke } from './api';
import { bodyToByteList, headerPairs, wireToBytes, type WireBytes } from './bytes';

export const REQUEST_CANCELLED = 'Request cancelled';

interface SendAnswer {
  status: number;
  statusText?: string;
  url?: string;
  headers?: [string, string][] | Record<string, string>;
  rid: number;
}

// One piece of the body: {data, done}, or a list whose last value is the end
// marker (1 at the end of the body).
type ReadAnswer = { data?: WireBytes; done?: boolean } | number[] | Uint8Array | ArrayBuffer;

function cancelledError(): Error {
  return new Error(REQUEST_CANCELLED);
}

function readPiece(answer: ReadAnswer): { bytes: Uint8Array; done: boolean } {
  if (Array.isArray(answer) || answer instanceof Uint8Array || answer instanceof ArrayBuffer) {
    const all = wireToBytes(answer);
    if (all.length === 0) return { bytes: all, done: true };
    return { bytes: all.subarray(0, all.length - 1), done: all[all.length - 1] === 1 };
  }
  return { bytes: wireToBytes(answer.data), done: Boolean(answer.done) };
}

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

export async function pluginFetch(input: string | URL, init: RequestInit = {}): Promise<Response> {
  const signal = init.signal ?? undefined;
  if (signal?.aborted) throw cancelledError();
  const headers = headerPairs(init.headers);
  let body = init.body;
  // A form body carries its boundary in its content type, which the bytes alone lose.
  if (typeof FormData !== 'undefined' && body instanceof FormData) {
    const encoded = new Response(body);
    const type = encoded.headers.get('content-type');
    if (type && !headers.some(([name]) => name.toLowerCase() === 'content-type')) headers.push(['Content-Type', type]);
    body = await encoded.arrayBuffer();
  }
  const data = await bodyToByteList(body);
  const rid = await invoke<number>('plugin:http|fetch', {
    clientConfig: {
      method: (init.method ?? 'GET').toUpperCase(),
      url: String(input),
      headers,
      data,
    },
  });

  let onAbort: (() => void) | undefined;
  const aborted = new Promise<never>((_, reject) => {
    onAbort = () => {
      invoke('plugin:http|fetch_cancel', { rid }).catch(() => {});
      reject(cancelledError());
    };
    signal?.addEventListener('abort', onAbort, { once: true });
  });
  aborted.catch(() => {});
  if (signal?.aborted) onAbort?.();

  let sent: SendAnswer;
  try {
    sent = await Promise.race([invoke<SendAnswer>('plugin:http|fetch_send', { rid }), aborted]);
  } finally {
    if (onAbort) signal?.removeEventListener('abort', onAbort);
  }

  const bodyRid = sent.rid;
  let finished = false;
  const cancelBody = () => {
    if (finished) return;
    finished = true;
    invoke('plugin:http|fetch_cancel_body', { rid: bodyRid }).catch(() => {});
  };
  const stream = new ReadableStream<Uint8Array>({
    start(controller) {
      if (!signal) return;
      const stop = () => {
        if (finished) return;
        cancelBody();
        controller.error(cancelledError());
      };
      if (signal.aborted) stop();
      else signal.addEventListener('abort', stop, { once: true });
    },
    async pull(controller) {
      if (finished) return;
      try {
        const piece = readPiece(await invoke<ReadAnswer>('plugin:http|fetch_read_body', { rid: bodyRid }));
        if (finished) return;
        if (piece.bytes.length > 0) controller.enqueue(piece.bytes);
        if (piece.done) {
          finished = true;
          controller.close();
        }
      } catch (error) {
        if (finished) return;
        finished = true;
        controller.error(error);
      }
    },
    cancel() {
      cancelBody();
    },
  });

  const hasBody = !NULL_BODY_STATUSES.has(sent.status) && (init.method ?? 'GET').toUpperCase() !== 'HEAD';
  if (!hasBody) cancelBody();
  const response = new Response(hasBody ? stream : null, {
    status: sent.status,
    statusText: sent.statusText ?? '',
    headers: Array.isArray(sent.headers) ? sent.headers : (sent.headers ?? {}),
  });
  Object.defineProperty(response, 'url', { value: sent.url ?? String(input) });
  return response;
}
