// A container's log as one text reply, through the service's proxy route on
// the bridge road.
import { clusterProxyUrl, encodeSegment } from './paths';
import { send } from './request';

export async function readPodLog(cluster: string, namespace: string, pod: string, params: [string, string][], signal?: AbortSignal): Promise<string> {
  const query = new URLSearchParams(params).toString();
  const kubePath = `api/v1/namespaces/${encodeSegment(namespace)}/pods/${encodeSegment(pod)}/log${query ? `?${query}` : ''}`;
  const response = await send('bridge', clusterProxyUrl(cluster, kubePath), { headers: { 'Content-Type': 'text/plain' }, ...(signal ? { signal } : {}) });
  if (!response.ok) throw new Error(`Failed to fetch logs: ${response.statusText || response.status}`);
  return response.text();
}
