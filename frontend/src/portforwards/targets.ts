// How a forward to a service picks its pod and its pod port.
import { listResources, type KubeObject } from '@/service';

// One entry of the service's "spec.ports", as the service detail screen hands it over.
export interface ServicePortEntry {
  port: number;
  // A number, a port name of the pod's containers, or none.
  targetPort?: number | string;
  protocol?: string;
  name?: string;
}

export interface PodChoice {
  name: string;
  ready: boolean;
  object: KubeObject;
}

export const NO_SELECTOR = "This service doesn't have a selector to target pods";
export const NO_PODS = 'No pods available for this service';

type Selector = Record<string, string>;

export type ServicePods =
  | { kind: 'pods'; selector: Selector; pods: PodChoice[] }
  | { kind: 'no-selector' }
  | { kind: 'service-failed' }
  | { kind: 'pods-failed' };

function readyOf(pod: KubeObject): boolean {
  const statuses = (pod.status as { containerStatuses?: { ready?: boolean }[] } | undefined)?.containerStatuses;
  return Array.isArray(statuses) && statuses.length > 0 && statuses.every((s) => s.ready === true);
}

// The service's selector and the pods it matches.
export async function servicePods(cluster: string, namespace: string, service: string): Promise<ServicePods> {
  let selector: Selector | undefined;
  try {
    const [svc] = await listResources(cluster, 'services', { namespace, name: service });
    selector = (svc?.spec as { selector?: Selector } | undefined)?.selector;
  } catch {
    return { kind: 'service-failed' };
  }
  if (!selector || Object.keys(selector).length === 0) return { kind: 'no-selector' };
  const labelSelector = Object.entries(selector)
    .map(([k, v]) => `${k}=${v}`)
    .join(',');
  try {
    const pods = await listResources(cluster, 'pods', { namespace, labelSelector });
    return {
      kind: 'pods',
      selector,
      pods: pods.filter((p) => p.metadata?.name).map((p) => ({ name: String(p.metadata?.name), ready: readyOf(p), object: p })),
    };
  } catch {
    return { kind: 'pods-failed' };
  }
}

// The first ready pod, else the first.
export function choosePod(pods: readonly PodChoice[]): PodChoice | undefined {
  return pods.find((p) => p.ready) ?? pods[0];
}

// The pod port of an entry: its number; a name is looked up in the pod's container ports; the
// service port when neither gives one.
export function resolveTargetPort(entry: ServicePortEntry, pod?: KubeObject): number {
  if (typeof entry.targetPort === 'number') return entry.targetPort;
  if (typeof entry.targetPort === 'string' && entry.targetPort !== '') {
    if (/^\d+$/.test(entry.targetPort)) return Number(entry.targetPort);
    const containers = (pod?.spec as { containers?: { ports?: { name?: string; containerPort?: number }[] }[] } | undefined)?.containers ?? [];
    for (const c of containers) for (const p of c.ports ?? []) if (p.name === entry.targetPort && typeof p.containerPort === 'number') return p.containerPort;
  }
  return entry.port;
}

export function portLabel(entry: ServicePortEntry): string {
  let label = String(entry.port);
  if (entry.name) label += ` (${entry.name})`;
  if (entry.protocol) label += ` - ${entry.protocol}`;
  if (typeof entry.targetPort === 'number' && entry.targetPort !== entry.port) label += ` → ${entry.targetPort}`;
  else if (typeof entry.targetPort === 'string' && entry.targetPort && entry.targetPort !== String(entry.port)) label += ` → ${entry.targetPort}`;
  return label;
}

// A local port from 1024 to 65535, never the service's, the orchestrator's or the dev server's.
export function randomLocalPort(random: () => number = Math.random): number {
  for (;;) {
    const port = 1024 + Math.floor(random() * (65535 - 1024 + 1));
    if (port !== 4688 && port !== 4689 && port !== 5422) return port;
  }
}
