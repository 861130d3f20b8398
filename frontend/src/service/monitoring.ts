// In-cluster monitoring tools reached through the cluster's service proxy:
// Prometheus' HTTP API and the OpenCost allocation API. Each call names the
// tool's Service by namespace and "<name>[:<port>]".
import { serviceProxyPath } from './paths';
import { kubeProxyRequest } from './proxy';

export interface ToolService {
  namespace: string;
  service: string;
}

function prometheusPath(where: ToolService, endpoint: string, query?: Record<string, string>): string {
  const search = query ? `?${new URLSearchParams(query).toString()}` : '';
  return serviceProxyPath(where.namespace, where.service, `api/v1/${endpoint}${search}`);
}

// One Prometheus API call: the parsed reply as it stands (callers check "status").
export function prometheusRequest(cluster: string, where: ToolService, endpoint: 'metadata' | 'targets' | 'query' | 'query_range', query?: Record<string, string>): Promise<unknown> {
  return kubeProxyRequest(cluster, prometheusPath(where, endpoint, query), 'GET');
}

export const prometheusQuery = (cluster: string, where: ToolService, query: string) => prometheusRequest(cluster, where, 'query', { query });

export const prometheusRangeQuery = (cluster: string, where: ToolService, query: string, start: number, end: number, step: number) =>
  prometheusRequest(cluster, where, 'query_range', { query, start: String(start), end: String(end), step: String(step) });

// The OpenCost allocation API ("/model/allocation/compute") with its query parameters.
export function openCostAllocation(cluster: string, where: ToolService, query: Record<string, string>): Promise<unknown> {
  const search = new URLSearchParams(query).toString();
  return kubeProxyRequest(cluster, serviceProxyPath(where.namespace, where.service, `model/allocation/compute?${search}`), 'GET');
}
