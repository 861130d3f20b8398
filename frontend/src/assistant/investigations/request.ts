// The start call's body, from what the dialog holds.
import type { ResourceContext } from '../DrawerProvider';

export interface LogAttachment {
  podName: string;
  namespace: string;
  containerName: string;
  logs: string;
}

export interface ClusterLike {
  name: string;
  meta_data?: { origin?: { kubeconfig?: string } };
}

export function investigationRequest(input: {
  prompt: string;
  model: string;
  resource: { name: string; type: string } | null;
  cluster: ClusterLike | null;
  resources: readonly ResourceContext[];
  logs: readonly LogAttachment[];
}): Record<string, unknown> {
  const body: Record<string, unknown> = {
    prompt: input.prompt,
    model: input.model,
    context: {
      resource_name: input.resource?.name ?? '',
      resource_type: input.resource?.type ?? '',
      kubecontext: input.cluster?.name ?? '',
      kubeconfig: input.cluster?.meta_data?.origin?.kubeconfig ?? '',
    },
  };
  if (input.resources.length > 0)
    body.resource_context = input.resources.map((r) => ({ resource_name: `${r.resourceType}/${r.resourceName}`, resource_content: JSON.stringify(r) }));
  if (input.logs.length > 0) body.log_context = input.logs.map((l) => ({ log_name: `${l.podName}/${l.containerName}`, log_content: l.logs ?? '' }));
  return body;
}

// A log for the same pod, namespace and container replaces the older one.
export function attachLog(logs: readonly LogAttachment[], log: LogAttachment): LogAttachment[] {
  const same = (l: LogAttachment) => l.podName === log.podName && l.namespace === log.namespace && l.containerName === log.containerName;
  return [...logs.filter((l) => !same(l)), log];
}
