// A body made of the given pieces, each read as one chunk.
export function chunked(pieces: (string | Uint8Array)[]): ReadableStream<Uint8Array> {
  const encoder = new TextEncoder();
  return new ReadableStream({
    start(c) {
      for (const p of pieces) c.enqueue(typeof p === 'string' ? encoder.encode(p) : p);
      c.close();
    },
  });
}
