// Right-sizing of a pod's containers from its Prometheus history: queries in,
// recommendation out. The same functions feed the screen and its YAML block.

export const RECOMMENDATION_SETTINGS = {
  cpuPercentile: 99,
  memoryBufferPercentage: 15,
  historyDays: 14,
  oomBufferPercentage: 15,
  useOOMKillData: true,
  cpuMinValue: 10, // millicores
  memoryMinValue: 100, // MiB
} as const;

const MIB = 1024 * 1024;
const GIB = 1024 * MIB;

export type Severity = 'CRITICAL' | 'WARNING' | 'OK' | 'GOOD';

export interface Amounts {
  cpu: { request: number | null; limit: number | null }; // millicores
  memory: { request: number | null; limit: number | null }; // bytes
}

export interface ContainerRecommendation {
  containerName: string;
  current: Amounts;
  recommended: Amounts;
  severity: Severity;
  dataPoints: number;
  oomDetected: boolean;
  info: string | null;
  metrics: { cpu: { p99: number; max: number; avg: number } | null; memory: { max: number; avg: number } | null };
  explanation: { cpu: string; memory: string };
}

// The container's "resources" as the pod spec gives them.
export interface ContainerResources {
  requests?: Record<string, string | number | undefined>;
  limits?: Record<string, string | number | undefined>;
}

export function cpuMillicores(value: string | number | undefined | null): number | null {
  if (value === undefined || value === null) return null;
  const text = String(value).trim();
  if (text === '' || text === '0') return null;
  if (text.endsWith('m')) return Number(text.slice(0, -1));
  return Number(text) * 1000;
}

export function memoryBytes(value: string | number | undefined | null): number | null {
  if (value === undefined || value === null) return null;
  const text = String(value).trim();
  if (text === '' || text === '0') return null;
  const units: [string, number][] = [['Ki', 1024], ['Mi', MIB], ['Gi', GIB]];
  for (const [suffix, factor] of units) if (text.endsWith(suffix)) return Number(text.slice(0, -2)) * factor;
  return Number(text);
}

export function currentAmounts(resources: ContainerResources | undefined): Amounts {
  return {
    cpu: { request: cpuMillicores(resources?.requests?.cpu ?? '0'), limit: cpuMillicores(resources?.limits?.cpu) },
    memory: { request: memoryBytes(resources?.requests?.memory ?? '0'), limit: memoryBytes(resources?.limits?.memory) },
  };
}

export function showMillicores(value: number | null): string {
  if (value === null || !Number.isFinite(value)) return 'N/A';
  if (value >= 1000) return (value / 1000).toFixed(2);
  return `${Math.round(value)}m`;
}

export function showBytes(value: number | null): string {
  if (value === null || !Number.isFinite(value)) return 'N/A';
  if (value >= GIB) return `${(value / GIB).toFixed(2)}Gi`;
  if (value >= MIB) return `${Math.ceil(value / MIB)}Mi`;
  if (value >= 1024) return `${Math.round(value / 1024)}Ki`;
  return String(value);
}

// The change from current to recommended in per cent; null when either is unknown or current is 0.
export function changePercent(current: number | null, recommended: number | null): number | null {
  if (current === null || recommended === null || current === 0) return null;
  return ((recommended - current) / current) * 100;
}

// The label selector and the history window of one container's queries.
export function containerQueries(namespace: string, pod: string, container: string) {
  const s = `{namespace="${namespace}", pod=~"${pod}", container="${container}", container!=""}`;
  const w = `[${RECOMMENDATION_SETTINGS.historyDays}d:30m]`;
  const cpuRate = `max(rate(container_cpu_usage_seconds_total${s}[5m])) by (container, pod, job)`;
  const memory = `max(container_memory_working_set_bytes${s}) by (container, pod, job)`;
  const queries = {
    cpuP99: `quantile_over_time(0.99, ${cpuRate}${w}) * 1000`,
    cpuMax: `max_over_time(${cpuRate}${w}) * 1000`,
    cpuAvg: `avg_over_time(${cpuRate}${w}) * 1000`,
    memoryMax: `max_over_time(${memory}${w})`,
    memoryAvg: `avg_over_time(${memory}${w})`,
    dataPoints: `count_over_time(max(container_cpu_usage_seconds_total${s}) by (container, pod, job)${w})`,
    oom: `max_over_time(max(max(kube_pod_container_resource_limits{resource="memory", namespace="${namespace}", pod=~"${pod}", container="${container}"}) by (pod, container, job) * on(pod, container, job) group_left(reason) max(kube_pod_container_status_last_terminated_reason{reason="OOMKilled", namespace="${namespace}", pod=~"${pod}", container="${container}"}) by (pod, container, job, reason)) by (container, pod, job)${w})`,
  };
  return queries;
}

export type QueryName = keyof ReturnType<typeof containerQueries>;
export type QueryValues = Record<QueryName, number | null>;

// Runs one instant query: the first result's value, or null without a result.
export type InstantQuery = (query: string) => Promise<number | null>;

export function recommend(containerName: string, resources: ContainerResources | undefined, v: QueryValues): ContainerRecommendation {
  const current = currentAmounts(resources);
  const none: Amounts = { cpu: { request: null, limit: null }, memory: { request: null, limit: null } };
  const dataPoints = Math.round(v.dataPoints ?? 0);
  const metrics = {
    cpu: v.cpuP99 !== null ? { p99: v.cpuP99, max: v.cpuMax ?? 0, avg: v.cpuAvg ?? 0 } : null,
    memory: v.memoryMax !== null ? { max: v.memoryMax, avg: v.memoryAvg ?? 0 } : null,
  };
  if (dataPoints < 100) {
    const why = 'Insufficient data points for reliable recommendation';
    return {
      containerName,
      current,
      recommended: none,
      severity: 'OK',
      dataPoints,
      oomDetected: false,
      info: `Not enough data (${dataPoints} points, need 100+)`,
      metrics,
      explanation: { cpu: why, memory: why },
    };
  }
  const s = RECOMMENDATION_SETTINGS;
  const oomDetected = v.oom !== null && v.oom !== 0;
  const buffer = oomDetected ? s.oomBufferPercentage : s.memoryBufferPercentage;
  const cpuRequest = v.cpuP99 !== null ? Math.max(Math.ceil(v.cpuP99), s.cpuMinValue) : null;
  // Whole per cents first, so that 200 MiB with 15 % is exactly 230 MiB.
  const memoryWanted = v.memoryMax !== null ? (v.memoryMax * (100 + buffer)) / 100 : null;
  const memoryRequest = memoryWanted !== null ? Math.max(Math.ceil(memoryWanted), s.memoryMinValue * MIB) : null;
  const recommended: Amounts = { cpu: { request: cpuRequest, limit: null }, memory: { request: memoryRequest, limit: memoryRequest } };

  let severity: Severity;
  if (cpuRequest === null || memoryRequest === null) severity = 'OK';
  else if (current.cpu.request === null || current.memory.request === null) severity = 'WARNING';
  else {
    const ratios = [current.cpu.request / cpuRequest, current.memory.request / memoryRequest];
    if (ratios.some((r) => r < 0.5)) severity = 'CRITICAL';
    else if (ratios.some((r) => r < 0.7 || r > 2)) severity = 'WARNING';
    else if (ratios.every((r) => r >= 0.9 && r <= 1.1)) severity = 'GOOD';
    else severity = 'OK';
  }

  let cpu = 'No CPU metrics available';
  if (v.cpuP99 !== null) {
    cpu = `99% of the time, the CPU usage was below ${showMillicores(v.cpuP99)}`;
    cpu +=
      current.cpu.request !== null && current.cpu.request < v.cpuP99
        ? `. Current request (${showMillicores(current.cpu.request)}) is below this threshold.`
        : '. CPU limit should generally be set to none to allow temporary bursts.';
  }
  let memory = 'No memory metrics available';
  if (v.memoryMax !== null && memoryWanted !== null) {
    memory = `Memory max usage was ${showBytes(v.memoryMax)}. To avoid OOM kills, it's recommended to set ${showBytes(memoryWanted)}`;
    if (v.oom === null) memory += '. Setting memory limit == memory request allows for maximum utilization of resources.';
  }
  return {
    containerName,
    current,
    recommended,
    severity,
    dataPoints,
    oomDetected,
    info: oomDetected ? `Memory max usage was ${showBytes(v.oom)}. To avoid OOM kills, it's recommended to set ${showBytes(memoryRequest)}` : null,
    metrics,
    explanation: { cpu, memory },
  };
}

// One container's recommendation: its seven queries side by side, then the rules.
export async function recommendContainer(
  namespace: string,
  pod: string,
  container: { name: string; resources?: ContainerResources },
  query: InstantQuery,
): Promise<ContainerRecommendation> {
  const queries = containerQueries(namespace, pod, container.name);
  const names = (Object.keys(queries) as QueryName[]).filter((n) => n !== 'oom' || RECOMMENDATION_SETTINGS.useOOMKillData);
  try {
    const values = await Promise.all(names.map((n) => query(queries[n])));
    const v = { cpuP99: null, cpuMax: null, cpuAvg: null, memoryMax: null, memoryAvg: null, dataPoints: null, oom: null } as QueryValues;
    names.forEach((n, i) => (v[n] = values[i] ?? null));
    return recommend(container.name, container.resources, v);
  } catch (error) {
    const message = error instanceof Error && error.message ? error.message : 'Unknown error';
    return {
      containerName: container.name,
      current: currentAmounts(container.resources),
      recommended: { cpu: { request: null, limit: null }, memory: { request: null, limit: null } },
      severity: 'OK',
      dataPoints: 0,
      oomDetected: false,
      info: `Error: ${message}`,
      metrics: { cpu: null, memory: null },
      explanation: { cpu: 'Error fetching metrics', memory: 'Error fetching metrics' },
    };
  }
}

const orNull = (text: string) => (text === 'N/A' ? 'null' : text);

// The "YAML Configuration" block of the recommendation tab.
export function recommendationYaml(list: ContainerRecommendation[]): string {
  const blocks = list.map((r) => {
    const { cpu, memory } = r.recommended;
    if (cpu.request === null && memory.request === null) return `# ${r.containerName}: No recommendations available`;
    return [
      `- name: ${r.containerName}`,
      '  resources:',
      '    requests:',
      `      cpu: ${orNull(showMillicores(cpu.request))}`,
      `      memory: ${orNull(showBytes(memory.request))}`,
      '    limits:',
      `      memory: ${orNull(showBytes(memory.limit))}`,
    ].join('\n');
  });
  return ['containers:', ...blocks].join('\n');
}
