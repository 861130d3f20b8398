// The metrics family on the bridged fetch: the metrics-server status, install
// and uninstall, the operation queue's records, the OpenCost status and the
// observability tool lookup.
import { errorMemberOrStatus, isRecord, jsonMemberFailure } from './failures';
import { clusterProxyUrl, path, serviceUrl } from './paths';
import { readJsonBody, send } from './request';

export interface MetricsServerComponent {
  name: string;
  type: string;
  status: string;
  error?: string;
}

export interface MetricsServerStatus {
  installed: boolean;
  ready: boolean;
  version?: string;
  serviceAddress?: string;
  error?: string;
  // Why a registered metrics API is not Available.
  reason?: string;
  components?: MetricsServerComponent[];
}

// One record of the service's operation queue.
export interface OperationRecord {
  id: string;
  type: string;
  status: 'pending' | 'running' | 'completed' | 'failed' | string;
  target: string;
  startTime: string;
  endTime?: string;
  progress: number;
  message: string;
  error?: string;
}

export interface OpenCostStatus {
  installed: boolean;
  version?: string;
  namespace?: string;
  status?: string;
  prometheusUrl?: string;
  uiEndpoint?: string;
  apiEndpoint?: string;
}

export interface ToolPort {
  name?: string;
  port: number;
  targetPort?: number | string;
  containerPort?: number;
  protocol?: string;
  nodePort?: number;
}

export interface ToolInstance {
  serviceAddress: string;
  namespace: string;
  serviceType?: string;
  serviceUrl?: string;
  ports: ToolPort[];
}

const JSON_HEADERS = { 'Content-Type': 'application/json', Accept: 'application/json' };

const text = (value: unknown) => (typeof value === 'string' ? value : undefined);

function dataOf(body: unknown): Record<string, unknown> {
  return isRecord(body) && isRecord(body.data) ? body.data : {};
}

function toStatus(data: Record<string, unknown>): MetricsServerStatus {
  const components = Array.isArray(data.components) ? data.components.filter(isRecord) : [];
  return {
    installed: data.installed === true,
    ready: data.ready === true,
    version: text(data.version),
    serviceAddress: text(data.serviceAddress),
    error: text(data.error),
    reason: text(data.reason),
    components: components.map((c) => ({ name: String(c.name ?? ''), type: String(c.type ?? ''), status: String(c.status ?? ''), error: text(c.error) })),
  };
}

export async function getMetricsServerStatus(cluster: string): Promise<MetricsServerStatus> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/metrics/server/status`), { headers: JSON_HEADERS });
  if (!response.ok) throw await jsonMemberFailure(response, 'message', 'Failed to get metrics server status');
  return toStatus(dataOf(await readJsonBody(response)));
}

function operationIdOf(body: unknown): string {
  return isRecord(body) && typeof body.operationId === 'string' ? body.operationId : '';
}

export async function installMetricsServer(cluster: string, type: 'production' | 'local'): Promise<string> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/metrics/server/install`), { method: 'POST', headers: JSON_HEADERS, json: { type } });
  if (!response.ok) throw await jsonMemberFailure(response, 'message', 'Failed to install metrics server');
  return operationIdOf(await readJsonBody(response));
}

export async function uninstallMetricsServer(cluster: string): Promise<string> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/metrics/server/uninstall`), { method: 'POST', headers: JSON_HEADERS });
  if (!response.ok) throw await jsonMemberFailure(response, 'message', 'Failed to uninstall metrics server');
  return operationIdOf(await readJsonBody(response));
}

// Queues Prometheus's chart into the namespace; answers the operation's id.
export async function installPrometheus(cluster: string, namespace: string): Promise<string> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/metrics/prometheus/install`), { method: 'POST', headers: JSON_HEADERS, json: { namespace } });
  if (!response.ok) throw await jsonMemberFailure(response, 'error', 'Failed to install Prometheus');
  return operationIdOf(await readJsonBody(response));
}

export async function getOperation(id: string): Promise<OperationRecord> {
  const response = await send('bridge', serviceUrl(path`/operations/${id}`), { headers: JSON_HEADERS });
  if (!response.ok) throw await jsonMemberFailure(response, 'message', 'Failed to get operation status');
  const data = dataOf(await readJsonBody(response));
  return {
    id: String(data.id ?? id),
    type: String(data.type ?? ''),
    status: String(data.status ?? 'pending'),
    target: String(data.target ?? ''),
    startTime: String(data.startTime ?? ''),
    endTime: text(data.endTime),
    progress: typeof data.progress === 'number' ? data.progress : 0,
    message: String(data.message ?? ''),
    error: text(data.error),
  };
}

export async function getOpenCostStatus(cluster: string): Promise<OpenCostStatus> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/metrics/opencost/status`), { headers: JSON_HEADERS });
  // The service's own reason, which says why the add-on's state is unknown.
  if (!response.ok) throw await errorMemberOrStatus(response, `Failed to fetch OpenCost status for cluster: ${cluster}`);
  const body = await readJsonBody(response);
  const status = isRecord(body) && isRecord(body.status) ? body.status : {};
  return {
    installed: status.installed === true,
    version: text(status.version),
    namespace: text(status.namespace),
    status: text(status.status),
    prometheusUrl: text(status.prometheusUrl),
    uiEndpoint: text(status.uiEndpoint),
    apiEndpoint: text(status.apiEndpoint),
  };
}

export async function lookupTool(cluster: string, tool: string): Promise<ToolInstance[]> {
  const response = await send('bridge', serviceUrl(path`/lookup/cluster/${cluster}/tool/${tool}`), { headers: JSON_HEADERS });
  if (!response.ok) throw new Error(`Failed to find ${tool} in cluster ${cluster}: ${response.statusText}`);
  const body = await readJsonBody(response);
  const instances = isRecord(body) && Array.isArray(body.instances) ? body.instances.filter(isRecord) : [];
  return instances.map((i) => ({
    serviceAddress: String(i.serviceAddress ?? ''),
    namespace: String(i.namespace ?? ''),
    serviceType: text(i.serviceType),
    serviceUrl: text(i.serviceUrl),
    ports: (Array.isArray(i.ports) ? i.ports.filter(isRecord) : []).map((p) => ({
      name: text(p.name) || undefined,
      port: Number(p.port ?? 0),
      targetPort: typeof p.targetPort === 'number' || typeof p.targetPort === 'string' ? p.targetPort : undefined,
      containerPort: typeof p.containerPort === 'number' ? p.containerPort : undefined,
      protocol: text(p.protocol),
      nodePort: typeof p.nodePort === 'number' ? p.nodePort : undefined,
    })),
  }));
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
