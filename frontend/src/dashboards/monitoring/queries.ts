// The monitoring page's PromQL texts, its time ranges and the range query's
// window, and the mapping of Prometheus replies to figures.

export const QUERIES = {
  A1: 'count(up == 1) / count(up) * 100',
  A2: 'prometheus_tsdb_storage_blocks_bytes',
  C1: '100 - (avg by (cluster) (rate(node_cpu_seconds_total{mode="idle"}[5m])) * 100)',
  M1: '100 * ( 1 - sum(node_memory_MemAvailable_bytes) / sum(node_memory_MemTotal_bytes) )',
  M2: '(sum(node_memory_MemTotal_bytes) - sum(node_memory_MemAvailable_bytes)) / 1024 / 1024 / 1024',
  M3: 'sum(node_memory_MemTotal_bytes) / 1024 / 1024 / 1024',
  M4: 'topk(5, sum by (namespace, pod) (container_memory_usage_bytes{container!=""}) / 1024 / 1024 / 1024)',
  R1: 'sum(rate(http_requests_total[5m]))',
  R2: 'histogram_quantile(0.99, sum by (le) (rate(http_request_duration_seconds_bucket[5m]))) * 1000',
  R3: '(sum(rate(http_requests_total{code=~"5.."}[5m])) / sum(rate(http_requests_total[5m]))) * 100',
  R4: '((sum(rate(http_requests_total{code=~"5.."}[5m])) / sum(rate(http_requests_total[5m]))) - (sum(rate(http_requests_total{code=~"5.."}[5m] offset 5m)) / sum(rate(http_requests_total[5m] offset 5m)))) * 100',
  P1: 'sum(count(kube_pod_status_phase{phase="Running"}) by (namespace))',
  P2: 'count(count by (namespace, pod) (kube_pod_status_phase))',
  P3: 'sum(increase(kube_deployment_status_condition{condition="Progressing", status="false"}[24h]))',
  S1: 'sum(rate(apiserver_request_total{code=~"2.."}[5m])) / sum(rate(apiserver_request_total[5m])) * 100',
  K1: '100 * sum(rate(container_cpu_usage_seconds_total{image!=""}[5m])) / sum(kube_pod_container_resource_limits{resource="cpu"})',
  K2: 'sum(rate(container_cpu_usage_seconds_total{image!=""}[5m]))',
  K3: 'topk(5, sum by (namespace, pod) (rate(container_cpu_usage_seconds_total{image!=""}[5m])))',
} as const;

export const cpuPeakQuery = (range: string) => `max_over_time(( 100 - avg by (cluster) ( rate(node_cpu_seconds_total{mode="idle"}[5m]) ) * 100 )[${range}:])`;
export const cpuAverageQuery = (range: string) => `avg_over_time(( 100 - avg by (cluster) ( rate(node_cpu_seconds_total{mode="idle"}[5m]) ) * 100 )[${range}:])`;
export const topMemoryQuery = (n: number) => `topk(${n}, sum by (namespace, pod) (container_memory_usage_bytes{container!=""}) / 1024 / 1024 / 1024)`;
export const topCpuQuery = (n: number) => `topk(${n}, sum by (namespace, pod) (rate(container_cpu_usage_seconds_total{container!="", image!=""}[5m])))`;

export const TIME_RANGES = ['1H', '6H', '24H', '7D'] as const;
export type TimeRange = (typeof TIME_RANGES)[number];

// "1H" is written "1h" in a query.
export const rangeText = (range: TimeRange) => range.toLowerCase();

// The CPU series' window: end now in whole seconds, 50 steps back over the range.
export function rangeWindow(range: TimeRange, nowMs: number = Date.now()): { start: number; end: number; step: number } {
  const end = Math.floor(nowMs / 1000);
  const n = Number(range.slice(0, -1));
  const span = range.endsWith('D') ? n * 86400 : n * 3600;
  const start = end - span;
  return { start, end, step: Math.floor((end - start) / 50) };
}

export interface PodValue {
  pod: string;
  namespace: string;
  value: number;
}

function successData(reply: unknown): { result?: unknown } | null {
  if (typeof reply !== 'object' || reply === null) return null;
  const r = reply as { status?: unknown; data?: unknown };
  if (r.status !== 'success' || typeof r.data !== 'object' || r.data === null) return null;
  return r.data as { result?: unknown };
}

// An instant query's number: the second element of "value" of the first result;
// undefined for a failed reply or an empty result, so that the figure keeps its value.
export function instantValue(reply: unknown): number | undefined {
  const result = successData(reply)?.result;
  if (!Array.isArray(result) || result.length === 0) return undefined;
  const value = (result[0] as { value?: unknown[] })?.value?.[1];
  const n = typeof value === 'string' || typeof value === 'number' ? parseFloat(String(value)) : NaN;
  return Number.isNaN(n) ? undefined : n;
}

// A list query's entries; undefined for a failed reply.
export function podValues(reply: unknown): PodValue[] | undefined {
  const result = successData(reply)?.result;
  if (!Array.isArray(result)) return undefined;
  return result.map((entry) => {
    const e = entry as { metric?: Record<string, string>; value?: unknown[] };
    return { pod: e.metric?.pod ?? '', namespace: e.metric?.namespace ?? '', value: parseFloat(String(e.value?.[1] ?? 'NaN')) || 0 };
  });
}

export interface SeriesPoint {
  value: number;
  time: string;
}

export function timeLabel(seconds: number, range: TimeRange): string {
  const date = new Date(seconds * 1000);
  const options: Intl.DateTimeFormatOptions =
    range === '7D' ? { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' } : { hour: '2-digit', minute: '2-digit' };
  return date.toLocaleString('en-US', options);
}

// The first series of a range reply as points; undefined for a failed or empty reply.
export function seriesPoints(reply: unknown, range: TimeRange): SeriesPoint[] | undefined {
  const result = successData(reply)?.result;
  if (!Array.isArray(result) || result.length === 0) return undefined;
  const values = (result[0] as { values?: unknown[][] }).values ?? [];
  return values.map(([t, v]) => ({ value: parseFloat(String(v)) || 0, time: timeLabel(Number(t), range) }));
}

// While there is no series: 50 points of 0, two minutes apart, ending now.
export function placeholderSeries(range: TimeRange, nowMs: number = Date.now()): SeriesPoint[] {
  const end = Math.floor(nowMs / 1000);
  return Array.from({ length: 50 }, (_, i) => ({ value: 0, time: timeLabel(end - (49 - i) * 120, range) }));
}

export const fixed = (n: number, digits: number) => n.toFixed(digits);

export function requestRate(n: number): string {
  return n >= 1000 ? `${(n / 1000).toFixed(1)}K` : String(Math.round(n));
}

export function errorRateChange(n: number): string {
  return n >= 0 ? `(↑ ${Math.abs(n).toFixed(2)}%)` : `(↓ ${Math.abs(n).toFixed(2)}%)`;
}

// "HEALTHY" from 95 % up, judged on the value as shown (two decimals).
export function apiServerHealthy(rate: number): boolean {
  return parseFloat(rate.toFixed(2)) >= 95;
}

export const millicores = (cores: number) => `${Math.round(cores * 1000)}m`;

// The drawers' values: GB from 1 up, else MB; cores from 1 up, else millicores.
export function memoryText(gb: number): string {
  return gb >= 1 ? `${gb.toFixed(2)}GB` : `${Math.round(gb * 1024)}MB`;
}

export function cpuText(cores: number): string {
  return cores >= 1 ? `${cores.toFixed(2)} cores` : millicores(cores);
}
