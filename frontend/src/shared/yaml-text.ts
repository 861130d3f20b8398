// YAML text for what leaves the screen: export files, the YAML tab, what is
// copied into a file and applied. kubectl and helm read YAML with 1.1 rules,
// where far more plain scalars are numbers, booleans or times than for the
// library's 1.2 ("0b101", "1_000", "1:20", "on", "2024-01-01"). A string that
// any YAML reader could take for another type is written in double quotes, as
// the service's own writer does; a quoted string always reads back as itself.
import { Document, visit, type ToStringOptions } from 'yaml';

// The words that name null, booleans, infinities and not-a-number in YAML 1.1
// or 1.2, or that Go's number parsing accepts, in any letter case.
const TYPE_WORD = /^(?:~|null|true|false|yes|no|on|off|y|n|<<|=|[-+]?(?:\.?inf|\.?nan|infinity))$/i;
// Text that starts like a number and holds only what numbers of any base,
// with "_" separators and base-60 parts, or dates and times can hold.
const NUMBER_START = /^[-+]?\.?[0-9]/;
const NUMBER_CHARS = /^[0-9a-fA-FxXoOpPtTzZ_:.+\- ]+$/;

export function readsAsAnotherType(text: string): boolean {
  return text === '' || TYPE_WORD.test(text) || (NUMBER_START.test(text) && NUMBER_CHARS.test(text));
}

// The library's text for `value`, with such strings, keys and values alike, in
// double quotes.
export function yamlText(value: unknown, options: ToStringOptions = {}): string {
  const doc = new Document(value);
  visit(doc, {
    Scalar(_key, node) {
      if (typeof node.value === 'string' && readsAsAnotherType(node.value)) node.type = 'QUOTE_DOUBLE';
    },
  });
  return doc.toString(options);
}
