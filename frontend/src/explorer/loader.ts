// Loading a kind's objects, with the kind's tolerance and version fallbacks.
// A namespaced kind is read by the cheaper of two roads: one cluster-wide
// list, page by page as `kubectl get -A` does (the rows outside the
// selection are dropped here), or namespace by namespace, at most
// NAMESPACE_CONCURRENCY at a time. Every namespace is read cluster-wide; one
// namespace, and a user who may not list across namespaces, namespace by
// namespace. For other selections the number of objects the cluster-wide
// list last held decides (its pages against the selected namespaces); while
// that is unknown, a selection of most namespaces is read cluster-wide, and
// one of more than NAMESPACE_CONCURRENCY namespaces asks the first page and
// goes on only if the server's count of the rest makes that cheaper. A
// namespace that cannot be read is reported beside the rows of the others
// and never hides them. A busy or failing server (429, 500, 503) is asked
// again a few times, after its Retry-After when it gives one. Each object is
// stamped with the apiVersion and kind it was read as (list items carry
// neither), so that deletes and patches address the version it came from.
import { listResourcePage, listResources, ResourceError } from '@/service';
import { mapLimited } from '@/shared/map-limited';
import type { K8sObject, KindDefinition } from './types';

export const PAGE_SIZE = 500;
export const NAMESPACE_CONCURRENCY = 8;
// Further tries of a read the server refused for a while, and the longest
// Retry-After waited for.
export const LIST_RETRIES = 3;
export const MAX_RETRY_WAIT_MS = 30_000;
const RETRIED = new Set([429, 500, 503]);

export interface UnreadNamespace {
  namespace: string;
  reason: string;
}

export interface LoadResult {
  items: K8sObject[];
  // The cluster-scoped kind's text when every version failed.
  failedText?: string;
  // Namespaces whose objects could not be read, and why.
  unread?: UnreadNamespace[];
  // The cluster-wide list was refused (403), now or before on this cluster:
  // the rows were read namespace by namespace, and a cluster-wide watch
  // would be refused as well.
  perNamespace?: boolean;
  // The rows came from the cluster-wide list (a cluster-wide watch follows them).
  across?: boolean;
  // The cluster-wide list failed after some of its pages: the rows are
  // those pages', and this is why the rest is missing.
  incomplete?: string;
  // How many objects that whole list holds (every namespace's), when the server counted them.
  expected?: number;
}

export interface LoadOptions {
  // Rows as they are read, each batch new in this load (a page, or a namespace's objects).
  onRows?: (items: K8sObject[]) => void;
  // Every namespace is selected.
  all?: boolean;
  // How many namespaces the cluster lists: a selection of more than half of them is read cluster-wide.
  available?: number;
  // The screen went away, or a newer load replaced this one: no further read starts.
  signal?: AbortSignal;
  // The server asked to wait this long before the next page (a 429's or 503's Retry-After); 0 once reading goes on.
  onWait?: (ms: number) => void;
}

// What this page learnt of a kind's cluster-wide list on a cluster: whether
// it was answered (true) or refused (false), and how many objects it held.
interface Learnt {
  across?: boolean;
  total?: number;
}
const learnt = new Map<string, Learnt>();
const rightsKey = (cluster: string, def: KindDefinition) => `${cluster}\u0000${def.group ?? ''}/${def.plural}`;

function learn(key: string, what: Learnt): void {
  learnt.set(key, { ...learnt.get(key), ...what });
}

// Forgets what was learnt (of one kind on one cluster, or of everything), so
// that the next load asks the cluster again: an explicit refresh does so, as
// rights may have been granted since.
export function forgetListRights(cluster?: string, def?: KindDefinition): void {
  if (cluster === undefined || def === undefined) learnt.clear();
  else learnt.delete(rightsKey(cluster, def));
}

// The pages a cluster-wide list of `objects` objects takes.
const pagesOf = (objects: number) => Math.max(1, Math.ceil(objects / PAGE_SIZE));

type Road = 'across' | 'probe' | 'each';

function roadOf(cluster: string, def: KindDefinition, namespaces: readonly string[], all: boolean, available?: number): Road {
  if (!def.namespaced) return 'each';
  const { across, total } = learnt.get(rightsKey(cluster, def)) ?? {};
  if (across === false) return 'each';
  if (all) return 'across';
  if (namespaces.length <= 1) return 'each';
  if (total !== undefined) return pagesOf(total) < namespaces.length ? 'across' : 'each';
  if (available !== undefined && namespaces.length * 2 > available) return 'across';
  return namespaces.length > NAMESPACE_CONCURRENCY ? 'probe' : 'each';
}

// Whether the selection is read as the cluster-wide list (at least its first page).
export function readsAcross(cluster: string, def: KindDefinition, namespaces: readonly string[], all: boolean, available?: number): boolean {
  return roadOf(cluster, def, namespaces, all, available) !== 'each';
}

function stamp(items: K8sObject[], def: KindDefinition, version: string): K8sObject[] {
  const apiVersion = def.group ? `${def.group}/${version}` : version;
  for (const item of items) {
    item.apiVersion ??= apiVersion;
    item.kind ??= def.kind;
  }
  return items;
}

function statusOf(error: unknown): number | undefined {
  return error instanceof ResourceError ? error.status : undefined;
}

const isForbidden = (error: unknown) => statusOf(error) === 403;

function reasonOf(error: unknown): string {
  if (isForbidden(error)) return 'forbidden';
  return error instanceof Error && error.message ? error.message : String(error);
}

function pause(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(signal.reason);
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      reject(signal!.reason);
    };
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

// The wait before try `attempt` + 1: the server's Retry-After, else 0.5, 1, 2 s.
export function retryWaitMs(error: unknown, attempt: number): number {
  const after = error instanceof ResourceError ? error.retryAfter : undefined;
  return after !== undefined ? Math.min(after * 1000, MAX_RETRY_WAIT_MS) : 500 * 2 ** attempt;
}

async function withRetries<T>(read: () => Promise<T>, signal?: AbortSignal, onWait?: (ms: number) => void): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await read();
    } catch (error) {
      if (attempt >= LIST_RETRIES || !RETRIED.has(statusOf(error) ?? 0) || signal?.aborted) throw error;
      const wait = retryWaitMs(error, attempt);
      onWait?.(wait);
      try {
        await pause(wait, signal);
      } finally {
        onWait?.(0);
      }
    }
  }
}

async function list(cluster: string, def: KindDefinition, version: string, namespace?: string, signal?: AbortSignal): Promise<K8sObject[]> {
  const items = await withRetries(
    () =>
      listResources<K8sObject>(cluster, def.plural, {
        apiVersion: version,
        ...(def.group ? { apiGroup: def.group } : {}),
        ...(namespace ? { namespace } : {}),
        ...(signal ? { signal } : {}),
      }),
    signal,
  );
  return stamp(items, def, version);
}

interface Across {
  items: K8sObject[];
  incomplete?: string;
  expected?: number;
  // How many objects the whole list holds (every namespace's), when known.
  total?: number;
  // The first page showed the rest cheaper to read namespace by namespace: nothing more was read.
  cheaperEach?: boolean;
}

// Every object of the kind across namespaces, PAGE_SIZE at a time. A
// continue token that outlived the server's history (410) starts the list
// again, once; a page that still fails after its retries ends the list with
// the pages read before it. With `each` (the number of namespaces the
// selection would read instead), the list stops after its first page when
// the server's count of the rest needs as many pages or more, or gives none.
async function listAcross(
  cluster: string,
  def: KindDefinition,
  version: string,
  keep: (item: K8sObject) => boolean,
  options: { onRows?: (items: K8sObject[]) => void; signal?: AbortSignal; onWait?: (ms: number) => void; each?: number },
): Promise<Across> {
  const { onRows, signal, onWait, each } = options;
  let items: K8sObject[] = [];
  let token: string | undefined;
  let restarted = false;
  let seen = 0;
  let expected: number | undefined;
  for (;;) {
    let page: { items: K8sObject[]; continue?: string; remaining?: number };
    try {
      page = await withRetries(
        () =>
          listResourcePage<K8sObject>(cluster, def.plural, {
            apiVersion: version,
            ...(def.group ? { apiGroup: def.group } : {}),
            limit: PAGE_SIZE,
            ...(token ? { continue: token } : {}),
            ...(signal ? { signal } : {}),
          }),
        signal,
        token ? onWait : undefined,
      );
    } catch (error) {
      if (signal?.aborted) throw error;
      if (token && !restarted && statusOf(error) === 410) {
        restarted = true;
        token = undefined;
        items = [];
        seen = 0;
        continue;
      }
      if (token) return { items, incomplete: reasonOf(error), ...(expected !== undefined ? { expected } : {}) };
      throw error;
    }
    const first = token === undefined;
    seen += page.items.length;
    if (page.remaining !== undefined) expected = seen + page.remaining;
    const rows = stamp(page.items, def, version).filter(keep);
    token = page.continue;
    if (!token) return { items: items.concat(rows), total: seen };
    if (first && each !== undefined) {
      const total = page.remaining !== undefined ? seen + page.remaining : undefined;
      const rest = page.remaining !== undefined ? pagesOf(page.remaining) : undefined;
      if (rest === undefined || rest >= each) return { items: [], cheaperEach: true, ...(total !== undefined ? { total } : {}) };
    }
    items = items.concat(rows);
    if (rows.length > 0) onRows?.(rows);
  }
}

// The kind's own version, then its older one; a refusal of rights is final,
// and when both fail the first failure is the one told.
async function inVersions<T>(def: KindDefinition, read: (version: string) => Promise<T>): Promise<T> {
  try {
    return await read(def.version);
  } catch (first) {
    if (!def.fallback || isForbidden(first) || (first as Error)?.name === 'AbortError') throw first;
    try {
      return await read(def.fallback.version);
    } catch (second) {
      throw isForbidden(second) ? second : first;
    }
  }
}

const withFallback = (cluster: string, def: KindDefinition, namespace?: string, signal?: AbortSignal) =>
  inVersions(def, (version) => list(cluster, def, version, namespace, signal));

// A kind that the cluster does not serve (as the optional ones often are) is
// no error; a refusal of rights always is.
function quiet(def: KindDefinition, error: unknown): boolean {
  return (def.tolerant || def.fallback?.mode === 'namespace-empty') && !isForbidden(error);
}

async function loadEach(
  cluster: string,
  def: KindDefinition,
  namespaces: readonly string[],
  version: string | null,
  onRows?: (items: K8sObject[]) => void,
  signal?: AbortSignal,
): Promise<{ items: K8sObject[]; failures: (unknown | undefined)[] }> {
  const done: (K8sObject[] | undefined)[] = namespaces.map(() => undefined);
  const failures: (unknown | undefined)[] = namespaces.map(() => undefined);
  let finished = 0;
  await mapLimited(
    namespaces.map((namespace, i) => ({ namespace, i })),
    NAMESPACE_CONCURRENCY,
    async ({ namespace, i }) => {
      try {
        done[i] = version ? await list(cluster, def, version, namespace, signal) : await withFallback(cluster, def, namespace, signal);
      } catch (error) {
        if (signal?.aborted) throw error;
        done[i] = [];
        if (quiet(def, error)) console.warn(`Failed to fetch ${def.kindText} in namespace ${namespace}:`, error);
        else failures[i] = error;
      }
      finished += 1;
      // This namespace's rows, while the rest is on its way.
      if (onRows && finished < namespaces.length && done[i]!.length > 0) onRows(done[i]!);
    },
    signal,
  );
  return { items: done.flatMap((items) => items ?? []), failures };
}

export async function loadKind(cluster: string, def: KindDefinition, namespaces: readonly string[], options: LoadOptions = {}): Promise<LoadResult> {
  const { onRows, all = false, available, signal } = options;
  if (!def.namespaced) {
    try {
      return { items: await withFallback(cluster, def, undefined, signal) };
    } catch (error) {
      if (def.errorText && !signal?.aborted) {
        console.error(`Failed to fetch ${def.kindText}:`, error);
        return { items: [], failedText: def.errorText };
      }
      throw error;
    }
  }
  const key = rightsKey(cluster, def);
  let perNamespace = learnt.get(key)?.across === false;
  const road = roadOf(cluster, def, namespaces, all, available);
  if (road !== 'each') {
    const selected = new Set(namespaces);
    const keep = all ? () => true : (item: K8sObject) => selected.has(item.metadata?.namespace ?? '');
    try {
      const { items, incomplete, expected, total, cheaperEach } = await inVersions(def, (version) =>
        listAcross(cluster, def, version, keep, {
          ...(onRows ? { onRows } : {}),
          ...(signal ? { signal } : {}),
          ...(options.onWait ? { onWait: options.onWait } : {}),
          ...(road === 'probe' ? { each: namespaces.length } : {}),
        }),
      );
      learn(key, { across: true, ...(total !== undefined ? { total } : {}) });
      if (!cheaperEach) return { items, across: true, ...(incomplete ? { incomplete, ...(expected !== undefined ? { expected } : {}) } : {}) };
    } catch (error) {
      if (signal?.aborted) throw error;
      if (!isForbidden(error)) {
        if (!quiet(def, error)) throw error;
        console.warn(`Failed to fetch ${def.kindText}:`, error);
        return { items: [] };
      }
      // Rights per namespace: read the namespaces one by one.
      learn(key, { across: false });
      perNamespace = true;
    }
  }
  const whole = def.fallback?.mode === 'whole' ? def.version : null;
  let { items, failures } = await loadEach(cluster, def, namespaces, whole, onRows, signal);
  const failed = () => failures.filter((f) => f !== undefined).length;
  if (namespaces.length > 0 && failed() === namespaces.length) {
    const first = failures[0];
    // A kind served only in its older version fails everywhere at once.
    if (!whole || !def.fallback || isForbidden(first)) throw first;
    ({ items, failures } = await loadEach(cluster, def, namespaces, def.fallback.version, onRows, signal));
    if (failed() === namespaces.length) throw first;
  }
  const unread = namespaces.flatMap((namespace, i) => (failures[i] === undefined ? [] : [{ namespace, reason: reasonOf(failures[i]) }]));
  return { items, ...(unread.length ? { unread } : {}), ...(perNamespace ? { perNamespace } : {}) };
}

// One line for the namespaces that could not be read, grouped by reason:
// `Could not read pods in 2 namespaces: team-b, team-c (forbidden)`.
export const NAMED_NAMESPACES = 10;

export function unreadText(kindText: string, unread: readonly UnreadNamespace[]): string {
  const byReason = new Map<string, string[]>();
  for (const { namespace, reason } of unread) byReason.set(reason, [...(byReason.get(reason) ?? []), namespace]);
  const parts = Array.from(byReason, ([reason, names]) => {
    const shown = names.slice(0, NAMED_NAMESPACES).join(', ');
    const more = names.length > NAMED_NAMESPACES ? ` and ${names.length - NAMED_NAMESPACES} more` : '';
    return `${shown}${more} (${reason})`;
  });
  const count = unread.length === 1 ? '1 namespace' : `${unread.length} namespaces`;
  return `Could not read ${kindText} in ${count}: ${parts.join('; ')}`;
}

// The rows of a cluster-wide list whose later pages could not be read.
export function incompleteText(kindText: string, count: number, reason: string): string {
  return `Showing the ${count.toLocaleString('en-US')} ${kindText} read before the list failed: ${reason}`;
}
