// Reading an object's JSON with its int64 members kept (the detail screen's
// read and watch, the YAML tab's save) beside JSON.parse and JSON.stringify:
// a 10,000-entry config map without such members, and one Ledger-like object
// with 1,000 of them. Run: npx vitest bench --run bench/exact-json.bench.ts
import { bench, describe } from 'vitest';
import { exactJsonText, parseExactJson, withExactIntegers } from '../src/shared/exact-json';

const configMap = JSON.stringify({
  apiVersion: 'v1',
  kind: 'ConfigMap',
  metadata: { name: 'big', namespace: 'shop', uid: '1f0c-77', resourceVersion: '42' },
  data: Object.fromEntries(Array.from({ length: 10_000 }, (_, i) => [`key-${i}`, `value ${i} 1234567890123456789 of the benchmark`])),
});
const ledger = `{"kind":"Ledger","metadata":{"name":"l"},"spec":{"rows":[${Array.from({ length: 1000 }, (_, i) => `{"name":"r${i}","id":${9007199254740993n + BigInt(i)}}`).join(',')}]}}`;
const exactLedger = withExactIntegers(parseExactJson(ledger));

describe('a 10,000-entry config map (long digit runs in strings only)', () => {
  bench('JSON.parse', () => void JSON.parse(configMap));
  bench('parseExactJson', () => void parseExactJson(configMap));
});

describe('1,000 int64 members', () => {
  bench('JSON.parse', () => void JSON.parse(ledger));
  bench('parseExactJson + withExactIntegers', () => void withExactIntegers(parseExactJson(ledger)));
  bench('JSON.stringify (rounded)', () => void JSON.stringify(JSON.parse(ledger)));
  bench('exactJsonText', () => void exactJsonText(exactLedger));
});
