// What of a cluster object or a manifest may leave the page, and the resource context that
// "Ask AI" hands to the chat. Secrets are redacted here and only here, at any depth (a List,
// a SecretList, every document of a text, a manifest held in a string): every data and
// stringData value, and kubectl's last-applied copy of them, become "<redacted>". A text is
// judged by what a YAML reader makes of it, with aliases and merge keys expanded and names read
// without regard to case; text that cannot be read is not sent.
import { isScalar, parseAllDocuments, visit, type Document, type Node } from 'yaml';
import { yamlText } from '@/shared/yaml-text';
import type { ResourceContext } from '@/assistant/DrawerProvider';
import type { K8sObject } from './types';

export interface ContextKind {
  plural: string;
  kind: string;
  namespaced: boolean;
  group: string;
  version: string;
}

export const REDACTED = '<redacted>';
const LAST_APPLIED = 'kubectl.kubernetes.io/last-applied-configuration';

// The outcome of redacting a text: the text that may leave, or why none may.
export type Redacted = { ok: true; text: string } | { ok: false; reason: string };

type Obj = Record<string, unknown>;
// A plain object: a map as JSON and a YAML reader give it (a Date, bytes or a Map is not one).
const isObj = (v: unknown): v is Obj =>
  typeof v === 'object' && v !== null && [Object.prototype, null].includes(Object.getPrototypeOf(v) as object | null);

// A name as a reader that ignores case takes it ("KIND", "stringdata", the Kelvin sign).
const fold = (name: unknown): string | undefined => (typeof name === 'string' ? name.toUpperCase().toLowerCase() : undefined);
const kindOf = (value: Obj): string[] => Object.keys(value).filter((k) => fold(k) === 'kind').map((k) => fold(value[k]) ?? '');
const isValuesKey = (key: string) => fold(key) === 'data' || fold(key) === 'stringdata';
const READ_OPTIONS = { maxAliasCount: 100 } as const;

// A resolved value with the maps and sets that some tags give (!!omap, !!pairs, !!set) as plain
// objects and arrays, so that nothing in them goes unseen.
function plain(value: unknown, depth = 0): unknown {
  if (depth > 200) throw new Error('the document nests too deep');
  if (value instanceof Map) return Object.fromEntries([...value].map(([k, v]) => [String(k), plain(v, depth + 1)]));
  if (value instanceof Set) return [...value].map((v) => plain(v, depth + 1));
  if (Array.isArray(value)) return value.map((v) => plain(v, depth + 1));
  if (isObj(value)) return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v, depth + 1)]));
  return value;
}

// Whether an object is a Secret: its kind says so, or it stands where Secrets stand (the items
// of a SecretList, an object read as a Secret) with no kind of its own.
function secretObject(value: Obj, secret: boolean): boolean {
  const kinds = kindOf(value);
  return kinds.includes('secret') || (secret && kinds.length === 0);
}

const isSecretList = (value: Obj) => kindOf(value).includes('secretlist');

// Whether a string holds a manifest with a Secret in it (JSON or YAML, as an annotation or a
// config map's file may): such a string is a Secret value as a whole.
// A string that names both but cannot be read, or nests too deep to follow, counts as one.
// A Base64 string is judged by the text it holds too (a config map's binaryData).
function holdsSecret(text: string, depth = 0): boolean {
  if (text.length < 10) return false;
  if (!/kind/i.test(text) || !/secret/i.test(text)) {
    const decoded = /^[A-Za-z0-9+/=\s]+$/.test(text) ? base64Text(text.replace(/\s/g, '')) : null;
    return decoded !== null && decoded !== text && holdsSecret(decoded, depth + 1);
  }
  if (depth > 3) return true;
  let values: unknown[];
  try {
    const docs = parseAllDocuments(text, { merge: true });
    if (docs.some((d) => d.errors.length > 0)) return true;
    values = docs.map((d) => plain(d.toJS(READ_OPTIONS)));
  } catch {
    return true;
  }
  const found = (v: unknown, secret: boolean): boolean => {
    if (Array.isArray(v)) return v.some((x) => found(x, secret));
    // A string that reads as itself (a plain scalar) holds nothing more.
    if (typeof v === 'string') return v.trim() !== text.trim() && holdsSecret(v, depth + 1);
    if (!isObj(v)) return false;
    if (secretObject(v, secret) && Object.keys(v).some(isValuesKey)) return true;
    const list = isSecretList(v);
    return Object.entries(v).some(([k, x]) => found(x, list && fold(k) === 'items'));
  };
  return values.some((v) => found(v, false));
}

function redactValues(values: unknown): unknown {
  if (values === null || values === undefined) return values;
  if (!isObj(values)) return REDACTED;
  return Object.fromEntries(Object.keys(values).map((k) => [k, REDACTED]));
}

function redactLastApplied(metadata: unknown): unknown {
  if (!isObj(metadata)) return metadata;
  return Object.fromEntries(
    Object.entries(metadata).map(([k, annotations]) => [
      k,
      fold(k) === 'annotations' && isObj(annotations)
        ? Object.fromEntries(Object.entries(annotations).map(([a, v]) => [a, fold(a) === LAST_APPLIED ? REDACTED : v]))
        : annotations,
    ]),
  );
}

// A value with every Secret in it redacted, at any depth. `secret`: the value is a Secret
// even without a "kind" (the items of a SecretList, an object read as a Secret).
export function redactSecrets<T>(value: T, secret = false): T {
  if (Array.isArray(value)) return value.map((v) => redactSecrets(v, secret)) as T;
  if (typeof value === 'string') return (holdsSecret(value) ? REDACTED : value) as T;
  if (!isObj(value)) return value;
  const isSecret = secretObject(value, secret);
  const list = isSecretList(value);
  const out: Obj = {};
  for (const [k, v] of Object.entries(value)) {
    if (isSecret && isValuesKey(k)) out[k] = redactValues(v);
    else if (isSecret && fold(k) === 'metadata') out[k] = redactSecrets(redactLastApplied(v));
    else out[k] = redactSecrets(v, list && fold(k) === 'items');
  }
  return out as T;
}

// The object as it may leave the page; `kind` is the kind it was read as.
export function shareable(object: K8sObject, kind: string): K8sObject {
  return redactSecrets(object, kind === 'Secret');
}

// ---- Texts --------------------------------------------------------------------

interface Edit {
  start: number;
  end: number;
  text: string;
}

// A scalar as a text, the way both the resolved value and the node that wrote it give it.
const leafText = (value: unknown): string | null =>
  value === null || value === undefined || value === '' || isObj(value) || Array.isArray(value) ? null : String(value);

// Every name of a map, at any depth: a value may stand as one elsewhere.
function names(value: unknown, into: string[]): void {
  if (Array.isArray(value)) value.forEach((v) => names(v, into));
  else if (isObj(value))
    for (const [k, v] of Object.entries(value)) {
      into.push(k);
      names(v, into);
    }
}

function leaves(value: unknown, into: string[]): void {
  if (Array.isArray(value)) value.forEach((v) => leaves(v, into));
  else if (isObj(value)) Object.values(value).forEach((v) => leaves(v, into));
  else {
    const text = leafText(value);
    if (text !== null) into.push(text);
  }
}

// Every Secret value of a resolved value: data and stringData, at any depth, the last-applied
// copy, and every string that holds a Secret manifest of its own.
function secretValues(value: unknown, secret: boolean, into: Set<string>): void {
  if (Array.isArray(value)) return value.forEach((v) => secretValues(v, secret, into));
  if (typeof value === 'string') {
    if (holdsSecret(value)) into.add(value);
    return;
  }
  if (!isObj(value)) return;
  const isSecret = secretObject(value, secret);
  const list = isSecretList(value);
  for (const [k, v] of Object.entries(value)) {
    if (isSecret && isValuesKey(k)) {
      const found: string[] = [];
      leaves(v, found);
      found.forEach((s) => into.add(s));
    } else if (isSecret && fold(k) === 'metadata' && isObj(v)) {
      for (const [a, annotations] of Object.entries(v)) {
        if (fold(a) !== 'annotations' || !isObj(annotations)) continue;
        for (const [name, copy] of Object.entries(annotations)) {
          const text = leafText(copy);
          if (fold(name) === LAST_APPLIED && text !== null) into.add(text);
        }
      }
      secretValues(v, false, into);
    } else secretValues(v, list && fold(k) === 'items', into);
  }
}

// Whether the resolved documents keep no Secret value: every Secret's values are "<redacted>",
// and no value anywhere is one of `values`.
function keepsNone(resolved: readonly unknown[], values: ReadonlySet<string>): boolean {
  const all: string[] = [];
  leaves(resolved, all);
  const keys: string[] = [];
  names(resolved, keys);
  if (all.some((s) => values.has(s)) || keys.some((s) => values.has(s))) return false;
  // Nor within a longer text: a copy in an address or a command line.
  const parts = spellings(values);
  const texts = all.filter((s) => s !== REDACTED && s.length >= 2);
  if (texts.some((s) => s.split(REDACTED).some((part) => parts.some((v) => part.includes(v))))) return false;
  const left = new Set<string>();
  secretValues(resolved, false, left);
  return [...left].every((s) => s === REDACTED);
}

// The edit that puts "<redacted>" in place of a scalar node, in the node's own style.
function redactNode(text: string, node: Node): Edit | null {
  const [start, end] = node.range ?? [0, 0];
  if (end <= start) return null;
  let replacement = REDACTED;
  if (isScalar(node) && node.type === 'QUOTE_DOUBLE') replacement = `"${REDACTED}"`;
  else if (isScalar(node) && node.type === 'QUOTE_SINGLE') replacement = `'${REDACTED}'`;
  if (text[end - 1] === '\n') replacement += '\n';
  return { start, end, text: replacement };
}

// A Base64 value as the UTF-8 text it holds, or null.
function base64Text(value: string): string | null {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(atob(value), (c) => c.charCodeAt(0)));
  } catch {
    return null;
  }
}

function unreadable(what: string, message: string): string {
  return `${what} was not sent: it is not valid YAML (${message.split('\n')[0]}), so the Secret values in it cannot be found and redacted.`;
}

interface Reading {
  // The documents as a reader resolves them.
  resolved: unknown[];
  // Every Secret value of the text, as a reader sees it.
  values: Set<string>;
  // The replacements of every node that writes one of them, wherever it stands.
  edits: Edit[];
  // Where the text's Secrets and their values lie, as [start, end) offsets.
  regions: [number, number][];
  // Whether a comment stands within a Secret: it may hold what a value once was.
  commented: boolean;
}

function read(text: string): { ok: true; docs: Document.Parsed[]; resolved: unknown[] } | { ok: false; message: string } {
  const docs = parseAllDocuments(text, { merge: true });
  const broken = docs.find((d) => d.errors.length > 0);
  if (broken) return { ok: false, message: broken.errors[0]!.message };
  try {
    return { ok: true, docs, resolved: docs.map((d) => plain(d.toJS(READ_OPTIONS))) };
  } catch (e) {
    // An alias without its anchor, or one that grows too large.
    return { ok: false, message: e instanceof Error ? e.message : String(e) };
  }
}

function readSecrets(text: string): { ok: true; reading: Reading } | { ok: false; message: string } {
  const parsed = read(text);
  if (!parsed.ok) return parsed;
  const { docs, resolved } = parsed;
  const values = new Set<string>();
  secretValues(resolved, false, values);
  // A value already redacted gives nothing away.
  values.delete(REDACTED);
  // A Base64 value decoded is the same secret where it stands whole elsewhere.
  for (const s of [...values]) {
    const decoded = base64Text(s);
    if (decoded !== null && decoded.length >= 4) values.add(decoded);
  }
  const reading: Reading = { resolved, values, edits: [], regions: [], commented: false };
  if (values.size === 0) return { ok: true, reading };
  for (const doc of docs) {
    visit(doc, {
      Map(_key, node) {
        // A map that resolves to a Secret, through merge keys and aliases too.
        let value: unknown;
        try {
          value = plain(node.toJS(doc, READ_OPTIONS));
        } catch {
          value = null;
        }
        if (isObj(value) && kindOf(value).includes('secret') && node.range) {
          reading.regions.push([node.range[0], node.range[2]]);
          if (/(^|[ \t])#/m.test(text.slice(node.range[0], node.range[2]))) reading.commented = true;
        }
      },
      Scalar(_key, node) {
        const value = leafText(node.value);
        if (value === null || !values.has(value) || !node.range) return;
        reading.regions.push([node.range[0], node.range[1]]);
        const edit = redactNode(text, node);
        if (edit) reading.edits.push(edit);
      },
    });
  }
  return { ok: true, reading };
}

function applied(text: string, edits: readonly Edit[]): string {
  // Each node once: an edit within another is part of it. Built in one pass, so that a Secret
  // of many values takes no longer than its length.
  const out: string[] = [];
  let at = 0;
  for (const e of [...edits].sort((a, b) => a.start - b.start || b.end - a.end)) {
    if (e.start < at) continue;
    out.push(text.slice(at, e.start), e.text);
    at = e.end;
  }
  out.push(text.slice(at));
  return out.join('');
}

// Every value and name of a resolved value that is one of `values`, as "<redacted>", and
// every copy of one within a longer text.
function withoutValues(value: unknown, values: ReadonlySet<string>, parts = spellings(values)): unknown {
  if (Array.isArray(value)) return value.map((v) => withoutValues(v, values, parts));
  if (isObj(value))
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [values.has(k) ? REDACTED : k, withoutValues(v, values, parts)]));
  const text = leafText(value);
  if (text !== null && values.has(text)) return REDACTED;
  if (typeof value !== 'string') return value;
  let out = value;
  for (const v of parts) out = out.split(v).join(REDACTED);
  return out;
}

// A manifest (one or more documents, YAML or JSON) as it may leave the page: every node that
// writes a Secret's value replaced where it stands, the rest of the text as written. Where the
// text, so edited, would still give a Secret value to a reader, the documents go as the reader
// resolves them, redacted, without their anchors, merges and comments.
export function redactSecretText(text: string): Redacted {
  const secrets = readSecrets(text);
  if (!secrets.ok) return { ok: false, reason: unreadable('The manifest', secrets.message) };
  const { values, edits, resolved, commented } = secrets.reading;
  if (values.size === 0) return { ok: true, text };
  if (!commented) {
    const edited = applied(text, edits);
    const check = read(edited);
    if (check.ok && keepsNone(check.resolved, values)) return { ok: true, text: edited };
  }
  const plain = resolved.map((doc) => yamlText(withoutValues(redactSecrets(doc), values))).join('---\n');
  const again = read(plain);
  if (again.ok && keepsNone(again.resolved, values)) return { ok: true, text: plain };
  return { ok: false, reason: 'The manifest was not sent: its Secret values could not be redacted.' };
}

export const UNREAD_TEXT = '<redacted: this text names a Secret but does not read as YAML, so none of it is sent>';

// A free text (a terminal's lines, a code block) as it may leave the page: as it is when no
// Secret can be in it, redacted as a manifest when it reads as one, and none of it when it names
// a Secret but does not read (a shell prompt above a Secret's YAML, a table beside it).
export function redactFreeText(text: string): string {
  if (!holdsSecret(text)) return text;
  const out = redactSecretText(text);
  return out.ok ? out.text : UNREAD_TEXT;
}

// Top-level members that hold no Secret value.
const PLAIN_KEYS = new Set(['apiVersion', 'kind', 'type', 'immutable']);

// A piece of text redacted line by line: the value of every "key: value" line and every list
// item becomes "<redacted>", the lines of a block scalar too. A line that is neither (a JSON
// line, a wrapped value, an open flow collection) cannot be judged: then nothing is sent.
export function redactLines(text: string): Redacted {
  const refused: Redacted = { ok: false, reason: 'The selection was not sent: it holds part of a Secret, in lines whose values cannot be told apart.' };
  const out: string[] = [];
  let block = -1;
  for (const line of text.split('\n')) {
    const indent = /^ */.exec(line)![0].length;
    if (block >= 0 && (line.trim() === '' || indent > block)) {
      out.push(line.trim() === '' ? line : `${' '.repeat(indent)}${REDACTED}`);
      continue;
    }
    block = -1;
    const trimmed = line.trim();
    if (trimmed === '' || trimmed.startsWith('#') || trimmed === '---' || trimmed === '...' || trimmed === '-') {
      out.push(line);
      continue;
    }
    const pair = /^(\s*(?:-\s+)*)("[^"]*"|'[^']*'|[^\s:#'"{}[\],&*!|>-][^:#{}[\],]*?|-[^\s:#{}[\],][^:#{}[\],]*?)(\s*:)(?:\s+(.*))?$/.exec(line);
    if (pair) {
      const [, lead, key, colon, rest = ''] = pair;
      const value = rest.replace(/\s+#.*$/, '').trim();
      if (value === '') out.push(line);
      else if (/^[|>][-+0-9]*$/.test(value)) {
        out.push(line);
        block = lead!.length;
      } else if (lead === '' && PLAIN_KEYS.has(key!)) out.push(line);
      else if (/^[{[]/.test(value) && !balanced(value)) return refused;
      else out.push(`${lead}${key}${colon} ${REDACTED}`);
      continue;
    }
    const item = /^(\s*-\s+)([^{[].*)$/.exec(line);
    if (item && !/^["']?[^"']*["']?\s*:/.test(item[2]!)) {
      out.push(`${item[1]}${REDACTED}`);
      continue;
    }
    return refused;
  }
  return { ok: true, text: out.join('\n') };
}

function balanced(value: string): boolean {
  let depth = 0;
  for (const c of value.replace(/"(?:[^"\\]|\\.)*"|'[^']*'/g, '')) {
    if (c === '{' || c === '[') depth++;
    else if (c === '}' || c === ']') depth--;
  }
  return depth === 0;
}

// The texts a value may take in a text: as read, and for Base64 data decoded too, so that a copy
// of one elsewhere in a text is found.
function spellings(values: ReadonlySet<string>): string[] {
  const out = new Set<string>();
  for (const s of values) {
    if (s.length < 2) continue;
    out.add(s);
    const decoded = base64Text(s);
    if (decoded !== null && decoded.length >= 2) out.add(decoded);
  }
  return [...out].sort((a, b) => b.length - a.length);
}

// A selection of a text as it may go to the chat (`start` and `end` are its offsets in the
// text). Outside every Secret and every value a Secret takes it goes as it is; a selection that
// reaches into one (the map a Secret merges in, an anchor it names), or of a text that does not
// parse, is redacted line by line or not sent. A Secret's value found anywhere in it becomes
// "<redacted>" too.
export function redactSelection(text: string, start: number, end: number): Redacted {
  const selection = text.slice(start, end);
  const secrets = readSecrets(text);
  if (!secrets.ok) {
    const lines = redactLines(selection);
    return lines.ok ? lines : { ok: false, reason: unreadable('The selection', secrets.message) };
  }
  const inSecret = secrets.reading.regions.some(([s, e]) => start < e && end > s);
  const result = inSecret ? redactLines(selection) : { ok: true as const, text: selection };
  if (!result.ok) return result;
  let out = result.text;
  for (const v of spellings(secrets.reading.values)) out = out.split(v).join(REDACTED);
  return { ok: true, text: out };
}

// ---- The resource context ------------------------------------------------------------

export function buildResourceContext(object: K8sObject, kind: ContextKind): ResourceContext {
  const { apiVersion: _apiVersion, kind: _kind, ...members } = shareable(object, kind.kind);
  const document = { kind: kind.kind, apiVersion: kind.group ? `${kind.group}/${kind.version}` : kind.version, ...members };
  return {
    resourceType: kind.plural,
    resourceName: object.metadata?.name ?? `unknown-${kind.plural}`,
    namespace: kind.namespaced ? (object.metadata?.namespace ?? 'default') : '',
    namespaced: kind.namespaced,
    group: kind.group,
    version: kind.version,
    resourceContent: yamlText(document),
  };
}

// A pod as it may leave the page for an analysis: every container's literal
// env values become "<redacted>"; the names and references stay.
export function podWithoutEnvValues(pod: K8sObject): K8sObject {
  const spec = pod.spec as { containers?: unknown[]; initContainers?: unknown[] } | undefined;
  if (!spec) return pod;
  const clean = (list: unknown[] | undefined) =>
    list?.map((c) => {
      const container = c as { env?: { name: string; value?: string }[] };
      if (!Array.isArray(container.env)) return c;
      return { ...container, env: container.env.map((e) => ('value' in e ? { ...e, value: '<redacted>' } : e)) };
    });
  return {
    ...pod,
    spec: {
      ...spec,
      ...(spec.containers ? { containers: clean(spec.containers) } : {}),
      ...(spec.initContainers ? { initContainers: clean(spec.initContainers) } : {}),
    },
  };
}
