// The detail screens' rules that need no screen: texts of schedules, ages,
// durations and leases, the job and cron job states, Base64, and what a save
// sends.
import { isScalar, parse, parseAllDocuments } from 'yaml';
import { readsAsAnotherType, yamlText } from '@/shared/yaml-text';
import { kiText, timeOf } from '../format';
import { quantityOr0 } from '../quantity';
import type { K8sObject } from '../types';

const DAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const NUMBER = /^\d+$/;

// "0 3 * * 1" → "Every Monday at 3:00"; what it cannot read stays as written.
export function cronText(schedule: string | undefined): string {
  if (!schedule) return 'No schedule defined';
  const fields = schedule.trim().split(/\s+/);
  if (fields.length !== 5) return schedule;
  const [m, h, dom, mon, dow] = fields as [string, string, string, string, string];
  if (fields.every((f) => f === '*')) return 'Every minute';
  if (dom !== '*' || mon !== '*' || !NUMBER.test(m)) return schedule;
  if (h === '*' && dow === '*') return `Every hour at ${Number(m)} minutes past the hour`;
  if (!NUMBER.test(h)) return schedule;
  const at = `${Number(h)}:${m.padStart(2, '0')}`;
  if (dow === '*') return `Every day at ${at}`;
  if (NUMBER.test(dow)) return `Every ${DAYS[Number(dow) % 7]} at ${at}`;
  return schedule;
}

// Summary-card ages: "<s>s", "<m>m", "<h>h", "<d>d", rounded.
export function detailAge(timestamp: string | undefined, now = Date.now()): string {
  if (!timestamp) return 'N/A';
  const seconds = Math.max(0, (now - timeOf(timestamp)) / 1000);
  if (seconds < 60) return `${Math.round(seconds)}s`;
  if (seconds < 3600) return `${Math.round(seconds / 60)}m`;
  if (seconds < 86_400) return `${Math.round(seconds / 3600)}h`;
  return `${Math.round(seconds / 86_400)}d`;
}

// A job's run time from start to completion (or now).
export function durationText(start: string | undefined, end: string | undefined, now = Date.now()): string {
  if (!start) return 'N/A';
  const ms = (end ? timeOf(end) : now) - timeOf(start);
  if (ms < 1000) return `${Math.max(0, ms)}ms`;
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

export type JobState = 'Completed' | 'Failed' | 'Running' | 'Pending';

export function jobStatus(job: K8sObject): JobState {
  const succeeded = job.status?.succeeded ?? 0;
  const failed = job.status?.failed ?? 0;
  if (succeeded >= (job.spec?.completions ?? 1)) return 'Completed';
  if (job.spec?.backoffLimit !== undefined && failed >= job.spec.backoffLimit) return 'Failed';
  if ((job.status?.active ?? 0) > 0) return 'Running';
  return 'Pending';
}

export function cronJobStatus(cronJob: K8sObject): 'Suspended' | 'Active' | 'Scheduled' {
  if (cronJob.spec?.suspend === true) return 'Suspended';
  if (cronJob.status?.lastScheduleTime && !cronJob.status?.lastSuccessfulTime) return 'Active';
  return 'Scheduled';
}

// Each job counted once: active, else succeeded, else failed.
export function jobsHistory(jobs: readonly K8sObject[]): { active: number; succeeded: number; failed: number } {
  const out = { active: 0, succeeded: 0, failed: 0 };
  for (const job of jobs) {
    if ((job.status?.active ?? 0) > 0) out.active += 1;
    else if ((job.status?.succeeded ?? 0) > 0) out.succeeded += 1;
    else if ((job.status?.failed ?? 0) > 0) out.failed += 1;
  }
  return out;
}

export function leaseActive(lease: K8sObject, now = Date.now()): boolean {
  const renew = lease.spec?.renewTime as string | undefined;
  return Boolean(renew) && now - timeOf(renew) < 60_000;
}

const unit = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

export function leaseDurationText(seconds: number | undefined): string {
  if (seconds === undefined || seconds === null) return 'N/A';
  if (seconds < 60) return unit(seconds, 'second');
  if (seconds < 3600) return unit(Math.floor(seconds / 60), 'minute');
  return unit(Math.floor(seconds / 3600), 'hour');
}

export function renewalText(renewTime: string | undefined, now = Date.now()): string {
  if (!renewTime) return 'Never renewed';
  const seconds = (now - timeOf(renewTime)) / 1000;
  if (seconds < 1) return 'Just now';
  if (seconds < 60) return `${Math.floor(seconds)} seconds ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} minutes ago`;
  if (seconds < 86_400) return `${Math.floor(seconds / 3600)} hours ago`;
  return `${Math.floor(seconds / 86_400)} days ago`;
}

export type Tone = 'green' | 'yellow' | 'red' | 'purple' | 'grey';

export function priorityTone(value: number | undefined): Tone {
  if (value === undefined || value === null) return 'grey';
  if (value >= 1_000_000) return 'red';
  if (value >= 10_000) return 'yellow';
  if (value >= 0) return 'green';
  return 'purple';
}

export function statusTone(status: string | undefined): Tone {
  const s = (status ?? '').toLowerCase();
  if (['running', 'active', 'ready', 'succeeded', 'bound', 'available', 'completed', 'true'].includes(s)) return 'green';
  if (['pending', 'waiting', 'progressing', 'suspended'].includes(s)) return 'yellow';
  if (['failed', 'error', 'lost', 'false', 'terminating'].includes(s)) return 'red';
  return 'grey';
}

// Base64 of UTF-8 text, and back; undefined when the input does not decode.
export function decodeBase64(input: string): string | undefined {
  const text = input.replace(/\s+/g, '');
  // Padded, as the API server writes it.
  if (text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return undefined;
  try {
    const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return undefined;
  }
}

export function encodeBase64(input: string): string {
  let binary = '';
  for (const byte of new TextEncoder().encode(input)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

// The object as the YAML tab shows it.
export function toYaml(object: unknown): string {
  if (object && typeof object === 'object' && !Array.isArray(object)) {
    const metadata = (object as K8sObject).metadata;
    if (metadata && typeof metadata === 'object') {
      const { managedFields: _managed, ...kept } = metadata;
      // The members keep their order.
      return dumpYaml({ ...object, metadata: kept });
    }
  }
  return dumpYaml(object);
}

// The YAML library's text for the object, written directly when every key and
// scalar is of the plain kinds most objects hold (a large config map takes tens
// of milliseconds through the library's document model); anything else goes
// through the library.
function dumpYaml(value: unknown): string {
  const lines: string[] = [];
  if (value && typeof value === 'object' && Object.keys(value).length > 0 && plainBlock(value, '', lines)) return lines.join('\n') + '\n';
  return yamlText(value, { indent: 2, lineWidth: 0 });
}

// Strings that the library writes unquoted, or in double quotes when some YAML
// reader would take them for another type (their characters need no escapes).
const PLAIN = /^[A-Za-z0-9_/][A-Za-z0-9_./:-]*(?: [A-Za-z0-9_./:-]+)*$/;
const COLON_BREAK = /:(?: |$)/;
const MAX_IMPLICIT_KEY = 1024;

function plainScalar(value: unknown): string | undefined {
  if (value === null) return 'null';
  if (typeof value === 'boolean') return String(value);
  if (typeof value === 'number') return Number.isSafeInteger(value) && !Object.is(value, -0) ? String(value) : undefined;
  if (typeof value === 'bigint') return String(value);
  if (typeof value !== 'string' || !PLAIN.test(value) || COLON_BREAK.test(value)) return undefined;
  return readsAsAnotherType(value) ? `"${value}"` : value;
}

function emptyCollection(value: unknown): string | undefined {
  if (Array.isArray(value)) return value.length === 0 ? '[]' : undefined;
  if (value && typeof value === 'object' && Object.getPrototypeOf(value) === Object.prototype) return Object.keys(value).length === 0 ? '{}' : undefined;
  return undefined;
}

// A non-empty map or sequence as block lines at `indent`; false when some part
// needs the library. The first line's indent is left to the caller for a map
// or a sequence inside a sequence item ("- a: 1", "- - 1").
function plainBlock(value: object, indent: string, lines: string[]): boolean {
  if (Array.isArray(value)) {
    for (const item of value) {
      const leaf = plainScalar(item) ?? emptyCollection(item);
      if (leaf !== undefined) {
        lines.push(`${indent}- ${leaf}`);
        continue;
      }
      if (!item || typeof item !== 'object') return false;
      const start = lines.length;
      if (!plainBlock(item, `${indent}  `, lines)) return false;
      lines[start] = `${indent}- ${lines[start]!.slice(indent.length + 2)}`;
    }
    return true;
  }
  if (Object.getPrototypeOf(value) !== Object.prototype) return false;
  for (const [key, member] of Object.entries(value)) {
    const written = plainScalar(key);
    // A key written plain ends its ":" within 1,024 characters, or no reader
    // takes it back; the library writes a longer one as an explicit key.
    if (written === undefined || written.length > MAX_IMPLICIT_KEY) return false;
    const leaf = plainScalar(member) ?? emptyCollection(member);
    if (leaf !== undefined) {
      lines.push(`${indent}${written}: ${leaf}`);
      continue;
    }
    if (!member || typeof member !== 'object') return false;
    lines.push(`${indent}${written}:`);
    if (!plainBlock(member, `${indent}  `, lines)) return false;
  }
  return true;
}

// The documents of a text that hold something: a trailing "---" opens an
// empty one, which is no second object.
function filledDocuments(text: string, exact = false) {
  return parseAllDocuments(text, exact ? { intAsBigInt: true } : {}).filter((doc) => !(doc.contents === null || (isScalar(doc.contents) && doc.contents.value === null)));
}

// The screens that save one object refuse a text of several documents.
export function multiDocumentRefusal(text: string): string | null {
  const count = filledDocuments(text).length;
  return count > 1 ? `The text holds ${count} documents; this screen saves one object at a time.` : null;
}

// Integers a number cannot hold stay BigInt values, the others are numbers.
const exactInteger = (_key: unknown, value: unknown) => (typeof value === 'bigint' && value >= MIN_SAFE && value <= MAX_SAFE ? Number(value) : value);
const MIN_SAFE = BigInt(Number.MIN_SAFE_INTEGER);
const MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);

// The object of a YAML text; with `exact`, integers beyond 2^53 keep their
// digits as BigInt values (the YAML tab's save writes them so).
export function fromYaml(text: string, { exact = false } = {}): K8sObject {
  const refusal = multiDocumentRefusal(text);
  if (refusal) throw new Error(refusal);
  try {
    const docs = parseAllDocuments(text, exact ? { intAsBigInt: true } : {});
    if (docs.length > 1 && docs.every((doc) => doc.errors.length === 0)) return (filledDocuments(text, exact)[0]?.toJS(exact ? { reviver: exactInteger } : {}) ?? null) as K8sObject;
    return (exact ? parse(text, exactInteger, { intAsBigInt: true }) : parse(text)) as K8sObject;
  } catch (error) {
    throw new Error(`Failed to parse YAML: ${error instanceof Error ? error.message : String(error)}`);
  }
}

// Why an edited text cannot replace an object, or null when it can: it must
// be one mapping with apiVersion, kind and metadata.name. A list or a plain
// value would reach the server as an object of numbered members, or as none.
export function unsavable(value: unknown): string | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    return 'The YAML must be one object with apiVersion, kind and metadata, not a list or a single value';
  }
  const doc = value as { apiVersion?: unknown; kind?: unknown; metadata?: unknown };
  if (typeof doc.kind !== 'string' || !doc.kind || typeof doc.apiVersion !== 'string' || !doc.apiVersion) return "Resource must have 'kind' and 'apiVersion' fields";
  const metadata = doc.metadata as { name?: unknown } | null | undefined;
  if (typeof metadata !== 'object' || metadata === null || typeof metadata.name !== 'string' || !metadata.name) return "Resource must have 'metadata.name' field";
  return null;
}

// What a save sends: the edited object without the members the server keeps
// (uid, creation time, generation, managed fields, self link, status), with
// the resourceVersion of `from`, the object the edit was made from, whatever
// the text holds. A change made in between then answers 409 instead of being
// overwritten, even when the user removed or changed that line. The
// finalizers stay as edited.
export function forSave(object: K8sObject, from: K8sObject): K8sObject {
  const { status: _status, ...rest } = object;
  const resourceVersion = from.metadata?.resourceVersion;
  if (!rest.metadata && !resourceVersion) return rest;
  const { uid: _uid, creationTimestamp: _created, generation: _generation, managedFields: _managed, selfLink: _self, resourceVersion: _version, ...metadata } = rest.metadata ?? {};
  return { ...rest, metadata: resourceVersion ? { ...metadata, resourceVersion } : metadata };
}

// Changed-line counts of a diff: lines only in the new text, lines only in
// the old one, and the new text's lines outside the changes (a longest
// common subsequence of lines).
export function diffCounts(before: string, after: string): { additions: number; deletions: number; unchanged: number } {
  const a = before.split('\n');
  const b = after.split('\n');
  // Common head and tail first: most edits touch few lines.
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head += 1;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail += 1;
  const x = a.slice(head, a.length - tail);
  const y = b.slice(head, b.length - tail);
  let common = 0;
  if (x.length && y.length) {
    let prev = new Uint32Array(y.length + 1);
    let row = new Uint32Array(y.length + 1);
    for (let i = 1; i <= x.length; i += 1) {
      for (let j = 1; j <= y.length; j += 1) row[j] = x[i - 1] === y[j - 1] ? prev[j - 1]! + 1 : Math.max(prev[j]!, row[j - 1]!);
      [prev, row] = [row, prev];
    }
    common = prev[y.length]!;
  }
  const same = head + tail + common;
  return { additions: b.length - same, deletions: a.length - same, unchanged: same };
}

// Both texts as the diff compares them: re-dumped when they parse. The diff
// only shows the text, so duplicate keys are not searched for (that search
// costs the square of a map's size).
export function normalisedForDiff(text: string): string {
  try {
    return yamlText(parse(text, { uniqueKeys: false }), { indent: 2, lineWidth: 0 });
  } catch {
    return text;
  }
}

// "app=web,tier=front" from spec.selector.matchLabels; empty without labels.
export function selectorOf(object: K8sObject): string {
  const labels = (object.spec?.selector?.matchLabels ?? {}) as Record<string, string>;
  return Object.entries(labels)
    .map(([k, v]) => `${k}=${v}`)
    .join(',');
}

type ContainerStatus = { ready?: boolean; state?: { running?: unknown; waiting?: unknown; terminated?: unknown } };

// The managed pods table's container summary of one pod.
export function containerSummary(pod: K8sObject): string {
  const statuses = (pod.status?.containerStatuses ?? []) as ContainerStatus[];
  const total = (pod.spec?.containers ?? []).length || statuses.length;
  if (total === 0) return 'No containers';
  const ready = statuses.filter((s) => s.ready).length;
  if (ready === total) return 'All containers ready';
  const waiting = statuses.filter((s) => s.state?.waiting).length;
  const terminated = statuses.filter((s) => s.state?.terminated).length;
  const running = statuses.filter((s) => s.state?.running).length;
  if (waiting) return `${waiting} container(s) waiting, ${ready}/${total} ready`;
  if (terminated) return `${terminated} container(s) terminated, ${ready}/${total} ready`;
  if (running) return `${running} container(s) running, ${ready}/${total} ready`;
  return `${ready}/${total} containers ready`;
}

// Events of one object, newest first.
export function eventsOf(events: readonly K8sObject[], name?: string, kind?: string, namespace?: string): K8sObject[] {
  type Involved = { name?: string; kind?: string; namespace?: string };
  const kept = events.filter((e) => {
    const target = (e.involvedObject ?? {}) as Involved;
    if (name && target.name !== name) return false;
    if (kind && target.kind !== kind) return false;
    if (namespace && target.namespace && target.namespace !== namespace) return false;
    return true;
  });
  return kept.sort((x, y) => timeOf((y.lastTimestamp as string) ?? y.metadata?.creationTimestamp) - timeOf((x.lastTimestamp as string) ?? x.metadata?.creationTimestamp));
}

// The node card's memory: the usage of the metrics API ("1843200Ki") in MiB or
// GiB, with its share of the node's capacity when that is known.
export function nodeMemoryText(usage: string, capacity: string | undefined): string {
  const used = quantityOr0(usage) / 1024;
  const total = quantityOr0(capacity) / 1024;
  return `${kiText(used)} used${total > 0 ? ` (${Math.round((used / total) * 100)}%)` : ''}`;
}
