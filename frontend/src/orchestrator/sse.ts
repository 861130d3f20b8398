// The reading of streamed answers: a body split into lines, of which only
// "data: " lines carrying one JSON object count.

export type SseLine = { kind: 'done' } | { kind: 'data'; value: unknown } | { kind: 'skip' };

export interface SseOptions {
  // Strip a second leading "data: " (the analysis and remediation streams).
  stripSecondData?: boolean;
  log?: Pick<Console, 'error'>;
}

export function classifyLine(line: string, options: SseOptions = {}): SseLine {
  if (line === '') return { kind: 'skip' };
  if (line.trim() === 'data: [DONE]') return { kind: 'done' };
  if (line.startsWith(': ping')) return { kind: 'skip' };
  if (!line.startsWith('data: ')) return { kind: 'skip' };
  let text = line.slice(6);
  if (options.stripSecondData && text.startsWith('data: ')) text = text.slice(6);
  try {
    return { kind: 'data', value: JSON.parse(text) };
  } catch (error) {
    (options.log ?? console).error('Error parsing SSE data:', error);
    return { kind: 'skip' };
  }
}

// Splits decoded text at "\n", keeping the trailing partial line for the next piece.
export class LineSplitter {
  private buffer = '';
  private readonly decoder = new TextDecoder('utf-8');

  push(chunk: Uint8Array): string[] {
    this.buffer += this.decoder.decode(chunk, { stream: true });
    const lines = this.buffer.split('\n');
    this.buffer = lines.pop() ?? '';
    return lines;
  }

  // The rest at the end of the body.
  end(): string[] {
    this.buffer += this.decoder.decode();
    const rest = this.buffer;
    this.buffer = '';
    return rest === '' ? [] : [rest];
  }
}

export class StreamCancelled extends Error {
  constructor() {
    super('Request cancelled by user');
    this.name = 'AbortError';
  }
}

export interface ReadOptions extends SseOptions {
  signal?: AbortSignal;
  // Split each chunk on its own and keep no partial line (the remediation stream).
  perChunk?: boolean;
}

// Reads a body to its end, handing each classified line to onLine. Before each
// read the signal is checked; a set signal cancels the body and rejects with
// StreamCancelled. The reader is always released.
export async function readSse(
  body: ReadableStream<Uint8Array>,
  onLine: (line: SseLine) => void,
  options: ReadOptions = {},
): Promise<void> {
  const reader = body.getReader();
  const splitter = new LineSplitter();
  try {
    for (;;) {
      if (options.signal?.aborted) {
        await reader.cancel().catch(() => {});
        throw new StreamCancelled();
      }
      const { value, done } = await reader.read();
      if (done) break;
      if (!value) continue;
      const lines = options.perChunk ? new TextDecoder().decode(value).split('\n') : splitter.push(value);
      for (const line of lines) onLine(classifyLine(line, options));
    }
    if (!options.perChunk) for (const line of splitter.end()) onLine(classifyLine(line, options));
  } finally {
    reader.releaseLock();
  }
}

// Abort-like failures end a reader quietly.
export function isAbortLike(error: unknown): boolean {
  if (!(error instanceof Error)) return false;
  if (error.name === 'AbortError') return true;
  const text = error.message.toLowerCase();
  return text.includes('cancelled') || text.includes('aborted');
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
