// The resource context that "Ask AI" hands to the chat: the object dumped as
// YAML under its kind and apiVersion. A Secret's values never leave the page:
// every data and stringData value is replaced by "<redacted>".
import { stringify } from 'yaml';
import type { ResourceContext } from '@/assistant/DrawerProvider';
import type { K8sObject } from './types';

export interface ContextKind {
  plural: string;
  kind: string;
  namespaced: boolean;
  group: string;
  version: string;
}

function redactValues(values: unknown): unknown {
  if (typeof values !== 'object' || values === null) return values;
  return Object.fromEntries(Object.keys(values).map((k) => [k, '<redacted>']));
}

// The object as it may leave the page.
export function shareable(object: K8sObject, kind: string): K8sObject {
  if (kind !== 'Secret') return object;
  const out: K8sObject = { ...object };
  if ('data' in out) out.data = redactValues(out.data);
  if ('stringData' in out) out.stringData = redactValues(out.stringData);
  const annotations = out.metadata?.annotations;
  // kubectl's last-applied copy holds the values too.
  if (annotations?.['kubectl.kubernetes.io/last-applied-configuration']) {
    out.metadata = { ...out.metadata, annotations: { ...annotations, 'kubectl.kubernetes.io/last-applied-configuration': '<redacted>' } };
  }
  return out;
}

export function buildResourceContext(object: K8sObject, kind: ContextKind): ResourceContext {
  const { apiVersion: _apiVersion, kind: _kind, ...members } = shareable(object, kind.kind);
  const document = { kind: kind.kind, apiVersion: kind.group ? `${kind.group}/${kind.version}` : kind.version, ...members };
  return {
    resourceType: kind.plural,
    resourceName: object.metadata?.name ?? `unknown-${kind.plural}`,
    namespace: kind.namespaced ? (object.metadata?.namespace ?? 'default') : '',
    namespaced: kind.namespaced,
    group: kind.group,
    version: kind.version,
    resourceContent: stringify(document),
  };
}

// A pod as it may leave the page for an analysis: every container's literal
// env values become "<redacted>"; the names and references stay.
export function podWithoutEnvValues(pod: K8sObject): K8sObject {
  const spec = pod.spec as { containers?: unknown[]; initContainers?: unknown[] } | undefined;
  if (!spec) return pod;
  const clean = (list: unknown[] | undefined) =>
    list?.map((c) => {
      const container = c as { env?: { name: string; value?: string }[] };
      if (!Array.isArray(container.env)) return c;
      return { ...container, env: container.env.map((e) => ('value' in e ? { ...e, value: '<redacted>' } : e)) };
    });
  return {
    ...pod,
    spec: {
      ...spec,
      ...(spec.containers ? { containers: clean(spec.containers) } : {}),
      ...(spec.initContainers ? { initContainers: clean(spec.initContainers) } : {}),
    },
  };
}
