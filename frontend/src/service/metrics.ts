// The service's metrics-server status for a cluster, on the bridged fetch.
import { isRecord, jsonMemberFailure } from './failures';
import { clusterProxyUrl, path, serviceUrl } from './paths';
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

// One pod's usage as the service's metrics collector reports it.
export interface PodMetricsCpu {
  currentUsage: string;
  currentUsageCore?: number;
  requestedCPU?: string;
  limitCPU?: string;
  usagePercentage?: number;
}

export interface PodMetricsMemory {
  currentUsage: string;
  currentUsageBytes?: number;
  requestedMemory?: string;
  limitMemory?: string;
  usagePercentage?: number;
  currentUsageMiB?: number;
  requestedMemoryMiB?: number;
  limitMemoryMiB?: number;
}

export interface PodMetrics {
  podName: string;
  namespace: string;
  source?: string;
  timestamp?: string;
  lastUpdated?: string;
  refreshError?: string;
  cpu?: PodMetricsCpu;
  memory?: PodMetricsMemory;
  containers?: { name: string; cpu?: PodMetricsCpu; memory?: PodMetricsMemory }[];
}

export async function getPodMetrics(cluster: string, namespace: string, pod: string): Promise<PodMetrics> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/metrics/pods/${namespace}/${pod}`), {
    headers: { Accept: 'application/json' },
  });
  if (!response.ok) throw await jsonMemberFailure(response, 'error', 'Failed to get pod metrics');
  return (await readJsonBody(response)) as PodMetrics;
}

// Whether the cluster serves the resource metrics API: any 2xx answer counts.
export async function isMetricsApiAvailable(cluster: string): Promise<boolean> {
  const response = await send('bridge', clusterProxyUrl(cluster, 'apis/metrics.k8s.io/v1beta1'), { headers: { Accept: 'application/json' } });
  return response.ok;
}
