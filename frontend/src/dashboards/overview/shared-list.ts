// Identical list requests made at the same time share one reply: the overview's
// cards ask for the pods of all namespaces together.
import { listResources } from '@/service';
import type { KubeObject } from '@/service/watch';

const inFlight = new Map<string, Promise<KubeObject[]>>();

export function sharedList(cluster: string, plural: string): Promise<KubeObject[]> {
  const key = `${cluster}\u0000${plural}`;
  const pending = inFlight.get(key);
  if (pending) return pending;
  const request = listResources(cluster, plural).finally(() => inFlight.delete(key));
  inFlight.set(key, request);
  return request;
}
