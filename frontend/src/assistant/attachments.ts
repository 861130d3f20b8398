// What the chat attaches for a mention or a picker: cluster objects (a
// Secret's values redacted, in terminals and code blocks too), terminals, code blocks and alerts, and the
// lists those choices come from.
import { buildResourceContext, redactFreeText, shareable } from '@/explorer/resource-context';
import type { K8sObject } from '@/explorer/types';
import { getResource, listResources, searchResources, type Alert } from '@/service';
import type { KubeObject } from '@/service/watch';
import type { ResourceContext } from './DrawerProvider';
import { failingFirst, isFailingPod, KIND_API, objectMatches, type MentionType } from './mentions';

// An object as the chat sends it: YAML under "kind" (the plural type) and
// its apiVersion.
export function objectContext(type: MentionType, object: K8sObject): ResourceContext {
  const api = KIND_API[type];
  return buildResourceContext(shareable(object, api.kind), { plural: type, kind: type, namespaced: api.namespaced, group: api.group, version: api.version });
}

export function terminalContext(name: string, content: string): ResourceContext {
  return { resourceType: 'terminal', resourceName: name, namespace: '', namespaced: false, group: 'terminal', version: 'v1', resourceContent: redactFreeText(content) };
}

export function codeBlockContext(id: string, code: string): ResourceContext {
  return { resourceType: 'codeblock', resourceName: id, namespace: '', namespaced: false, group: 'codeblock', version: 'v1', resourceContent: redactFreeText(code) };
}

export function alertContext(alert: Alert, namespace: string, fallbackName: string): ResourceContext {
  return {
    resourceType: 'alert',
    resourceName: alert.labels?.alertname ?? fallbackName,
    namespace,
    namespaced: true,
    group: 'monitoring.coreos.com',
    version: 'v1',
    resourceContent: JSON.stringify(alert, null, 2),
  };
}

export interface ObjectChoice {
  type: MentionType;
  name: string;
  namespace: string;
  failing: boolean;
}

const LISTED_IN_FULL = new Set<MentionType>(['events', 'nodes', 'namespaces']);

// The objects of a type that match a query: events, nodes and namespaces
// listed and filtered here, the rest through the resource search. Failing
// pods first.
export async function findObjects(cluster: string, type: MentionType, query: string, limit: number): Promise<ObjectChoice[]> {
  const api = KIND_API[type];
  if (LISTED_IN_FULL.has(type)) {
    const items = await listResources<KubeObject>(cluster, type, { ...(api.group ? { apiGroup: api.group } : {}), apiVersion: api.version });
    return items
      .filter((o) => objectMatches(o, type, query))
      .slice(0, limit)
      .map((o) => ({ type, name: o.metadata?.name ?? '', namespace: o.metadata?.namespace ?? '', failing: false }));
  }
  const reply = await searchResources(cluster, query || type, limit, type);
  const found = reply.results.map((r) => ({ type, name: r.resourceName, namespace: r.namespace, failing: false }));
  if (type !== 'pods' || found.length === 0) return found;
  // The search knows no status: read the pods to put the failing ones first.
  try {
    const pods = await listResources<KubeObject>(cluster, 'pods');
    const failing = new Set(pods.filter(isFailingPod).map((p) => `${p.metadata?.namespace}/${p.metadata?.name}`));
    const marked = found.map((c) => ({ ...c, failing: failing.has(`${c.namespace}/${c.name}`) }));
    return failingFirst(marked, (c) => c.failing);
  } catch {
    return found;
  }
}

export async function readObjectContext(cluster: string, choice: ObjectChoice): Promise<ResourceContext> {
  const api = KIND_API[choice.type];
  const object = await getResource<K8sObject>(cluster, choice.type, choice.name, api.namespaced ? choice.namespace : undefined, api.group || undefined, api.version);
  return objectContext(choice.type, object);
}
