// Which API resource a kind names: plural, group, version and scope. Asks the
// cluster's discovery (one document per group version, kept per cluster) and
// falls back to the English plural rule when discovery does not know the
// kind or cannot be read. Object links, the event analysis and the detail
// screens resolve kinds here; nothing else guesses plurals.
import { listApiGroups, listApiResources, type ApiGroup, type ApiResource } from '@/service';

export interface ResolvedKind {
  kind: string;
  plural: string;
  group: string;
  version: string;
  namespaced: boolean;
}

// "Ingress" → "ingresses", "NetworkPolicy" → "networkpolicies", "Endpoints" → "endpoints".
export function pluralOf(kind: string): string {
  const lower = kind.toLowerCase();
  if (lower === 'endpoints') return lower;
  if (/(s|x|z|ch|sh)$/.test(lower)) return `${lower}es`;
  if (/[^aeiou]y$/.test(lower)) return `${lower.slice(0, -1)}ies`;
  return `${lower}s`;
}

// "apps/v1" → ["apps", "v1"]; "v1" → ["", "v1"].
export function splitApiVersion(apiVersion: string): [string, string] {
  const slash = apiVersion.lastIndexOf('/');
  return slash < 0 ? ['', apiVersion] : [apiVersion.slice(0, slash), apiVersion.slice(slash + 1)];
}

// Kinds of the core group whose objects may name no apiVersion (an event's
// involved object usually does, but not always).
const CLUSTER_SCOPED_CORE = new Set(['Namespace', 'Node', 'PersistentVolume']);

interface ClusterCache {
  resources: Map<string, Promise<ApiResource[]>>;
  groups?: Promise<ApiGroup[]>;
}

const caches = new Map<string, ClusterCache>();

function cacheOf(cluster: string): ClusterCache {
  let cache = caches.get(cluster);
  if (!cache) {
    cache = { resources: new Map() };
    caches.set(cluster, cache);
  }
  return cache;
}

// Forgets what discovery said (all clusters when none is named).
export function clearKindCache(cluster?: string): void {
  if (cluster === undefined) caches.clear();
  else caches.delete(cluster);
}

function resourcesOf(cluster: string, group: string, version: string): Promise<ApiResource[]> {
  const cache = cacheOf(cluster);
  const key = `${group}/${version}`;
  let found = cache.resources.get(key);
  if (!found) {
    found = listApiResources(cluster, group, version);
    cache.resources.set(key, found);
    // A failed read is not kept: the next resolve asks again.
    found.catch(() => cache.resources.delete(key));
  }
  return found;
}

function groupsOf(cluster: string): Promise<ApiGroup[]> {
  const cache = cacheOf(cluster);
  if (!cache.groups) {
    const groups = listApiGroups(cluster);
    cache.groups = groups;
    groups.catch(() => {
      if (cache.groups === groups) delete cache.groups;
    });
  }
  return cache.groups;
}

function fromResource(resource: ApiResource, group: string, version: string): ResolvedKind {
  return { kind: resource.kind, plural: resource.name, group, version, namespaced: resource.namespaced };
}

async function lookup(cluster: string, kind: string, group: string, version: string): Promise<ResolvedKind | undefined> {
  try {
    const match = (await resourcesOf(cluster, group, version)).find((r) => r.kind === kind);
    return match ? fromResource(match, group, version) : undefined;
  } catch {
    return undefined;
  }
}

// Resolves a kind with its apiVersion ("apps/v1"). Without an apiVersion the
// core group is asked first, then each group's preferred version.
export async function resolveKind(cluster: string, kind: string, apiVersion?: string): Promise<ResolvedKind> {
  if (apiVersion) {
    const [group, version] = splitApiVersion(apiVersion);
    return (await lookup(cluster, kind, group, version)) ?? { kind, plural: pluralOf(kind), group, version, namespaced: !CLUSTER_SCOPED_CORE.has(kind) };
  }
  const core = await lookup(cluster, kind, '', 'v1');
  if (core) return core;
  try {
    for (const group of await groupsOf(cluster)) {
      const preferred = group.preferredVersion ?? group.versions[0];
      if (!preferred) continue;
      const found = await lookup(cluster, kind, group.name, preferred.version);
      if (found) return found;
    }
  } catch {
    // Discovery unreadable: the plural rule below.
  }
  return { kind, plural: pluralOf(kind), group: '', version: 'v1', namespaced: !CLUSTER_SCOPED_CORE.has(kind) };
}
