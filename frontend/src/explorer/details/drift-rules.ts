// The drift panel's rules: which kinds it compares, how a reference
// "<namespace>/<Kind>/<name>" finds its kind, and the attributes compared.
import type { K8sObject } from '../types';

export interface DriftKind {
  label: string;
  plural: string;
  group: string;
  version: string;
}

export const DRIFT_KINDS: DriftKind[] = [
  { label: 'Deployments', plural: 'deployments', group: 'apps', version: 'v1' },
  { label: 'StatefulSets', plural: 'statefulsets', group: 'apps', version: 'v1' },
  { label: 'DaemonSets', plural: 'daemonsets', group: 'apps', version: 'v1' },
  { label: 'CronJobs', plural: 'cronjobs', group: 'batch', version: 'v1' },
  { label: 'Jobs', plural: 'jobs', group: 'batch', version: 'v1' },
  { label: 'ConfigMaps', plural: 'configmaps', group: '', version: 'v1' },
  { label: 'Secrets', plural: 'secrets', group: '', version: 'v1' },
];

export function parseReference(reference: string): { namespace: string; kind: string; name: string } {
  const [namespace = '', kind = '', ...rest] = reference.split('/');
  return { namespace, kind, name: rest.join('/') };
}

// The entry whose label is the kind plus "s", or whose label without its
// last letter is the kind, compared without case.
export function driftKindOf(kind: string): DriftKind {
  const k = kind.toLowerCase();
  const found = DRIFT_KINDS.find((d) => d.label.toLowerCase() === `${k}s` || d.label.slice(0, -1).toLowerCase() === k);
  if (!found) throw new Error(`Unknown resource kind: ${kind}`);
  return found;
}

type Container = {
  name: string;
  image?: string;
  resources?: { requests?: Record<string, string>; limits?: Record<string, string> };
  env?: { name: string; value?: string; valueFrom?: unknown }[];
  livenessProbe?: unknown;
  readinessProbe?: unknown;
  startupProbe?: unknown;
};

export function containersOf(object: K8sObject | undefined): Container[] {
  const spec = object?.spec?.template?.spec ?? object?.spec?.jobTemplate?.spec?.template?.spec;
  return (spec?.containers ?? []) as Container[];
}

export const CONTAINER_ROWS: [string, (c: Container) => string][] = [
  ['Image', (c) => c.image ?? '-'],
  ['CPU requests', (c) => c.resources?.requests?.cpu ?? '-'],
  ['CPU limits', (c) => c.resources?.limits?.cpu ?? '-'],
  ['Memory requests', (c) => c.resources?.requests?.memory ?? '-'],
  ['Memory limits', (c) => c.resources?.limits?.memory ?? '-'],
  ['Env variables', (c) => ((c.env ?? []).map((e) => (e.valueFrom ? `${e.name}=<from>` : `${e.name}=${e.value ?? ''}`)).join(', ') || '-')],
  ['Liveness probes', (c) => (c.livenessProbe ? JSON.stringify(c.livenessProbe) : '-')],
  ['Readiness probes', (c) => (c.readinessProbe ? JSON.stringify(c.readinessProbe) : '-')],
  ['Startup probes', (c) => (c.startupProbe ? JSON.stringify(c.startupProbe) : '-')],
];

// One compared cell of a container row: its text and whether it drifts.
export function containerCell(baseline: K8sObject, compared: K8sObject, container: string, row: (c: Container) => string): { text: string; drift: boolean } {
  const mine = containersOf(compared).find((c) => c.name === container);
  if (!mine) return { text: 'Container does not exist', drift: true };
  const theirs = containersOf(baseline).find((c) => c.name === container);
  const text = row(mine);
  return { text, drift: theirs ? text !== row(theirs) : true };
}

export function labelsDrift(baseline: K8sObject, compared: K8sObject): boolean {
  return JSON.stringify(baseline.metadata?.labels ?? {}) !== JSON.stringify(compared.metadata?.labels ?? {});
}

export function firstLabel(object: K8sObject): string {
  const [entry] = Object.entries(object.metadata?.labels ?? {});
  return entry ? `${entry[0]}=${entry[1]}` : '-';
}

export const DRIFT_STATE_KEY = 'drift-analysis-state';

export interface DriftStored {
  baselineResource: string;
  comparedResources: string[];
  activeTab: 'attributes' | 'metrics';
  showOnlyDrift: boolean;
}

export function readDriftState(): DriftStored | null {
  const text = window.localStorage.getItem(DRIFT_STATE_KEY);
  if (!text) return null;
  try {
    const value = JSON.parse(text) as DriftStored;
    if (typeof value.baselineResource !== 'string' || !Array.isArray(value.comparedResources)) throw new Error('bad state');
    return value;
  } catch {
    window.localStorage.removeItem(DRIFT_STATE_KEY);
    return null;
  }
}
