// The Prometheus double's answers for the demo world, read from the fake cluster as it is now:
// its running pods and their usage (the fake's metrics.k8s.io figures), its nodes and their
// capacity, its namespaces, and the request mix of the log lines that the demo's pods write.
// The queries are the monitoring screens' own (the browser tests' table keys).
import { metricsList } from '../fake-apiserver/src/metrics.js';
import { PROMETHEUS_ANSWERS, drawerAnswers } from '../../frontend/e2e/monitoring-fixtures.mjs';

const GiB = 1024 ** 3;
const fixed = (n, digits = 2) => String(Number(n.toFixed(digits)));

function cpuCores(q) {
  const s = String(q ?? '0');
  if (s.endsWith('n')) return Number(s.slice(0, -1)) / 1e9;
  if (s.endsWith('m')) return Number(s.slice(0, -1)) / 1e3;
  return Number(s);
}

function memBytes(q) {
  const m = /^([0-9.]+)([A-Za-z]*)$/.exec(String(q ?? '0'));
  if (!m) return 0;
  const units = { Ki: 1024, Mi: 1024 ** 2, Gi: GiB, Ti: 1024 ** 4, k: 1e3, M: 1e6, G: 1e9 };
  return Number(m[1]) * (units[m[2]] || 1);
}

const series = (rows) => ({ series: rows.map(([namespace, pod, value]) => ({ metric: { namespace, pod }, value })) });

// `lines`: the log lines the pods write in turn; each is one request of the pod that writes it.
const metricsKind = (fake, plural) => fake.api.kinds.kinds.find((k) => k.group === 'metrics.k8s.io' && k.plural === plural);

export function worldAnswers(fake, lines) {
  const pods = fake.store.list(fake.api.kindOf('pods'));
  const running = pods.filter((p) => p.status?.phase === 'Running' && !p.metadata.deletionTimestamp);
  const usage = metricsList(fake, metricsKind(fake, 'pods'), undefined, new URLSearchParams()).items.map((m) => ({
    namespace: m.metadata.namespace,
    pod: m.metadata.name,
    cpu: m.containers.reduce((a, c) => a + cpuCores(c.usage.cpu), 0),
    mem: m.containers.reduce((a, c) => a + memBytes(c.usage.memory), 0),
  }));
  const nodes = fake.store.list(fake.api.kindOf('nodes'));
  const nodeUsage = metricsList(fake, metricsKind(fake, 'nodes'), undefined, new URLSearchParams()).items;
  const capacityCpu = nodes.reduce((a, n) => a + cpuCores(n.status?.capacity?.cpu), 0) || 1;
  const capacityMem = nodes.reduce((a, n) => a + memBytes(n.status?.capacity?.memory), 0) || 1;
  const usedCpu = nodeUsage.reduce((a, n) => a + cpuCores(n.usage.cpu), 0);
  const usedMem = nodeUsage.reduce((a, n) => a + memBytes(n.usage.memory), 0);
  const cpuPct = (100 * usedCpu) / capacityCpu;
  const limitsCpu = running.reduce((a, p) => a + (p.spec?.containers ?? []).reduce((b, c) => b + cpuCores(c.resources?.limits?.cpu ?? c.resources?.requests?.cpu ?? '0.1'), 0), 0) || 1;
  const podCpu = usage.reduce((a, u) => a + u.cpu, 0);
  const byMem = [...usage].sort((a, b) => b.mem - a.mem).map((u) => [u.namespace, u.pod, fixed(u.mem / GiB, 3)]);
  const byCpu = [...usage].sort((a, b) => b.cpu - a.cpu).map((u) => [u.namespace, u.pod, fixed(u.cpu, 3)]);
  // Every writer sends one line every 2 s; the errors are the lines that say 5xx.
  const writers = running.filter((p) => ['shop', 'payments'].includes(p.metadata.namespace)).length;
  const errors = lines.filter((l) => / 5\d\d /.test(l)).length / lines.length;
  const deployments = fake.store.list(fake.api.kindOf('deployments', 'apps'));
  const stuck = deployments.filter((d) => (d.status?.conditions ?? []).some((c) => c.type === 'Progressing' && c.status === 'False')).length;
  const keys = Object.keys(PROMETHEUS_ANSWERS);
  const idle = `100 - (avg by (cluster) (rate(`;
  const out = {
    'count(up == 1) / count(up) * 100': { value: '100' },
    prometheus_tsdb_storage_blocks_bytes: { value: String(Math.round((0.25 + 0.01 * pods.length) * GiB)) },
    '100 * ( 1 - sum(node_memory_MemAvailable_bytes) / sum(node_memory_MemTotal_bytes) )': { value: fixed((100 * usedMem) / capacityMem) },
    '(sum(node_memory_MemTotal_bytes) - sum(node_memory_MemAvailable_bytes)) / 1024 / 1024 / 1024': { value: fixed(usedMem / GiB) },
    'sum(node_memory_MemTotal_bytes) / 1024 / 1024 / 1024': { value: fixed(capacityMem / GiB) },
    'topk(5, sum by (namespace, pod) (container_memory_usage_bytes{container!=""}) / 1024 / 1024 / 1024)': series(byMem.slice(0, 5)),
    'sum(rate(http_requests_total[5m]))': { value: fixed(writers / 2) },
    'histogram_quantile(0.99, sum by (le) (rate(http_request_duration_seconds_bucket[5m]))) * 1000': { value: '640' },
    '(sum(rate(http_requests_total{code=~"5.."}[5m])) / sum(rate(http_requests_total[5m]))) * 100': { value: fixed(100 * errors) },
    'sum(count(kube_pod_status_phase{phase="Running"}) by (namespace))': { value: String(running.length) },
    'count(count by (namespace, pod) (kube_pod_status_phase))': { value: String(pods.length) },
    'sum(increase(kube_deployment_status_condition{condition="Progressing", status="false"}[24h]))': { value: String(stuck) },
    'sum(rate(apiserver_request_total{code=~"2.."}[5m])) / sum(rate(apiserver_request_total[5m])) * 100': { value: '100' },
    '100 * sum(rate(container_cpu_usage_seconds_total{image!=""}[5m])) / sum(kube_pod_container_resource_limits{resource="cpu"})': { value: fixed((100 * podCpu) / limitsCpu) },
    'sum(rate(container_cpu_usage_seconds_total{image!=""}[5m]))': { value: fixed(podCpu, 3) },
    'topk(5, sum by (namespace, pod) (rate(container_cpu_usage_seconds_total{image!=""}[5m])))': series(byCpu.slice(0, 5)),
  };
  for (const k of keys) {
    if (out[k]) continue;
    // The node CPU figures: now, and the peak and mean of the last hour and day, with the
    // world's steady load.
    if (k.startsWith(idle)) out[k] = { value: fixed(cpuPct) };
    else if (k.startsWith('max_over_time')) out[k] = { value: fixed(Math.min(100, cpuPct * 1.3)) };
    else if (k.startsWith('avg_over_time')) out[k] = { value: fixed(cpuPct * 0.9) };
    else if (k.includes('offset 5m')) out[k] = { value: '0' };
  }
  for (const k of Object.keys(drawerAnswers())) {
    const n = Number(/topk\((\d+)/.exec(k)[1]);
    out[k] = series((k.includes('memory') ? byMem : byCpu).slice(0, n));
  }
  return out;
}
