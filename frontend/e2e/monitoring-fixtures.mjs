// What the monitoring and cost flows seed: the Prometheus and OpenCost stand-in behind
// Services of the fake API server, and the stand-in's answers for every query the
// monitoring page sends.
import { startFakePrometheus } from '../../tests/fake-prometheus/fake-prometheus.mjs';

const C = 'node_cpu_seconds_total{mode="idle"}[5m]';
const pod = (namespace, name, value) => ({ metric: { namespace, pod: name }, value });

export const PROMETHEUS_ANSWERS = {
  'count(up == 1) / count(up) * 100': { value: '97.5' },
  prometheus_tsdb_storage_blocks_bytes: { value: String(3.5 * 1024 ** 3) },
  [`100 - (avg by (cluster) (rate(${C})) * 100)`]: { value: '42.25' },
  'max_over_time(( 100 - avg by (cluster) ( rate(node_cpu_seconds_total{mode="idle"}[5m]) ) * 100 )[1h:])': { value: '71.5' },
  'avg_over_time(( 100 - avg by (cluster) ( rate(node_cpu_seconds_total{mode="idle"}[5m]) ) * 100 )[1h:])': { value: '38.4' },
  'max_over_time(( 100 - avg by (cluster) ( rate(node_cpu_seconds_total{mode="idle"}[5m]) ) * 100 )[24h:])': { value: '88.8' },
  'avg_over_time(( 100 - avg by (cluster) ( rate(node_cpu_seconds_total{mode="idle"}[5m]) ) * 100 )[24h:])': { value: '40.1' },
  '100 * ( 1 - sum(node_memory_MemAvailable_bytes) / sum(node_memory_MemTotal_bytes) )': { value: '63.2' },
  '(sum(node_memory_MemTotal_bytes) - sum(node_memory_MemAvailable_bytes)) / 1024 / 1024 / 1024': { value: '20.2' },
  'sum(node_memory_MemTotal_bytes) / 1024 / 1024 / 1024': { value: '32' },
  'topk(5, sum by (namespace, pod) (container_memory_usage_bytes{container!=""}) / 1024 / 1024 / 1024)': {
    series: [pod('shop', 'cart-0', '2.4'), pod('data', 'pg-0', '1.9')],
  },
  'sum(rate(http_requests_total[5m]))': { value: '15240' },
  'histogram_quantile(0.99, sum by (le) (rate(http_request_duration_seconds_bucket[5m]))) * 1000': { value: '212.7' },
  '(sum(rate(http_requests_total{code=~"5.."}[5m])) / sum(rate(http_requests_total[5m]))) * 100': { value: '0.42' },
  '((sum(rate(http_requests_total{code=~"5.."}[5m])) / sum(rate(http_requests_total[5m]))) - (sum(rate(http_requests_total{code=~"5.."}[5m] offset 5m)) / sum(rate(http_requests_total[5m] offset 5m)))) * 100': { value: '-0.05' },
  'sum(count(kube_pod_status_phase{phase="Running"}) by (namespace))': { value: '47' },
  'count(count by (namespace, pod) (kube_pod_status_phase))': { value: '52' },
  'sum(increase(kube_deployment_status_condition{condition="Progressing", status="false"}[24h]))': { value: '2' },
  'sum(rate(apiserver_request_total{code=~"2.."}[5m])) / sum(rate(apiserver_request_total[5m])) * 100': { value: '99.12' },
  '100 * sum(rate(container_cpu_usage_seconds_total{image!=""}[5m])) / sum(kube_pod_container_resource_limits{resource="cpu"})': { value: '36.8' },
  'sum(rate(container_cpu_usage_seconds_total{image!=""}[5m]))': { value: '3.14' },
  'topk(5, sum by (namespace, pod) (rate(container_cpu_usage_seconds_total{image!=""}[5m])))': {
    series: [pod('shop', 'api-7f9', '0.85'), pod('data', 'pg-0', '0.4')],
  },
};

// The drawers' queries, with pods in three namespaces.
export function drawerAnswers() {
  const memory = [pod('shop', 'cart-0', '2.4'), pod('data', 'pg-0', '1.9'), pod('shop', 'api-7f9', '0.75'), pod('ops', 'agent-x', '0.2')];
  const cpu = [pod('shop', 'api-7f9', '0.85'), pod('data', 'pg-0', '1.4'), pod('ops', 'agent-x', '0.05')];
  const out = {};
  for (const n of [10, 20, 50, 100]) {
    out[`topk(${n}, sum by (namespace, pod) (container_memory_usage_bytes{container!=""}) / 1024 / 1024 / 1024)`] = { series: n === 10 ? memory.slice(0, 3) : memory };
    out[`topk(${n}, sum by (namespace, pod) (rate(container_cpu_usage_seconds_total{container!="", image!=""}[5m])))`] = { series: cpu };
  }
  return out;
}

// A Service whose proxy reaches the stand-in.
export function proxiedService(namespace, name, port, target) {
  return `apiVersion: v1\nkind: Service\nmetadata: {name: ${name}, namespace: ${namespace}, annotations: {fake.zx/proxy-target: "${target}"}}\nspec: {ports: [{port: ${port}}]}\n`;
}

export const namespaceYaml = (name) => `apiVersion: v1\nkind: Namespace\nmetadata: {name: ${name}}\n`;

export async function startMonitoringStandIn(stack) {
  const prom = await startFakePrometheus();
  prom.setAnswers(PROMETHEUS_ANSWERS);
  prom.setMetadata({ up: [{}], node_cpu_seconds_total: [{}], container_memory_usage_bytes: [{}] });
  prom.setTargets({ activeTargets: [{ health: 'up' }, { health: 'up' }, { health: 'down' }, { health: 'up' }] });
  stack.apiserver.api.seed(
    [...['monitoring', 'obs', 'shop', 'data', 'ops'].map(namespaceYaml), proxiedService('monitoring', 'kube-prometheus-stack-prometheus', 9090, prom.url), proxiedService('obs', 'prom', 9090, prom.url)].join('---\n'),
  );
  return prom;
}

// Screenshots of the page in both themes, tall enough for every card.
export async function shootBothThemes(page, name, height = 1400) {
  const dir = process.env.ZX_SCREENSHOT_DIR;
  if (!dir) return;
  const { mkdir } = await import('node:fs/promises');
  await mkdir(dir, { recursive: true });
  const size = page.viewportSize();
  await page.setViewportSize({ width: 1280, height });
  for (const mode of ['light', 'dark']) {
    await page.evaluate((m) => {
      document.documentElement.classList.remove('light', 'dark');
      document.documentElement.classList.add(m);
    }, mode);
    await page.waitForTimeout(400);
    await page.screenshot({ path: `${dir}/${name}-${mode}.png` });
  }
  if (size) await page.setViewportSize(size);
}
