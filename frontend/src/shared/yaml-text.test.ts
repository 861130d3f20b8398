import { describe, expect, it } from 'vitest';
import { parse } from 'yaml';
import hard from '../../../tests/fixtures/yaml-hard-strings.json';
import { readsAsAnotherType, yamlText } from './yaml-text';

// Strings that YAML 1.1 readers (kubectl, helm) or 1.2 readers take for a
// number, boolean, null or time when written plain.
const TYPED = ['2024_01', '0b11', '0b101', '1_000', '1:20', '190:20:30', '0o17', '017', '0x1F', '1e3', '.5', '+1', '-.inf', '.NaN', 'on', 'Off', 'YES', 'n', 'y', '~', 'Null', '<<', '=', '2024-01-01', '2001-12-14t21:59:43.10-05:00', '2001-12-14 21:59:43.10 -5', ''];
// Strings every reader takes as themselves: they stay plain.
const PLAIN = ['3scale', 'web-1', 'nginx:1.25', 'v1.2.3-rc', 'onward', 'yes-please', 'app.kubernetes.io/name', '1st-place'];

describe('yamlText', () => {
  it('quotes, as keys and as values, what a YAML 1.1 or 1.2 reader takes for another type', () => {
    const object = { data: Object.fromEntries(TYPED.map((text) => [text, text])), list: TYPED };
    const text = yamlText(object);
    for (const version of ['1.1', '1.2'] as const) expect(parse(text, { version })).toEqual(object);
    for (const typed of TYPED.filter(Boolean)) expect(text).toContain(`"${typed}"`);
  });

  it('leaves other strings plain, and numbers, booleans and nulls as they are', () => {
    const object = { ...Object.fromEntries(PLAIN.map((text) => [text, text])), port: 8080, t: true, z: null };
    const text = yamlText(object);
    expect(text).not.toContain('"');
    expect(text).toContain('port: 8080\nt: true\nz: null\n');
    for (const version of ['1.1', '1.2'] as const) expect(parse(text, { version })).toEqual(object);
    expect(PLAIN.some(readsAsAnotherType)).toBe(false);
  });
});

// The table of hard strings every writer of YAML shares.
const HARD: { text: string; quoted?: boolean; escape?: string }[] = hard.strings;
const RAW = /[\t\u007f-\u009f\u2028\u2029\ufffe\uffff]/;

describe('yamlText and the shared hard strings', () => {
  const shown = (text: string) => JSON.stringify(text).replace(/[^ -~]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
  it.each(HARD.map((h) => [shown(h.text), h] as const))('%s reads back as itself, quoted and escaped as the table says', (_name, { text, quoted, escape }) => {
    const object = { value: text, [text]: 'as a key', list: [text, 'after'] };
    const written = yamlText(object);
    for (const version of ['1.1', '1.2'] as const) expect(parse(written, { version })).toEqual(object);
    expect(written).not.toMatch(RAW);
    // (Keys that read as array indices come first in a JS object.)
    const line = written.split('\n').find((l) => l.startsWith('value:'))!;
    if (quoted) expect(line).toMatch(/^value: "/);
    if (escape) expect(line.toLowerCase()).toContain(escape.toLowerCase());
  });
});
