// What of a cluster object or a manifest may leave the page, and the resource context that
// "Ask AI" hands to the chat. Secrets are redacted here and only here, at any depth (a List,
// a SecretList, every document of a text): every data and stringData value, and kubectl's
// last-applied copy of them, become "<redacted>". Text that cannot be read is not sent.
import { isAlias, isMap, isScalar, isSeq, parseAllDocuments, type Document, type Node } from 'yaml';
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
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

function redactValues(values: unknown): unknown {
  if (values === null || values === undefined) return values;
  if (!isObj(values)) return REDACTED;
  return Object.fromEntries(Object.keys(values).map((k) => [k, REDACTED]));
}

function redactLastApplied(metadata: unknown): unknown {
  if (!isObj(metadata) || !isObj(metadata.annotations) || !(LAST_APPLIED in metadata.annotations)) return metadata;
  return { ...metadata, annotations: { ...metadata.annotations, [LAST_APPLIED]: REDACTED } };
}

// A value with every Secret in it redacted, at any depth. `secret`: the value is a Secret
// even without a "kind" (the items of a SecretList, an object read as a Secret).
export function redactSecrets<T>(value: T, secret = false): T {
  if (Array.isArray(value)) return value.map((v) => redactSecrets(v, secret)) as T;
  if (!isObj(value)) return value;
  const kind = value.kind;
  const isSecret = kind === 'Secret' || (secret && kind === undefined);
  const out: Obj = {};
  for (const [k, v] of Object.entries(value)) {
    if (isSecret && (k === 'data' || k === 'stringData')) out[k] = redactValues(v);
    else if (isSecret && k === 'metadata') out[k] = redactSecrets(redactLastApplied(v));
    else out[k] = redactSecrets(v, kind === 'SecretList' && k === 'items');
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

function keyOf(node: unknown): unknown {
  return isScalar(node) ? node.value : undefined;
}

// The edit that puts "<redacted>" in place of a value node, in the value's own style. An alias
// of a map becomes a map of the same keys, so that a merge key ("<<: *base") still reads.
function redactNode(text: string, node: Node, edits: Edit[], doc: Document.Parsed): void {
  const [start, end] = node.range ?? [0, 0];
  if (end <= start) return;
  let replacement = REDACTED;
  const target = isAlias(node) ? node.resolve(doc) : undefined;
  if (isMap(target)) replacement = `{${target.items.map((p) => `${JSON.stringify(String(keyOf(p.key)))}: "${REDACTED}"`).join(', ')}}`;
  else if (isScalar(node) && node.type === 'QUOTE_DOUBLE') replacement = `"${REDACTED}"`;
  else if (isScalar(node) && node.type === 'QUOTE_SINGLE') replacement = `'${REDACTED}'`;
  if (text[end - 1] === '\n') replacement += '\n';
  edits.push({ start, end, text: replacement });
}

// Every alias in a Secret's value, so that the anchors they name are redacted where they are
// written, inside the Secret or not.
function aliasesIn(node: unknown, into: Node[]): void {
  if (isAlias(node)) into.push(node);
  else if (isMap(node)) for (const pair of node.items) aliasesIn(pair.value, into);
  else if (isSeq(node)) for (const item of node.items) aliasesIn(item, into);
}

// The edits that redact every value of an anchored node, following the aliases within it.
function redactAnchored(text: string, node: unknown, doc: Document.Parsed, edits: Edit[], seen: Set<unknown>): void {
  if (seen.has(node)) return;
  seen.add(node);
  if (isAlias(node)) redactAnchored(text, node.resolve(doc), doc, edits, seen);
  else if (isMap(node)) for (const pair of node.items) redactAnchored(text, pair.value, doc, edits, seen);
  else if (isSeq(node)) for (const item of node.items) redactAnchored(text, item, doc, edits, seen);
  else if (isScalar(node) && node.value !== null) redactNode(text, node, edits, doc);
}

function secretEdits(text: string, doc: Document.Parsed, node: unknown, inSecretList: boolean, reading: Reading): void {
  const { edits, regions, aliases } = reading;
  if (isSeq(node)) {
    for (const item of node.items) secretEdits(text, doc, item, inSecretList, reading);
    return;
  }
  if (!isMap(node)) return;
  const kindPair = node.items.find((p) => keyOf(p.key) === 'kind');
  const kind = kindPair && isScalar(kindPair.value) ? kindPair.value.value : undefined;
  const isSecret = kind === 'Secret' || (inSecretList && kind === undefined);
  if (isSecret && node.range) regions.push([node.range[0], node.range[2]]);
  for (const pair of node.items) {
    const key = keyOf(pair.key);
    const value = pair.value as Node | null;
    if (!value) continue;
    if (isSecret && (key === 'data' || key === 'stringData')) {
      aliasesIn(value, aliases);
      if (isMap(value)) {
        for (const entry of value.items) if (entry.value) redactNode(text, entry.value as Node, edits, doc);
      } else if (!(isScalar(value) && value.value === null)) {
        redactNode(text, value, edits, doc);
      }
      continue;
    }
    if (isSecret && key === 'metadata' && isMap(value)) {
      const annotations = value.items.find((p) => keyOf(p.key) === 'annotations')?.value;
      const copy = isMap(annotations) ? annotations.items.find((p) => keyOf(p.key) === LAST_APPLIED)?.value : undefined;
      if (copy) {
        aliasesIn(copy, aliases);
        redactNode(text, copy as Node, edits, doc);
      }
    }
    secretEdits(text, doc, value, kind === 'SecretList' && key === 'items', reading);
  }
}

function unreadable(what: string, message: string): string {
  return `${what} was not sent: it is not valid YAML (${message.split('\n')[0]}), so the Secret values in it cannot be found and redacted.`;
}

interface Reading {
  // The replacements of every Secret value where it is written.
  edits: Edit[];
  // Where the text's Secrets lie, as [start, end) offsets.
  regions: [number, number][];
  // The aliases that a Secret's values take; their anchors hold Secret values too.
  aliases: Node[];
}

function readSecrets(text: string): { ok: true; reading: Reading; values: unknown[] } | { ok: false; message: string } {
  const docs = parseAllDocuments(text);
  const broken = docs.find((d) => d.errors.length > 0);
  if (broken) return { ok: false, message: broken.errors[0]!.message };
  let values: unknown[];
  try {
    values = docs.map((d) => d.toJS({ maxAliasCount: 100 }) as unknown);
  } catch (e) {
    // An alias without its anchor, or one that grows too large.
    return { ok: false, message: e instanceof Error ? e.message : String(e) };
  }
  const reading: Reading = { edits: [], regions: [], aliases: [] };
  for (const doc of docs) {
    const from = reading.aliases.length;
    secretEdits(text, doc, doc.contents, false, reading);
    const seen = new Set<unknown>();
    for (const alias of reading.aliases.slice(from)) redactAnchored(text, alias, doc, reading.edits, seen);
  }
  return { ok: true, reading, values };
}

// A manifest (one or more documents, YAML or JSON) as it may leave the page: every Secret's
// values replaced where they stand, the rest of the text as written.
export function redactSecretText(text: string): Redacted {
  const read = readSecrets(text);
  if (!read.ok) return { ok: false, reason: unreadable('The manifest', read.message) };
  // Values are replaced where they are written: an alias elsewhere only names an anchor; an
  // alias inside a Secret is replaced itself, and so is every value its anchor holds, wherever
  // that stands.
  const { edits } = read.reading;
  if (edits.length === 0) return { ok: true, text };
  // Each value once: an edit that lies within another (an anchor inside a Secret) is part of it.
  const kept: Edit[] = [];
  for (const e of [...edits].sort((a, b) => a.start - b.start || b.end - a.end)) {
    const last = kept[kept.length - 1];
    if (!last || e.start >= last.end) kept.push(e);
  }
  let out = text;
  for (const e of kept.reverse()) out = out.slice(0, e.start) + e.text + out.slice(e.end);
  return { ok: true, text: out };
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

// Every text within a value (a merge key's map holds values of its own).
function stringLeaves(value: unknown): unknown[] {
  if (Array.isArray(value)) return value.flatMap(stringLeaves);
  if (isObj(value)) return Object.values(value).flatMap(stringLeaves);
  return [value];
}

// Every Secret value of an object, as stored and, for "data", decoded: so that a copy of one
// elsewhere in a text is found too.
function secretValues(value: unknown, secret: boolean, into: Set<string>): void {
  if (Array.isArray(value)) return value.forEach((v) => secretValues(v, secret, into));
  if (!isObj(value)) return;
  const kind = value.kind;
  const isSecret = kind === 'Secret' || (secret && kind === undefined);
  for (const [k, v] of Object.entries(value)) {
    if (isSecret && (k === 'data' || k === 'stringData') && isObj(v)) {
      for (const s of stringLeaves(v)) {
        if (typeof s !== 'string' || s.length < 2) continue;
        into.add(s);
        if (k === 'data') {
          try {
            const decoded = new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(atob(s), (c) => c.charCodeAt(0)));
            if (decoded.length >= 2) into.add(decoded);
          } catch {
            // Not Base64: the stored text alone.
          }
        }
      }
    } else secretValues(v, kind === 'SecretList' && k === 'items', into);
  }
}

// A selection of a text as it may go to the chat (`start` and `end` are its offsets in the
// text). Outside every Secret it goes as it is; a selection that reaches into a Secret, or of
// a text that does not parse, is redacted line by line or not sent. A Secret's value found
// anywhere in it becomes "<redacted>" too.
export function redactSelection(text: string, start: number, end: number): Redacted {
  const selection = text.slice(start, end);
  const read = readSecrets(text);
  if (!read.ok) {
    const lines = redactLines(selection);
    return lines.ok ? lines : { ok: false, reason: unreadable('The selection', read.message) };
  }
  const inSecret = read.reading.regions.some(([s, e]) => start < e && end > s);
  const result = inSecret ? redactLines(selection) : { ok: true as const, text: selection };
  if (!result.ok) return result;
  const values = new Set<string>();
  for (const value of read.values) secretValues(value, false, values);
  let out = result.text;
  for (const v of [...values].sort((a, b) => b.length - a.length)) out = out.split(v).join(REDACTED);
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
