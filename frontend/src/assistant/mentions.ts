// Mentions in the chat's input: which list the text before the cursor asks
// for, the kinds that can be mentioned, and the order of listed objects.
import type { KubeObject } from '@/service/watch';

export const MENTION_TYPES = [
  { id: 'pods', label: 'Pods' },
  { id: 'deployments', label: 'Deployments' },
  { id: 'services', label: 'Services' },
  { id: 'configmaps', label: 'ConfigMaps' },
  { id: 'secrets', label: 'Secrets' },
  { id: 'namespaces', label: 'Namespaces' },
  { id: 'nodes', label: 'Nodes' },
  { id: 'ingresses', label: 'Ingresses' },
  { id: 'persistentvolumeclaims', label: 'PersistentVolumeClaims' },
  { id: 'statefulsets', label: 'StatefulSets' },
  { id: 'daemonsets', label: 'DaemonSets' },
  { id: 'jobs', label: 'Jobs' },
  { id: 'cronjobs', label: 'CronJobs' },
  { id: 'events', label: 'Events' },
  { id: 'replicasets', label: 'ReplicaSets' },
] as const;

export type MentionType = (typeof MENTION_TYPES)[number]['id'];

// Where each kind lives in the API.
export const KIND_API: Record<MentionType, { group: string; version: string; namespaced: boolean; kind: string }> = {
  pods: { group: '', version: 'v1', namespaced: true, kind: 'Pod' },
  deployments: { group: 'apps', version: 'v1', namespaced: true, kind: 'Deployment' },
  services: { group: '', version: 'v1', namespaced: true, kind: 'Service' },
  configmaps: { group: '', version: 'v1', namespaced: true, kind: 'ConfigMap' },
  secrets: { group: '', version: 'v1', namespaced: true, kind: 'Secret' },
  namespaces: { group: '', version: 'v1', namespaced: false, kind: 'Namespace' },
  nodes: { group: '', version: 'v1', namespaced: false, kind: 'Node' },
  ingresses: { group: 'networking.k8s.io', version: 'v1', namespaced: true, kind: 'Ingress' },
  persistentvolumeclaims: { group: '', version: 'v1', namespaced: true, kind: 'PersistentVolumeClaim' },
  statefulsets: { group: 'apps', version: 'v1', namespaced: true, kind: 'StatefulSet' },
  daemonsets: { group: 'apps', version: 'v1', namespaced: true, kind: 'DaemonSet' },
  jobs: { group: 'batch', version: 'v1', namespaced: true, kind: 'Job' },
  cronjobs: { group: 'batch', version: 'v1', namespaced: true, kind: 'CronJob' },
  events: { group: '', version: 'v1', namespaced: true, kind: 'Event' },
  replicasets: { group: 'apps', version: 'v1', namespaced: true, kind: 'ReplicaSet' },
};

export function isMentionType(value: string): value is MentionType {
  return MENTION_TYPES.some((t) => t.id === value);
}

export type MentionQuery =
  | { list: 'types'; start: number; query: string }
  | { list: 'terminal' | 'codeblock' | 'alerts'; start: number; query: string }
  | { list: 'objects'; type: MentionType; start: number; query: string };

// The mention being typed at the cursor: an "@" at the start or after a
// blank, and no blank between it and the cursor.
export function mentionAt(text: string, cursor: number): MentionQuery | null {
  const before = text.slice(0, cursor);
  const at = before.lastIndexOf('@');
  if (at < 0 || (at > 0 && !/\s/.test(before[at - 1]!))) return null;
  const token = before.slice(at + 1);
  if (/\s/.test(token)) return null;
  if (token.startsWith('terminal:')) return { list: 'terminal', start: at, query: token.slice(9) };
  if (token.startsWith('alerts:')) return { list: 'alerts', start: at, query: token.slice(7) };
  if (token.startsWith(':')) return { list: 'codeblock', start: at, query: token.slice(1) };
  const slash = token.indexOf('/');
  if (slash > 0) {
    const type = token.slice(0, slash);
    if (isMentionType(type)) return { list: 'objects', type, start: at, query: token.slice(slash + 1) };
    return null;
  }
  return { list: 'types', start: at, query: token };
}

export interface TypeChoice {
  id: string;
  label: string;
  insert: string;
}

// The kinds (and the other lists) whose id or label starts with the term.
export function typeChoices(term: string): TypeChoice[] {
  const t = term.toLowerCase();
  const kinds = MENTION_TYPES.filter((k) => k.id.startsWith(t) || k.label.toLowerCase().startsWith(t)).map((k) => ({
    id: k.id,
    label: k.label,
    insert: `@${k.id}/`,
  }));
  const others = [
    { id: 'terminal:', label: 'Terminal', insert: '@terminal:' },
    { id: 'codeblock:', label: 'Code block', insert: '@:' },
    { id: 'alerts:', label: 'Alerts', insert: '@alerts:' },
  ].filter((o) => o.id.startsWith(t) || o.label.toLowerCase().startsWith(t));
  return [...kinds, ...others];
}

// Replaces the mention being typed (from `start` to the cursor) by `insert`.
export function replaceMention(text: string, start: number, cursor: number, insert: string): { text: string; cursor: number } {
  const next = text.slice(0, start) + insert + text.slice(cursor);
  return { text: next, cursor: start + insert.length };
}

const FAILING_REASONS = new Set(['CrashLoopBackOff', 'ImagePullBackOff', 'ErrImagePull']);

export function isFailingPod(pod: KubeObject): boolean {
  const status = (pod as { status?: { phase?: string; containerStatuses?: { state?: { waiting?: { reason?: string } } }[] } }).status;
  if (status?.phase === 'Failed') return true;
  return (status?.containerStatuses ?? []).some((c) => FAILING_REASONS.has(c.state?.waiting?.reason ?? ''));
}

// Failing pods first, the rest in their order.
export function failingFirst<T>(items: readonly T[], failing: (item: T) => boolean): T[] {
  return [...items.filter(failing), ...items.filter((i) => !failing(i))];
}

// Whether an object matches a filter: its name or a label value (events:
// the involved object, message or reason).
export function objectMatches(object: KubeObject, type: string, query: string): boolean {
  const q = query.toLowerCase();
  if (q === '') return true;
  const meta = (object.metadata ?? {}) as { name?: string; labels?: Record<string, string> };
  if ((meta.name ?? '').toLowerCase().includes(q)) return true;
  if (Object.values(meta.labels ?? {}).some((v) => String(v).toLowerCase().includes(q))) return true;
  if (type === 'events') {
    const e = object as { involvedObject?: { name?: string }; message?: string; reason?: string };
    return [e.involvedObject?.name, e.message, e.reason].some((v) => (v ?? '').toLowerCase().includes(q));
  }
  return false;
}

// The detail pages whose object the current-page button attaches.
const DETAIL_KINDS: Record<string, MentionType | 'cronjobs'> = {
  pods: 'pods', deployments: 'deployments', daemonsets: 'daemonsets', replicasets: 'replicasets', statefulsets: 'statefulsets',
  cronjobs: 'cronjobs', jobs: 'jobs', services: 'services', configmaps: 'configmaps', secrets: 'secrets', ingresses: 'ingresses',
  nodes: 'nodes', namespaces: 'namespaces',
};

export function currentPageObject(pathname: string): { type: MentionType; name: string; namespace?: string } | null {
  const parts = pathname.split('/').filter(Boolean).map((p) => {
    try {
      return decodeURIComponent(p);
    } catch {
      return p;
    }
  });
  if (parts[0] !== 'dashboard' || parts[1] !== 'explore') return null;
  const type = DETAIL_KINDS[parts[2] ?? ''];
  if (!type) return null;
  const cluster = !KIND_API[type].namespaced;
  if (cluster && parts.length === 4) return { type, name: parts[3]! };
  if (!cluster && parts.length === 5) return { type, namespace: parts[3]!, name: parts[4]! };
  return null;
}

// The attachments whose mention text has left the input.
export function droppedMentions(input: string, mentions: ReadonlyMap<string, unknown>): string[] {
  return [...mentions.keys()].filter((text) => !input.includes(text));
}
