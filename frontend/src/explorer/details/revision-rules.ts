// Revision records from replica sets or controller revisions, and the
// template a rollback writes back.
import type { K8sObject } from '../types';

export type RevisionOwner = 'deployment' | 'statefulset' | 'daemonset';

export interface Revision {
  name: string;
  revision: number;
  replicas: number;
  readyReplicas: number;
  availableReplicas?: number;
  images: string[];
  createdAt: string | undefined;
  isCurrent: boolean;
  resourceType: 'replicaset' | 'controllerrevision';
}

const OWNER_KINDS: Record<RevisionOwner, string> = { deployment: 'Deployment', statefulset: 'StatefulSet', daemonset: 'DaemonSet' };

const ownedBy = (o: K8sObject, kind: string, name: string) => (o.metadata?.ownerReferences ?? []).some((r) => r.kind === kind && r.name === name);
const images = (template: { spec?: { containers?: { image?: string }[] } } | undefined) => (template?.spec?.containers ?? []).map((c) => c.image ?? '').filter(Boolean);

// Newest first. A deployment's current revisions are those with pods; of
// controller revisions the highest is current.
export function revisionsOf(type: RevisionOwner, name: string, items: readonly K8sObject[]): Revision[] {
  const kind = OWNER_KINDS[type];
  const owned = items.filter((o) => ownedBy(o, kind, name));
  let out: Revision[];
  if (type === 'deployment') {
    out = owned.map((rs) => ({
      name: rs.metadata?.name ?? '',
      revision: Number(rs.metadata?.annotations?.['deployment.kubernetes.io/revision'] ?? 0) || 0,
      replicas: rs.status?.replicas ?? 0,
      readyReplicas: rs.status?.readyReplicas ?? 0,
      availableReplicas: rs.status?.availableReplicas ?? 0,
      images: images(rs.spec?.template),
      createdAt: rs.metadata?.creationTimestamp,
      isCurrent: (rs.status?.replicas ?? 0) > 0,
      resourceType: 'replicaset',
    }));
  } else {
    const top = Math.max(0, ...owned.map((r) => Number(r.revision ?? 0)));
    out = owned.map((r) => ({
      name: r.metadata?.name ?? '',
      revision: Number(r.revision ?? 0),
      replicas: 0,
      readyReplicas: 0,
      images: images((r.data as { spec?: { template?: { spec?: { containers?: { image?: string }[] } } } } | undefined)?.spec?.template),
      createdAt: r.metadata?.creationTimestamp,
      isCurrent: Number(r.revision ?? 0) === top,
      resourceType: 'controllerrevision',
    }));
  }
  return out.sort((a, b) => b.revision - a.revision);
}

// The replica set's pod template without the label its deployment adds
// ("pod-template-hash"), as `kubectl rollout undo` writes it back.
export function rollbackTemplate(rs: K8sObject): unknown {
  const template = structuredClone(rs.spec?.template ?? {}) as { metadata?: { labels?: Record<string, string> } };
  if (template.metadata?.labels) delete template.metadata.labels['pod-template-hash'];
  return template;
}
