// The cluster's Prometheus, reached through the Kubernetes service proxy at
// the location the monitoring screens store for the cluster.
import { kubeProxyRequest, serviceProxyPath } from '@/service';

export interface PrometheusLocation {
  namespace: string;
  service: string;
}

export const DEFAULT_PROMETHEUS: PrometheusLocation = { namespace: 'monitoring', service: 'kube-prometheus-stack-prometheus:9090' };

const LABEL = /^[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?$/;
const SERVICE = /^[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?(:[a-z0-9]([-a-z0-9]*[a-z0-9])?)?$/;

// The stored location of "<cluster>.monitoringConfig", else the default. A
// stored value that is not a valid namespace and service falls back too, so
// it can never steer the proxy path elsewhere.
export function prometheusLocation(cluster: string | null | undefined): PrometheusLocation {
  if (!cluster) return DEFAULT_PROMETHEUS;
  try {
    const text = localStorage.getItem(`${cluster}.monitoringConfig`);
    if (!text) return DEFAULT_PROMETHEUS;
    const monitoring = JSON.parse(text)?.externalConfig?.monitoring;
    const namespace = monitoring?.namespace;
    const service = monitoring?.service;
    if (typeof namespace === 'string' && typeof service === 'string' && LABEL.test(namespace) && SERVICE.test(service)) {
      return { namespace, service };
    }
    return DEFAULT_PROMETHEUS;
  } catch (error) {
    console.error('Error loading monitoring config:', error);
    return DEFAULT_PROMETHEUS;
  }
}

export const RANGES: { label: string; seconds: number }[] = [
  { label: '5m', seconds: 300 },
  { label: '15m', seconds: 900 },
  { label: '1h', seconds: 3600 },
  { label: '6h', seconds: 21600 },
  { label: '24h', seconds: 86400 },
];

export const stepFor = (seconds: number) => Math.max(Math.floor(seconds / 60), 15);

export function instantPath(at: PrometheusLocation, query: string): string {
  return serviceProxyPath(at.namespace, at.service, `api/v1/query?query=${encodeURIComponent(query)}`);
}

export function rangePath(at: PrometheusLocation, query: string, seconds: number, nowMs = Date.now()): string {
  const end = Math.floor(nowMs / 1000);
  return serviceProxyPath(at.namespace, at.service, `api/v1/query_range?query=${encodeURIComponent(query)}&start=${end - seconds}&end=${end}&step=${stepFor(seconds)}`);
}

interface Reply {
  status?: string;
  data?: { result?: { metric?: Record<string, string>; value?: [number, string]; values?: [number, string][] }[] };
}

// The first result of a successful reply with results, else null.
export function firstResult(reply: unknown) {
  const r = reply as Reply | null;
  if (!r || typeof r !== 'object' || r.status !== 'success') return null;
  const result = r.data?.result;
  return Array.isArray(result) && result.length > 0 ? result[0]! : null;
}

// An instant query's first value as a number (NaN for a value that is not one), or null.
export async function instantValue(cluster: string, at: PrometheusLocation, query: string): Promise<number | null> {
  const first = firstResult(await kubeProxyRequest(cluster, instantPath(at, query)));
  if (!first?.value) return null;
  return Number(first.value[1]);
}

export async function instantLabels(cluster: string, at: PrometheusLocation, query: string): Promise<Record<string, string> | null> {
  const first = firstResult(await kubeProxyRequest(cluster, instantPath(at, query)));
  return first?.metric ?? null;
}

export interface Point {
  x: number; // milliseconds
  y: number;
}

export async function rangeSeries(cluster: string, at: PrometheusLocation, query: string, seconds: number): Promise<Point[]> {
  const first = firstResult(await kubeProxyRequest(cluster, rangePath(at, query, seconds)));
  return (first?.values ?? []).map(([t, v]) => ({ x: t * 1000, y: Number(v) }));
}
