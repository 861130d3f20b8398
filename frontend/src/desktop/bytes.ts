// Byte conversions for bodies that cross the command bridge.

export type WireBytes = number[] | string | ArrayBuffer | Uint8Array | null | undefined;

export function base64ToBytes(text: string): Uint8Array {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

// Bodies come back as a list of byte values, raw bytes, or base64 text.
export function wireToBytes(data: WireBytes): Uint8Array {
  if (data == null) return new Uint8Array(0);
  if (typeof data === 'string') return base64ToBytes(data);
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  return Uint8Array.from(data);
}

export async function bodyToByteList(body: BodyInit | null | undefined): Promise<number[] | null> {
  if (body == null) return null;
  const buffer = await new Response(body).arrayBuffer();
  return buffer.byteLength === 0 ? null : Array.from(new Uint8Array(buffer));
}

export function headerPairs(headers: HeadersInit | undefined): [string, string][] {
  if (!headers) return [];
  if (headers instanceof Headers) return Array.from(headers.entries());
  if (Array.isArray(headers)) return headers.map(([name, value]) => [String(name), String(value)]);
  return Object.entries(headers).map(([name, value]) => [name, String(value)]);
}
