// Conflict-safe saves of the YAML tab. A replacement carries the
// resourceVersion it was edited from, so a change made in between answers
// 409. The save then reads the object again and, when the user's change and
// the server's change touch different fields (a status the controller wrote,
// a label or annotation it set), applies the user's change to the fresh
// object and sends it once more. Changes to the same field are the user's to
// resolve: the outcome names them with the server's object.
import { withExactIntegers } from '@/shared/exact-json';
import type { K8sObject } from '../types';
import { forSave } from './rules';

// A step into an object: a mapping's member, or the item of a keyed list
// whose key member (`by`) has the value `id`.
type Step = string | { by: string; id: string | number };
type Path = readonly Step[];
interface Change {
  path: Path;
  // Absent: the member was removed.
  value?: unknown;
}

// Members the server keeps: neither side's change to them counts, and a save
// never sends them (the resourceVersion is taken from the fresh object).
const SERVER_KEPT: Path[] = [['status'], ['metadata', 'resourceVersion'], ['metadata', 'generation'], ['metadata', 'managedFields'], ['metadata', 'uid'], ['metadata', 'creationTimestamp'], ['metadata', 'selfLink']];

const isMapping = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
// A mapping's own member, and one set as its own: "__proto__" is a key like
// any other here (a config map may hold one), never the object's prototype.
const own = (v: unknown, key: string): unknown => (isMapping(v) && Object.hasOwn(v, key) ? v[key] : undefined);
const setOwn = (v: Record<string, unknown>, key: string, value: unknown) => Object.defineProperty(v, key, { value, writable: true, enumerable: true, configurable: true });

function same(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((x, i) => same(x, b[i]));
  const ka = Object.keys(a as object);
  const kb = Object.keys(b as object);
  return ka.length === kb.length && ka.every((k) => k in (b as object) && same((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

// The member that names the items of a list, as the server's strategic merge
// has it: container ports by their port, volume mounts by their path, and
// containers, env, volumes and other lists of named items by `name`. None
// when an item lacks it or two items share it: such a list is one value.
const KEYS: Record<string, string[]> = { ports: ['containerPort', 'port', 'name'], volumeMounts: ['mountPath'], volumeDevices: ['devicePath'], hostAliases: ['ip'] };

function keyOf(member: Step | undefined, lists: unknown[][]): string | undefined {
  if (!lists.some((list) => list.length)) return undefined;
  const candidates = (typeof member === 'string' && KEYS[member]) || ['name'];
  return candidates.find((by) =>
    lists.every((list) => {
      const ids = list.map((item) => (isMapping(item) ? item[by] : undefined));
      return ids.every((id) => typeof id === 'string' || typeof id === 'number') && new Set(ids).size === ids.length;
    }),
  );
}

const itemOf = (list: unknown[], step: { by: string; id: unknown }) => list.find((item) => isMapping(item) && item[step.by] === step.id);

// The leaf changes from a to b: mappings are walked member by member, keyed
// lists item by item (a list without keys changes as a whole value). A
// mapping or keyed list missing on one side is an empty one there, so a map
// added beside another writer's is compared entry by entry.
function changes(a: unknown, b: unknown, path: Step[] = []): Change[] {
  if (same(a, b)) return [];
  if (a === undefined && isMapping(b)) a = {};
  if (isMapping(a) && isMapping(b)) {
    const out: Change[] = [];
    for (const key of new Set([...Object.keys(a), ...Object.keys(b)])) out.push(...changes(own(a, key), own(b, key), [...path, key]));
    return out;
  }
  if (a === undefined && Array.isArray(b)) a = [];
  if (Array.isArray(a) && Array.isArray(b)) {
    const by = keyOf(path[path.length - 1], [a, b]);
    if (by) {
      const ids = new Set([...a, ...b].map((item) => (item as Record<string, string | number>)[by]!));
      const out: Change[] = [];
      for (const id of ids) {
        const step = { by, id };
        out.push(...changes(itemOf(a, step), itemOf(b, step), [...path, step]));
      }
      return out;
    }
  }
  return [b === undefined ? { path } : { path, value: b }];
}

const sameStep = (x: Step, y: Step) => (typeof x === 'string' || typeof y === 'string' ? x === y : x.by === y.by && x.id === y.id);
const within = (inner: Path, outer: Path) => outer.length <= inner.length && outer.every((k, i) => sameStep(inner[i]!, k));
const overlap = (x: Path, y: Path) => within(x, y) || within(y, x);
const serverKept = (c: Change) => SERVER_KEPT.some((p) => within(c.path, p));
const dotted = (path: Path) => path.map((k, i) => (typeof k === 'string' ? `${i ? '.' : ''}${k}` : `[${k.by}=${k.id}]`)).join('');

function at(object: unknown, path: Path): unknown {
  let v = object;
  for (const k of path) v = typeof k === 'string' ? own(v, k) : Array.isArray(v) ? itemOf(v, k) : undefined;
  return v;
}

// `source` is the object the change was taken from: an item missing in the
// target on the way is copied from there whole.
function applied(target: Record<string, unknown>, change: Change, source: unknown): void {
  // The parent of the changed member, made where it is missing.
  let v: Record<string, unknown> | unknown[] = target;
  for (const [i, k] of change.path.slice(0, -1).entries()) {
    const next = change.path[i + 1]!;
    const fresh = () => (typeof next === 'string' ? {} : []);
    const fits = (x: unknown) => (typeof next === 'string' ? isMapping(x) : Array.isArray(x));
    if (typeof k === 'string') {
      const parent = v as Record<string, unknown>;
      if (!fits(own(parent, k))) setOwn(parent, k, fresh());
      v = parent[k] as Record<string, unknown> | unknown[];
    } else {
      const list = v as unknown[];
      let item = itemOf(list, k);
      if (!isMapping(item)) {
        const whole = at(source, change.path.slice(0, i + 1));
        list.push((item = isMapping(whole) ? structuredClone(whole) : { [k.by]: k.id }));
      }
      v = item as Record<string, unknown>;
    }
  }
  const last = change.path[change.path.length - 1]!;
  if (typeof last === 'string') {
    const parent = v as Record<string, unknown>;
    if ('value' in change) setOwn(parent, last, structuredClone(change.value));
    else delete parent[last];
    return;
  }
  const list = v as unknown[];
  const index = list.findIndex((item) => isMapping(item) && item[last.by] === last.id);
  if (!('value' in change)) {
    if (index >= 0) list.splice(index, 1);
  } else if (index >= 0) list[index] = structuredClone(change.value);
  else list.push(structuredClone(change.value));
}

type Id = string | number;
const sameOrder = (a: Id[], b: Id[]) => a.length === b.length && a.every((id, i) => id === b[i]);

// Where `id`, an item of `from` missing in `out`, goes in `out`: after the
// item before it in `from`, or before the one after it when it came first;
// last when nothing after it is in `out` (an item added at the end stays at
// the end).
function place(out: Id[], from: Id[], index: number): void {
  const placed = new Set(out);
  const id = from[index]!;
  if (!from.slice(index + 1).some((x) => placed.has(x))) {
    out.push(id);
    return;
  }
  for (let i = index - 1; i >= 0; i -= 1) {
    if (placed.has(from[i]!)) {
      out.splice(out.indexOf(from[i]!) + 1, 0, id);
      return;
    }
  }
  const next = from.slice(index + 1).find((x) => placed.has(x))!;
  out.splice(out.indexOf(next), 0, id);
}

// The order of a keyed list's items after a merge (their ids in `present`):
// the order of the side that moved the items all three versions share (the
// user's when neither or only they did), with the other side's own items
// beside their neighbours. Both sides moved them, differently: null, unless
// the user's order wins (the overwrite).
function mergedOrder(base: Id[], mine: Id[], theirs: Id[], present: Set<Id>, userWins: boolean): Id[] | null {
  const inMine = new Set(mine);
  const inTheirs = new Set(theirs);
  const shared = new Set(base.filter((id) => inMine.has(id) && inTheirs.has(id)));
  const sharedOf = (list: Id[]) => list.filter((id) => shared.has(id));
  const mineMoved = !sameOrder(sharedOf(mine), sharedOf(base));
  const theirsMoved = !sameOrder(sharedOf(theirs), sharedOf(base));
  if (mineMoved && theirsMoved && !userWins && !sameOrder(sharedOf(mine), sharedOf(theirs))) return null;
  const [first, second] = theirsMoved && !mineMoved ? [theirs, mine] : [mine, theirs];
  const out = first.filter((id) => present.has(id));
  second.forEach((id, i) => {
    if (present.has(id) && !out.includes(id)) place(out, second, i);
  });
  for (const id of present) if (!out.includes(id)) out.push(id);
  return out;
}

const listOf = (v: unknown) => (Array.isArray(v) ? v : []);

// Puts the keyed lists of a merged object (`result`, changed in place) in the
// order mergedOrder gives, walking base, mine and theirs beside it; each list
// whose order cannot be kept is named in `clashes`.
function arrange(result: unknown, base: unknown, mine: unknown, theirs: unknown, path: Step[], userWins: boolean, clashes: Set<string>): void {
  if (SERVER_KEPT.some((p) => within(path, p))) return;
  if (isMapping(result)) {
    for (const key of Object.keys(result)) arrange(result[key], own(base, key), own(mine, key), own(theirs, key), [...path, key], userWins, clashes);
    return;
  }
  if (!Array.isArray(result)) return;
  const lists = [listOf(base), listOf(mine), listOf(theirs)];
  const by = keyOf(path[path.length - 1], [result, ...lists]);
  if (!by) return;
  const ids = (list: unknown[]) => list.map((item) => (item as Record<string, Id>)[by]!);
  const order = mergedOrder(ids(lists[0]!), ids(lists[1]!), ids(lists[2]!), new Set(ids(result)), userWins);
  if (!order) clashes.add(`${dotted(path)} (the order of its items)`);
  else {
    const byId = new Map(result.map((item) => [(item as Record<string, Id>)[by]!, item]));
    result.splice(0, result.length, ...order.map((id) => byId.get(id)));
  }
  for (const item of result) {
    const step = { by, id: (item as Record<string, Id>)[by]! };
    arrange(item, itemOf(lists[0]!, step), itemOf(lists[1]!, step), itemOf(lists[2]!, step), [...path, step], userWins, clashes);
  }
}

export type Merge = { ok: true; object: K8sObject } | { ok: false; fields: string[] };

// The user's change (base → mine) applied to the server's object (theirs).
// Fails with the dotted fields that both sides changed differently.
// Objects read from the cluster take part with their int64 members exact.
export function threeWay(base: K8sObject, mine: K8sObject, theirs: K8sObject): Merge {
  base = withExactIntegers(base);
  theirs = withExactIntegers(theirs);
  const ours = changes(base, mine).filter((c) => !serverKept(c));
  const their = changes(base, theirs).filter((c) => !serverKept(c));
  const clashes = new Set<string>();
  for (const c of ours) {
    for (const t of their) {
      if (!overlap(c.path, t.path)) continue;
      const shorter = c.path.length <= t.path.length ? c.path : t.path;
      if (!same(at(mine, shorter), at(theirs, shorter))) clashes.add(dotted(shorter));
    }
  }
  if (clashes.size) return { ok: false, fields: [...clashes] };
  const object = withChanges(base, theirs, ours, mine, false, clashes);
  return clashes.size ? { ok: false, fields: [...clashes] } : { ok: true, object };
}

// The user's changes applied to the server's object, its keyed lists in the
// order mergedOrder gives.
function withChanges(base: K8sObject, server: K8sObject, ours: Change[], mine: K8sObject, userWins: boolean, clashes = new Set<string>()): K8sObject {
  const object = structuredClone(server) as Record<string, unknown>;
  for (const c of ours) applied(object, c, mine);
  arrange(object, base, mine, server, [], userWins, clashes);
  return object as K8sObject;
}

export type SaveOutcome =
  | { saved: K8sObject; merged: boolean }
  // The server's object, and the fields both sides changed (empty when it
  // changed again while the merged object was on its way).
  | { conflict: K8sObject; fields: string[] }
  // Another object stands under the name now (the edited one was deleted and
  // one made again): nothing was saved, and nothing is merged onto it.
  | { remade: K8sObject };

export interface SaveRoad {
  put(object: K8sObject): Promise<K8sObject>;
  read(): Promise<K8sObject>;
  isConflict(error: unknown): boolean;
}

const otherObject = (a: K8sObject, b: K8sObject) => a.metadata?.uid !== b.metadata?.uid;

// One save of an edit made from `base`: the edit as it is, and after a
// conflict at most one merged retry, onto a newer version of the same object
// only. Other failures are thrown.
export async function saveEdit(base: K8sObject, edited: K8sObject, road: SaveRoad): Promise<SaveOutcome> {
  try {
    return { saved: await road.put(forSave(edited, base)), merged: false };
  } catch (error) {
    if (!road.isConflict(error)) throw error;
  }
  const fresh = await road.read();
  if (otherObject(base, fresh)) return { remade: fresh };
  const merge = threeWay(base, edited, fresh);
  if (!merge.ok) return { conflict: fresh, fields: merge.fields };
  try {
    return { saved: await road.put(forSave(merge.object, fresh)), merged: true };
  } catch (error) {
    if (!road.isConflict(error)) throw error;
    const again = await road.read();
    return otherObject(base, again) ? { remade: again } : { conflict: again, fields: [] };
  }
}

// The object without the members the server keeps: what the conflict
// dialog compares, so that it shows the fields a user can change.
export function withoutServerKept(object: K8sObject): K8sObject {
  const out = structuredClone(withExactIntegers(object)) as Record<string, unknown>;
  for (const path of SERVER_KEPT) {
    const parent = at(out, path.slice(0, -1));
    if (isMapping(parent)) delete parent[path[path.length - 1] as string];
  }
  return out as K8sObject;
}

// "Overwrite with My Edit": the user's own changes (base → edited) put over the
// server's object, the user's value winning on the fields both sides changed.
// What someone else changed elsewhere (an annotation, an image) stays as the
// server has it. Sent with the server's resourceVersion, it goes through
// unless the object changed once more.
export function overwriting(base: K8sObject, edited: K8sObject, server: K8sObject): K8sObject {
  base = withExactIntegers(base);
  server = withExactIntegers(server);
  return forSave(withChanges(base, server, changes(base, edited).filter((c) => !serverKept(c)), edited, true), server);
}
