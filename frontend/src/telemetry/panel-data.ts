// The telemetry panel's queries, its figure rules and the chart hand-over text.
import type { Point } from './prometheus';

export function overviewQueries(pod: string, ns: string) {
  const sel = `{pod="${pod}", namespace="${ns}", container!=""}`;
  const net = `rate(container_network_receive_bytes_total{pod="${pod}", namespace="${ns}"}[5m])`;
  return {
    cpu: `100 * rate(container_cpu_usage_seconds_total${sel}[5m]) / on (namespace,pod,container) kube_pod_container_resource_requests{resource="cpu"}`,
    memory: `100 * container_memory_working_set_bytes${sel} / on (namespace,pod,container) kube_pod_container_resource_requests{resource="memory"}`,
    network: `100 * ${net} / max_over_time(${net}[1h:])`,
    podInfo: `kube_pod_info{pod="${pod}", namespace="${ns}"}`,
    containerInfo: `kube_pod_container_info{pod="${pod}", namespace="${ns}"}`,
  };
}

export function seriesQueries(pod: string, ns: string) {
  const sel = `{pod="${pod}", namespace="${ns}", container!=""}`;
  const podSel = `{pod="${pod}", namespace="${ns}"}`;
  return {
    cpu: `rate(container_cpu_usage_seconds_total${sel}[5m]) * 1000`,
    memory: `container_memory_usage_bytes${sel} / 1024 / 1024`,
    networkIn: `rate(container_network_receive_bytes_total${podSel}[5m])`,
    networkOut: `rate(container_network_transmit_bytes_total${podSel}[5m])`,
    diskRead: `rate(container_fs_reads_bytes_total${podSel}[5m]) / 1024`,
    diskWrite: `rate(container_fs_writes_bytes_total${podSel}[5m]) / 1024`,
  };
}

// An overview figure: the value clamped to 0..100, 0 for none or not a number.
export function figure(value: number | null): number {
  if (value === null || !Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, value));
}

export interface PodSummary {
  runtime: string;
  controlledBy: string;
  node: string;
  podIP: string;
}

export function podSummary(podInfo: Record<string, string> | null, containerInfo: Record<string, string> | null): PodSummary {
  const out: PodSummary = { runtime: 'containerd', controlledBy: 'Unknown', node: 'Unknown', podIP: 'Unknown' };
  if (podInfo) {
    if (podInfo.created_by_kind || podInfo.created_by_name) out.controlledBy = `${podInfo.created_by_kind ?? ''}/${podInfo.created_by_name ?? ''}`;
    if (podInfo.node) out.node = podInfo.node;
    if (podInfo.pod_ip) out.podIP = podInfo.pod_ip;
  }
  const id = containerInfo?.container_id;
  if (id && id.includes('://')) out.runtime = id.slice(0, id.indexOf('://'));
  return out;
}

export type MetricName = 'CPU Usage' | 'Memory Usage' | 'Network I/O' | 'Disk I/O';

export const METRIC_TYPE: Record<MetricName, string> = {
  'CPU Usage': 'CPU',
  'Memory Usage': 'MEMORY',
  'Network I/O': 'NETWORK',
  'Disk I/O': 'DISK',
};

export const formatMillicores = (v: number) => `${v.toFixed(2)}m`;
export const formatMB = (v: number) => `${v.toFixed(1)} MB`;
export const formatKBs = (v: number) => `${v.toFixed(1)} KB/s`;

// The text and title an ask button hands to the chat. `points` holds every
// value of the chart (both series for network and disk).
export function chartHandOver(args: {
  metric: MetricName;
  kind: string;
  pod: string;
  namespace: string;
  range: string;
  points: Point[];
  format(v: number): string;
  query: string;
}): { title: string; content: string } {
  const values = args.points.map((p) => p.y);
  const last = values.length ? values[values.length - 1]! : 0;
  const mean = values.length ? values.reduce((a, b) => a + b, 0) / values.length : 0;
  const peak = values.length ? Math.max(...values) : 0;
  const lines = [
    `**${args.metric} Metrics for ${args.kind}/${args.pod}**`,
    '',
    `**Resource:** ${args.pod}`,
    `**Namespace:** ${args.namespace}`,
    `**Time Range:** ${args.range}`,
    '',
    `**Current Value:** ${args.format(last)}`,
    `**Average Value:** ${args.format(mean)}`,
    `**Peak Value:** ${args.format(peak)}`,
    '',
    `**Data Points:** ${values.length} measurements`,
    `**Metric Type:** ${METRIC_TYPE[args.metric]}`,
    '',
    '**PromQL Query:**',
    '```promql',
    args.query,
    '```',
    '',
    `Please analyze these ${args.metric.toLowerCase()} metrics and provide insights or recommendations. You can use the PromQL query above to understand how these metrics are calculated.`,
  ];
  return { title: `${args.metric}: ${args.pod}`, content: lines.join('\n') };
}

// The chart axis: from 0 with a suggested top of max(1, 1.1 × the largest value).
export function suggestedMax(points: Point[][]): number {
  let top = 0;
  for (const series of points) for (const p of series) if (p.y > top) top = p.y;
  return Math.max(1, top * 1.1);
}
