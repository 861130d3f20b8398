import { describe, expect, it } from 'vitest';
import { saveEdit, threeWay } from '@/explorer/details/merge';
import { fromYaml, toYaml } from '@/explorer/details/rules';
import type { K8sObject } from '@/explorer/types';
import { exactJsonText, parseExactJson, withExactIntegers } from './exact-json';

const BIG = '9007199254740993'; // 2^53 + 1: a number reads it as ...992

describe('exact JSON', () => {
  it('reads numbers as before and keeps the digits of integers beyond 2^53 aside', () => {
    const text = `{"a":${BIG},"b":[1,-${BIG},{"c":18446744073709551615}],"d":"${BIG}5","e":1.5e+300,"f":12345678901234567.5,"g":"zx-exact-0:${BIG}","h":"q\\"${BIG}"}`;
    const read = parseExactJson(text) as Record<string, unknown>;
    // Every other reader sees the numbers it saw before.
    expect(read).toEqual(JSON.parse(text));
    const exact = withExactIntegers(read) as Record<string, unknown>;
    expect(exact.a).toBe(BigInt(BIG));
    expect(exact.b).toEqual([1, -BigInt(BIG), { c: 18446744073709551615n }]);
    // Strings, floats and safe integers are what they were.
    expect([exact.d, exact.e, exact.g, exact.h]).toEqual([`${BIG}5`, 1.5e300, `zx-exact-0:${BIG}`, `q"${BIG}`]);
    // The float rounds as any JSON reader's does.
    expect(exactJsonText(exact)).toBe(text.replace('12345678901234567.5', String(Number('12345678901234567.5'))));
  });

  it('gives an object without such integers back as it is', () => {
    const read = parseExactJson('{"a":{"b":[1,2]},"c":"12345678901234567890"}');
    expect(withExactIntegers(read)).toBe(read);
    expect(exactJsonText({ a: undefined, b: [undefined], c: 'x' })).toBe(JSON.stringify({ a: undefined, b: [undefined], c: 'x' }));
  });
});

// What the YAML tab does with an object read from the cluster: its text, the
// user's edit of another line, the save and the merge after a conflict.
describe('int64 members through the YAML tab', () => {
  const served = (version: string, extra = '') =>
    `{"apiVersion":"example.com/v1","kind":"Ledger","metadata":{"name":"l","namespace":"n","uid":"u1","resourceVersion":"${version}"${extra}},"spec":{"limit":${BIG},"ids":[{"name":"a","id":18446744073709551615}]}}`;

  it('shows, saves and merges them digit for digit', async () => {
    const read = parseExactJson(served('1')) as K8sObject;
    const text = toYaml(withExactIntegers(read));
    expect(text).toContain(`limit: ${BIG}\n`);
    expect(text).toContain('id: 18446744073709551615\n');
    const edited = fromYaml(text.replace('name: l\n', 'name: l\n  labels:\n    mine: "yes"\n'), { exact: true });
    expect(edited.spec.limit).toBe(BigInt(BIG));

    // Another writer changed it meanwhile: 409, then the merge onto its version.
    const sent: string[] = [];
    let puts = 0;
    const out = await saveEdit(read, edited, {
      put: async (body) => {
        sent.push(exactJsonText(body));
        if (puts++ === 0) throw new Error('conflict');
        return parseExactJson(exactJsonText(body)) as K8sObject;
      },
      read: async () => parseExactJson(served('2', ',"annotations":{"theirs":"x"}')) as K8sObject,
      isConflict: (e) => e instanceof Error && e.message === 'conflict',
    });
    expect(out).toMatchObject({ merged: true });
    for (const body of sent) {
      expect(body).toContain(`"limit":${BIG}`);
      expect(body).toContain('"id":18446744073709551615');
    }
    expect(sent[1]).toContain('"theirs":"x"');
    expect(sent[1]).toContain('"mine":"yes"');
  });

  it('a change of the other writer to one of them is a clash, not a rounding', () => {
    const read = parseExactJson(served('1')) as K8sObject;
    const theirs = parseExactJson(served('2').replace(`"limit":${BIG}`, '"limit":9007199254740995')) as K8sObject;
    const mine = fromYaml(toYaml(withExactIntegers(read)).replace(`limit: ${BIG}`, 'limit: 9007199254740997'), { exact: true });
    expect(threeWay(read, mine, theirs)).toEqual({ ok: false, fields: ['spec.limit'] });
  });
});

describe('a member named __proto__', () => {
  it('stays beside an integer beyond 2^53', () => {
    const text = '{"spec":{"__proto__":"kept","n":9007199254740993}}';
    expect(exactJsonText(withExactIntegers(parseExactJson(text)))).toBe(text);
  });
});
