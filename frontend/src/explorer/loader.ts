// Loading a kind's objects, with the kind's tolerance and version fallbacks.
// Under "All namespaces" a namespaced kind is read as one cluster-wide list,
// page by page, as `kubectl get -A` does. A user who may not list across
// namespaces, and a selection of some namespaces, are served namespace by
// namespace, at most NAMESPACE_CONCURRENCY at a time; a namespace that cannot
// be read is reported beside the rows of the others and never hides them.
// Each object is stamped with the apiVersion and kind it was read as (list
// items carry neither), so that deletes and patches address the version it
// came from.
import { listResourcePage, listResources, ResourceError } from '@/service';
import { mapLimited } from '@/shared/map-limited';
import type { K8sObject, KindDefinition } from './types';

export const PAGE_SIZE = 500;
export const NAMESPACE_CONCURRENCY = 8;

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
  // The cluster-wide list was refused (403): the rows were read namespace by
  // namespace, and a cluster-wide watch would be refused as well.
  perNamespace?: boolean;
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

async function list(cluster: string, def: KindDefinition, version: string, namespace?: string): Promise<K8sObject[]> {
  const items = await listResources<K8sObject>(cluster, def.plural, {
    apiVersion: version,
    ...(def.group ? { apiGroup: def.group } : {}),
    ...(namespace ? { namespace } : {}),
  });
  return stamp(items, def, version);
}

// Every object of the kind across namespaces, PAGE_SIZE at a time. A
// continue token that outlived the server's history (410) starts the list
// again, once.
async function listAcross(cluster: string, def: KindDefinition, version: string, onPage?: (items: K8sObject[]) => void): Promise<K8sObject[]> {
  let items: K8sObject[] = [];
  let token: string | undefined;
  let restarted = false;
  for (;;) {
    let page: { items: K8sObject[]; continue?: string };
    try {
      page = await listResourcePage<K8sObject>(cluster, def.plural, {
        apiVersion: version,
        ...(def.group ? { apiGroup: def.group } : {}),
        limit: PAGE_SIZE,
        ...(token ? { continue: token } : {}),
      });
    } catch (error) {
      if (token && !restarted && statusOf(error) === 410) {
        restarted = true;
        token = undefined;
        items = [];
        continue;
      }
      throw error;
    }
    items = items.concat(stamp(page.items, def, version));
    token = page.continue;
    if (!token) return items;
    onPage?.(items);
  }
}

// The kind's own version, then its older one; a refusal of rights is final,
// and when both fail the first failure is the one told.
async function inVersions(def: KindDefinition, read: (version: string) => Promise<K8sObject[]>): Promise<K8sObject[]> {
  try {
    return await read(def.version);
  } catch (first) {
    if (!def.fallback || isForbidden(first)) throw first;
    try {
      return await read(def.fallback.version);
    } catch (second) {
      throw isForbidden(second) ? second : first;
    }
  }
}

const withFallback = (cluster: string, def: KindDefinition, namespace?: string) => inVersions(def, (version) => list(cluster, def, version, namespace));

// A kind that the cluster does not serve (as the optional ones often are) is
// no error; a refusal of rights always is.
function quiet(def: KindDefinition, error: unknown): boolean {
  return (def.tolerant || def.fallback?.mode === 'namespace-empty') && !isForbidden(error);
}

const loadAcross = (cluster: string, def: KindDefinition, onPartial?: (items: K8sObject[]) => void) =>
  inVersions(def, (version) => listAcross(cluster, def, version, onPartial));

async function loadEach(
  cluster: string,
  def: KindDefinition,
  namespaces: readonly string[],
  version: string | null,
  onPartial?: (items: K8sObject[]) => void,
): Promise<{ items: K8sObject[]; failures: (unknown | undefined)[] }> {
  const done: (K8sObject[] | undefined)[] = namespaces.map(() => undefined);
  const failures: (unknown | undefined)[] = namespaces.map(() => undefined);
  let finished = 0;
  const rows = () => done.flatMap((items) => items ?? []);
  await mapLimited(
    namespaces.map((namespace, i) => ({ namespace, i })),
    NAMESPACE_CONCURRENCY,
    async ({ namespace, i }) => {
      try {
        done[i] = version ? await list(cluster, def, version, namespace) : await withFallback(cluster, def, namespace);
      } catch (error) {
        done[i] = [];
        if (quiet(def, error)) console.warn(`Failed to fetch ${def.kindText} in namespace ${namespace}:`, error);
        else failures[i] = error;
      }
      finished += 1;
      // The rows read so far, in the selection's order, while the rest is on its way.
      if (onPartial && finished < namespaces.length && done[i]!.length > 0) onPartial(rows());
    },
  );
  return { items: rows(), failures };
}

export async function loadKind(
  cluster: string,
  def: KindDefinition,
  namespaces: readonly string[],
  onPartial?: (items: K8sObject[]) => void,
  // Every namespace is selected: one cluster-wide list serves them all.
  all = false,
): Promise<LoadResult> {
  if (!def.namespaced) {
    try {
      return { items: await withFallback(cluster, def) };
    } catch (error) {
      if (def.errorText) {
        console.error(`Failed to fetch ${def.kindText}:`, error);
        return { items: [], failedText: def.errorText };
      }
      throw error;
    }
  }
  let perNamespace = false;
  if (all) {
    try {
      return { items: await loadAcross(cluster, def, onPartial) };
    } catch (error) {
      if (!isForbidden(error)) {
        if (!quiet(def, error)) throw error;
        console.warn(`Failed to fetch ${def.kindText}:`, error);
        return { items: [] };
      }
      // Rights per namespace: read the namespaces one by one.
      perNamespace = true;
    }
  }
  const whole = def.fallback?.mode === 'whole' ? def.version : null;
  let { items, failures } = await loadEach(cluster, def, namespaces, whole, onPartial);
  const failed = () => failures.filter((f) => f !== undefined).length;
  if (namespaces.length > 0 && failed() === namespaces.length) {
    const first = failures[0];
    // A kind served only in its older version fails everywhere at once.
    if (!whole || !def.fallback || isForbidden(first)) throw first;
    ({ items, failures } = await loadEach(cluster, def, namespaces, def.fallback.version, onPartial));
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
