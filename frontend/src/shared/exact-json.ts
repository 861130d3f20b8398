// JSON whose integers beyond 2^53 keep their digits. The API server writes
// int64 members as plain digits; a JavaScript number rounds them. The readers
// here still give numbers (every screen reads them as before), and note the
// digits each such number was written with; withExactIntegers then gives
// the object with those members as BigInt values, which the YAML tab shows
// and saves, and exactJsonText writes them back digit for digit.

// The members read as rounded numbers, by the object or array holding them.
const digits = new WeakMap<object, Map<string, string>>();
// Every object and array that holds such a member somewhere inside.
const carries = new WeakSet<object>();
const exactCopies = new WeakMap<object, unknown>();

// What an integer of 16 digits or more looks like where a value starts; a
// text without it needs no more than JSON.parse.
const LONG_DIGITS = /[:,[]\s*-?\d{16}/;

// The number tokens of a JSON text outside its strings, with their places.
const TOKENS = /"(?:[^"\\]|\\.)*"|-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?/g;

const unsafe = (token: string) => /^-?\d+$/.test(token) && !Number.isSafeInteger(Number(token));

// A string no member of the text holds, to stand for a number while it is parsed.
function markerFor(text: string): string {
  let n = 0;
  while (text.includes(`zx-exact-${n}:`)) n += 1;
  return `zx-exact-${n}:`;
}

function markCarriers(value: unknown): boolean {
  if (typeof value !== 'object' || value === null) return false;
  let holds = digits.has(value);
  for (const member of Object.values(value)) if (markCarriers(member)) holds = true;
  if (holds) carries.add(value);
  return holds;
}

// JSON.parse, noting the digits of integers a number cannot hold.
export function parseExactJson(text: string): unknown {
  if (!LONG_DIGITS.test(text)) return JSON.parse(text);
  const marker = markerFor(text);
  let found = false;
  const marked = text.replace(TOKENS, (token) => {
    if (token.startsWith('"') || !unsafe(token)) return token;
    found = true;
    return `"${marker}${token}"`;
  });
  if (!found) return JSON.parse(text);
  const value: unknown = JSON.parse(marked, function (this: Record<string, unknown>, key, member) {
    if (typeof member !== 'string' || !member.startsWith(marker)) return member;
    const written = member.slice(marker.length);
    let held = digits.get(this);
    if (!held) digits.set(this, (held = new Map()));
    held.set(key, written);
    return Number(written);
  });
  markCarriers(value);
  return value;
}

// The value with each integer read by parseExactJson as the BigInt it was
// written as; the value itself when it holds none.
export function withExactIntegers<T>(value: T): T {
  if (typeof value !== 'object' || value === null || !carries.has(value)) return value;
  const known = exactCopies.get(value);
  if (known) return known as T;
  const held = digits.get(value);
  const copy: Record<string, unknown> | unknown[] = Array.isArray(value) ? [] : {};
  for (const [key, member] of Object.entries(value)) {
    const written = held?.get(key);
    // A member changed since it was read keeps its new value.
    const exact = written !== undefined && typeof member === 'number' && member === Number(written) ? BigInt(written) : withExactIntegers(member);
    if (Array.isArray(copy)) copy.push(exact);
    // Defined, not assigned: a member named "__proto__" stays a member.
    else Object.defineProperty(copy, key, { value: exact, writable: true, enumerable: true, configurable: true });
  }
  exactCopies.set(value, copy);
  return copy as T;
}

// JSON.stringify for plain data that may hold BigInt values, written as digits.
export function exactJsonText(value: unknown): string {
  if (typeof value === 'bigint') return value.toString();
  if (Array.isArray(value)) return `[${value.map((item) => (item === undefined || typeof item === 'function' ? 'null' : exactJsonText(item))).join(',')}]`;
  if (typeof value === 'object' && value !== null) {
    const json = (value as { toJSON?: () => unknown }).toJSON;
    if (typeof json === 'function') return exactJsonText(json.call(value));
    const members = Object.entries(value).filter(([, member]) => member !== undefined && typeof member !== 'function');
    return `{${members.map(([key, member]) => `${JSON.stringify(key)}:${exactJsonText(member)}`).join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}
