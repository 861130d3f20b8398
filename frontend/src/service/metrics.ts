// The service's metrics-server status for a cluster, on the bridged fetch.
import { isRecord, jsonMemberFailure } from './failures';
import { path, serviceUrl } from './paths';
import { readJsonBody, send } from './request';

export async function getMetricsServerStatus(cluster: string): Promise<{ installed: boolean; ready: boolean }> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/metrics/server/status`), {
    headers: { Accept: 'application/json' },
  });
  if (!response.ok) throw await jsonMemberFailure(response, 'message', 'Failed to get metrics server status');
  const body = await readJsonBody(response);
  const data = isRecord(body) && isRecord(body.data) ? body.data : {};
  return { installed: data.installed === true, ready: data.ready === true };
}

// Whether the cost tool runs in the cluster: {"status": {"installed", ...}, "cluster"}.
export async function getOpenCostStatus(cluster: string): Promise<{ status?: { installed?: boolean }; cluster?: string }> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/metrics/opencost/status`), { headers: { Accept: 'application/json' } });
  if (!response.ok) throw new Error(`Failed to fetch OpenCost status for cluster: ${cluster}`);
  const body = await readJsonBody(response);
  return isRecord(body) ? (body as { status?: { installed?: boolean } }) : {};
}

// The resource metrics API's node usage, through the service's proxy route.
export async function getNodeMetrics(cluster: string): Promise<{ items?: { metadata?: { name?: string }; usage?: { cpu?: string; memory?: string } }[] }> {
  const response = await send('bridge', serviceUrl(path`/clusters/${cluster}/apis/metrics.k8s.io/v1beta1/nodes`), {
    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
  });
  if (!response.ok) throw await jsonMemberFailure(response, 'message', 'Failed to fetch node metrics');
  const body = await readJsonBody(response);
  return isRecord(body) ? (body as { items?: [] }) : {};
}
