// Loading a kind's objects: one request per selected namespace (all at once,
// concatenated in the selection's order) or one cluster-wide request, with
// the kind's tolerance and version fallbacks. Each object is stamped with the
// apiVersion and kind it was read as (list items carry neither), so that
// deletes and patches address the version it came from.
import { listResources } from '@/service';
import type { K8sObject, KindDefinition } from './types';

export interface LoadResult {
  items: K8sObject[];
  // The cluster-scoped kind's text when every version failed.
  failedText?: string;
}

function stamp(items: K8sObject[], def: KindDefinition, version: string): K8sObject[] {
  const apiVersion = def.group ? `${def.group}/${version}` : version;
  for (const item of items) {
    item.apiVersion ??= apiVersion;
    item.kind ??= def.kind;
  }
  return items;
}

async function list(cluster: string, def: KindDefinition, version: string, namespace?: string): Promise<K8sObject[]> {
  const items = await listResources<K8sObject>(cluster, def.plural, {
    apiVersion: version,
    ...(def.group ? { apiGroup: def.group } : {}),
    ...(namespace ? { namespace } : {}),
  });
  return stamp(items, def, version);
}

async function withFallback(cluster: string, def: KindDefinition, namespace?: string): Promise<K8sObject[]> {
  try {
    return await list(cluster, def, def.version, namespace);
  } catch (first) {
    if (!def.fallback) throw first;
    try {
      return await list(cluster, def, def.fallback.version, namespace);
    } catch {
      throw first;
    }
  }
}

// onPartial, when given, receives the rows of the namespaces done so far in
// selection order (the longest finished prefix), so that a long list shows
// its first rows while the rest is on its way.
export async function loadKind(
  cluster: string,
  def: KindDefinition,
  namespaces: readonly string[],
  onPartial?: (items: K8sObject[]) => void,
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
  const mode = def.fallback?.mode;
  const one = async (namespace: string): Promise<K8sObject[]> => {
    try {
      if (mode === 'whole') return await list(cluster, def, def.version, namespace);
      return await withFallback(cluster, def, namespace);
    } catch (error) {
      if (def.tolerant || mode === 'namespace-empty') {
        // A kind that the cluster does not serve (as the optional ones often are) is no error.
        console.warn(`Failed to fetch ${def.kindText} in namespace ${namespace}:`, error);
        return [];
      }
      throw error;
    }
  };
  const done: (K8sObject[] | undefined)[] = namespaces.map(() => undefined);
  let shown = 0;
  const track = (i: number) => (items: K8sObject[]) => {
    done[i] = items;
    let prefix = shown;
    while (prefix < done.length && done[prefix] !== undefined) prefix += 1;
    if (onPartial && prefix > shown && prefix < done.length) onPartial(done.slice(0, prefix).flat() as K8sObject[]);
    shown = prefix;
    return items;
  };
  try {
    return { items: (await Promise.all(namespaces.map((ns, i) => one(ns).then(track(i))))).flat() };
  } catch (first) {
    if (mode !== 'whole' || !def.fallback) throw first;
    const older = def.fallback.version;
    try {
      return { items: (await Promise.all(namespaces.map((ns) => list(cluster, def, older, ns)))).flat() };
    } catch {
      throw first;
    }
  }
}
