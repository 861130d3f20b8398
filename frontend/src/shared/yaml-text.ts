// YAML text for what leaves the screen: export files, the YAML tab, what is
// copied into a file and applied. kubectl and helm read YAML with 1.1 rules,
// where far more plain scalars are numbers, booleans or times than for the
// library's 1.2 ("0b101", "1_000", "1:20", "on", "2024-01-01"). A string that
// any YAML reader could take for another type is written in double quotes, as
// the service's own writer does; a quoted string always reads back as itself.
// Characters that readers refuse or take for line breaks when written raw
// (C1 controls, DEL, U+2028, U+2029, U+FFFE, U+FFFF) and tabs are written as
// escapes inside double quotes.
import { Document, visit, type Scalar, type ScalarTag, type Tags, type ToStringOptions } from 'yaml';

// The words that name null, booleans, infinities and not-a-number in YAML 1.1
// or 1.2, or that Go's number parsing accepts, in any letter case.
const TYPE_WORD = /^(?:~|null|true|false|yes|no|on|off|y|n|<<|=|[-+]?(?:\.?inf|\.?nan|infinity))$/i;
// Text that starts like a number and holds only what numbers of any base,
// with "_" separators and base-60 parts, or dates and times can hold. After a
// sign, "_" counts for nothing: go-yaml drops every "_" before it reads a
// number, so "+_1" and "+._5" are numbers to kubectl; and YAML 1.1 floats may
// hold "_" after their point, so "._5" is one to this library's 1.1 reader.
const NUMBER_START = /^(?:[-+][._]*|\.[._]*)?[0-9]/;
const NUMBER_CHARS = /^[0-9a-fA-FxXoOpPtTzZ_:.+\- ]+$/;

export function readsAsAnotherType(text: string): boolean {
  return text === '' || TYPE_WORD.test(text) || (NUMBER_START.test(text) && NUMBER_CHARS.test(text));
}

// What the library writes raw even inside double quotes, and tabs, which it
// leaves in plain text.
const ESCAPED = /[\t\u007f-\u009f\u2028\u2029\ufffe\uffff]/;
const ESCAPED_ALL = /[\u007f-\u009f\u2028\u2029\ufffe\uffff]/g;
const NAMED: Record<string, string> = { '\u0085': '\\N', '\u2028': '\\L', '\u2029': '\\P' };

// A double-quoted scalar on one line: JSON's escapes are YAML's too, and the
// characters JSON leaves raw get theirs.
function escapedDoubleQuoted(text: string): string {
  return JSON.stringify(text).replace(ESCAPED_ALL, (c) => {
    const code = c.charCodeAt(0);
    return NAMED[c] ?? (code <= 0xff ? `\\x${code.toString(16).toUpperCase()}` : `\\u${code.toString(16).toUpperCase()}`);
  });
}

// The library's string tag, writing strings with such characters through
// escapedDoubleQuoted and every other string as before.
function escapingStrings(tags: Tags): Tags {
  return tags.map((tag) => {
    if (typeof tag !== 'object' || tag.tag !== 'tag:yaml.org,2002:str' || !tag.stringify) return tag;
    const plain = tag.stringify;
    const stringify: NonNullable<ScalarTag['stringify']> = (item, ctx, onComment, onChompKeep) => {
      const text = (item as Scalar).value;
      return typeof text === 'string' && ESCAPED.test(text) ? escapedDoubleQuoted(text) : plain(item, ctx, onComment, onChompKeep);
    };
    return { ...tag, stringify } as ScalarTag;
  });
}

// The library's text for `value`, with such strings, keys and values alike, in
// double quotes.
export function yamlText(value: unknown, options: ToStringOptions = {}): string {
  const doc = new Document(value, { customTags: escapingStrings });
  visit(doc, {
    Scalar(_key, node) {
      if (typeof node.value === 'string' && readsAsAnotherType(node.value)) node.type = 'QUOTE_DOUBLE';
    },
  });
  return doc.toString(options);
}
