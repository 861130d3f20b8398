// Conflict-safe saves of the YAML tab. A replacement carries the
// resourceVersion it was edited from, so a change made in between answers
// 409. The save then reads the object again and, when the user's change and
// the server's change touch different fields (a status the controller wrote,
// a label or annotation it set), applies the user's change to the fresh
// object and sends it once more. Changes to the same field are the user's to
// resolve: the outcome names them with the server's object.
import type { K8sObject } from '../types';
import { forSave } from './rules';

type Path = readonly string[];
interface Change {
  path: Path;
  // Absent: the member was removed.
  value?: unknown;
}

// Members the server keeps: neither side's change to them counts, and a save
// never sends them (the resourceVersion is taken from the fresh object).
const SERVER_KEPT: Path[] = [['status'], ['metadata', 'resourceVersion'], ['metadata', 'generation'], ['metadata', 'managedFields'], ['metadata', 'uid'], ['metadata', 'creationTimestamp'], ['metadata', 'selfLink']];

const isMapping = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function same(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((x, i) => same(x, b[i]));
  const ka = Object.keys(a as object);
  const kb = Object.keys(b as object);
  return ka.length === kb.length && ka.every((k) => k in (b as object) && same((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

// The leaf changes from a to b: mappings are walked member by member; lists
// and scalars change as whole values (a list's items have no stable identity).
function changes(a: unknown, b: unknown, path: string[] = []): Change[] {
  if (same(a, b)) return [];
  if (!isMapping(a) || !isMapping(b)) return [b === undefined ? { path } : { path, value: b }];
  const out: Change[] = [];
  for (const key of new Set([...Object.keys(a), ...Object.keys(b)])) out.push(...changes(a[key], b[key], [...path, key]));
  return out;
}

const within = (inner: Path, outer: Path) => outer.length <= inner.length && outer.every((k, i) => inner[i] === k);
const overlap = (x: Path, y: Path) => within(x, y) || within(y, x);
const serverKept = (c: Change) => SERVER_KEPT.some((p) => within(c.path, p));

function at(object: unknown, path: Path): unknown {
  let v = object;
  for (const k of path) v = isMapping(v) ? v[k] : undefined;
  return v;
}

function applied(target: Record<string, unknown>, change: Change): void {
  let v = target;
  for (const k of change.path.slice(0, -1)) {
    if (!isMapping(v[k])) v[k] = {};
    v = v[k] as Record<string, unknown>;
  }
  const last = change.path[change.path.length - 1]!;
  if ('value' in change) v[last] = structuredClone(change.value);
  else delete v[last];
}

export type Merge = { ok: true; object: K8sObject } | { ok: false; fields: string[] };

// The user's change (base → mine) applied to the server's object (theirs).
// Fails with the dotted fields that both sides changed differently.
export function threeWay(base: K8sObject, mine: K8sObject, theirs: K8sObject): Merge {
  const ours = changes(base, mine).filter((c) => !serverKept(c));
  const their = changes(base, theirs).filter((c) => !serverKept(c));
  const clashes = new Set<string>();
  for (const c of ours) {
    for (const t of their) {
      if (!overlap(c.path, t.path)) continue;
      const shorter = c.path.length <= t.path.length ? c.path : t.path;
      if (!same(at(mine, shorter), at(theirs, shorter))) clashes.add(shorter.join('.'));
    }
  }
  if (clashes.size) return { ok: false, fields: [...clashes] };
  return { ok: true, object: withChanges(theirs, ours) };
}

function withChanges(server: K8sObject, ours: Change[]): K8sObject {
  const object = structuredClone(server) as Record<string, unknown>;
  for (const c of ours) applied(object, c);
  return object as K8sObject;
}

export type SaveOutcome =
  | { saved: K8sObject; merged: boolean }
  // The server's object, and the fields both sides changed (empty when it
  // changed again while the merged object was on its way).
  | { conflict: K8sObject; fields: string[] };

export interface SaveRoad {
  put(object: K8sObject): Promise<K8sObject>;
  read(): Promise<K8sObject>;
  isConflict(error: unknown): boolean;
}

// One save of an edit made from `base`: the edit as it is, and after a
// conflict at most one merged retry. Other failures are thrown.
export async function saveEdit(base: K8sObject, edited: K8sObject, road: SaveRoad): Promise<SaveOutcome> {
  try {
    return { saved: await road.put(forSave(edited, base)), merged: false };
  } catch (error) {
    if (!road.isConflict(error)) throw error;
  }
  const fresh = await road.read();
  const merge = threeWay(base, edited, fresh);
  if (!merge.ok) return { conflict: fresh, fields: merge.fields };
  try {
    return { saved: await road.put(forSave(merge.object, fresh)), merged: true };
  } catch (error) {
    if (!road.isConflict(error)) throw error;
    return { conflict: await road.read(), fields: [] };
  }
}

// The object without the members the server keeps: what the conflict
// dialog compares, so that it shows the fields a user can change.
export function withoutServerKept(object: K8sObject): K8sObject {
  const out = structuredClone(object) as Record<string, unknown>;
  for (const path of SERVER_KEPT) {
    const parent = at(out, path.slice(0, -1));
    if (isMapping(parent)) delete parent[path[path.length - 1]!];
  }
  return out as K8sObject;
}

// "Overwrite with My Edit": the user's own changes (base → edited) put over the
// server's object, the user's value winning on the fields both sides changed.
// What someone else changed elsewhere (an annotation, an image) stays as the
// server has it. Sent with the server's resourceVersion, it goes through
// unless the object changed once more.
export function overwriting(base: K8sObject, edited: K8sObject, server: K8sObject): K8sObject {
  return forSave(withChanges(server, changes(base, edited).filter((c) => !serverKept(c))), server);
}
