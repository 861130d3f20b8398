// The pod telemetry panel against the real service, the fake API server and
// the Prometheus stand-in behind the cluster's service proxy: the overview
// figures, the usage charts with their ranges and failures, and the
// right-sizing proposal.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { startFakePrometheus } from '../../tests/fake-prometheus/fake-prometheus.mjs';
import { kubectlOk, seed, until } from './kube.mjs';
import { startStack } from './stack.mjs';

const MIB = 1024 * 1024;
let stack;
let prom;
let page;
let errors;

// The panel's queries for the pod web-1 in shop, as the cluster's Prometheus sees them.
const POD = 'pod="web-1", namespace="shop"';
const SEL = `{${POD}, container!=""}`;
const net = `rate(container_network_receive_bytes_total{${POD}}[5m])`;
const overview = {
  [`100 * rate(container_cpu_usage_seconds_total${SEL}[5m]) / on (namespace,pod,container) kube_pod_container_resource_requests{resource="cpu"}`]: { value: '42.54' },
  [`100 * container_memory_working_set_bytes${SEL} / on (namespace,pod,container) kube_pod_container_resource_requests{resource="memory"}`]: { value: '180' },
  [`kube_pod_info{${POD}}`]: { value: '1', metric: { created_by_kind: 'ReplicaSet', created_by_name: 'web-5d9', node: 'node-a', pod_ip: '10.1.2.3' } },
  [`kube_pod_container_info{${POD}}`]: { value: '1', metric: { container_id: 'containerd://0a1b' } },
};
const series = {
  [`rate(container_cpu_usage_seconds_total${SEL}[5m]) * 1000`]: { value: '120' },
  [`container_memory_usage_bytes${SEL} / 1024 / 1024`]: { value: '300' },
  [`rate(container_network_receive_bytes_total{${POD}}[5m])`]: { value: '2048' },
  [`rate(container_network_transmit_bytes_total{${POD}}[5m])`]: { value: '1024' },
  [`rate(container_fs_reads_bytes_total{${POD}}[5m]) / 1024`]: { value: '5' },
  [`rate(container_fs_writes_bytes_total{${POD}}[5m]) / 1024`]: { value: '7' },
};
function recommendation(container, cpuP99, memoryMax) {
  const s = `{namespace="shop", pod=~"web-1", container="${container}", container!=""}`;
  const w = '[14d:30m]';
  const rate = `max(rate(container_cpu_usage_seconds_total${s}[5m])) by (container, pod, job)`;
  const mem = `max(container_memory_working_set_bytes${s}) by (container, pod, job)`;
  return {
    [`quantile_over_time(0.99, ${rate}${w}) * 1000`]: { value: String(cpuP99) },
    [`max_over_time(${rate}${w}) * 1000`]: { value: String(cpuP99 * 1.5) },
    [`avg_over_time(${rate}${w}) * 1000`]: { value: String(cpuP99 / 2) },
    [`max_over_time(${mem}${w})`]: { value: String(memoryMax) },
    [`avg_over_time(${mem}${w})`]: { value: String(memoryMax / 2) },
    [`count_over_time(max(container_cpu_usage_seconds_total${s}) by (container, pod, job)${w})`]: { value: '672' },
  };
}

before(async () => {
  prom = await startFakePrometheus();
  stack = await startStack({ contexts: [{ name: 'dev-cluster' }] });
  await seed(
    stack,
    `apiVersion: v1
kind: Namespace
metadata: {name: monitoring}
---
apiVersion: v1
kind: Service
metadata:
  name: kube-prometheus-stack-prometheus
  namespace: monitoring
  annotations: {fake.zx/proxy-target: "${prom.url}"}
spec: {ports: [{port: 9090}]}
---
apiVersion: v1
kind: Namespace
metadata: {name: shop}
---
apiVersion: v1
kind: Pod
metadata: {name: web-1, namespace: shop}
spec:
  containers:
  - {name: main, image: nginx:1.25, resources: {requests: {cpu: 250m, memory: 230Mi}}}
  - {name: side, image: busybox:1.36, resources: {requests: {cpu: 95m, memory: 230Mi}}}
`,
  );
  await kubectlOk(stack, 'wait', '--for=jsonpath={.status.phase}=Running', 'pod/web-1', '-n', 'shop');
  prom.setAnswers({ ...overview, ...series, ...recommendation('main', 100, 200 * MIB), ...recommendation('side', 100, 200 * MIB) });
  ({ page, errors } = await stack.newPage());
});
after(async () => {
  await stack?.stop();
  await prom?.close();
});

async function openPanel() {
  await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/pods?namespace=shop`);
  await page.locator('tr[data-row$="/web-1"]').getByRole('button', { name: 'Row actions' }).click();
  await page.getByRole('menuitem', { name: 'Telemetry', exact: true }).click();
  await page.getByTestId('telemetry-panel').waitFor();
}

// Whether a canvas has any drawn pixel.
const drawn = (canvas) =>
  canvas.evaluate((c) => {
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return true;
    return false;
  });

test('overview: three figures from instant queries through the service proxy, and the summary', async () => {
  prom.reset();
  prom.setAnswers({ ...overview, ...series, ...recommendation('main', 100, 200 * MIB), ...recommendation('side', 100, 200 * MIB) });
  await openPanel();
  const figures = page.getByTestId('telemetry-figure');
  await until(async () => (await figures.count()) === 3, 'the three figures');
  assert.deepEqual(await figures.locator('.text-2xl').allTextContents(), ['42.5%', '100.0%', '0.0%']);
  const summary = page.getByTestId('telemetry-summary');
  await summary.getByText('ReplicaSet/web-5d9').waitFor();
  await summary.getByText('node-a').waitFor();
  await summary.getByText('10.1.2.3').waitFor();
  await summary.getByText('containerd').waitFor();
  const seen = prom.queries();
  assert.ok(seen.length >= 5 && seen.every((q) => q.path === '/api/v1/query'), 'instant queries only');
  assert.ok(seen.some((q) => q.query === `100 * ${net} / max_over_time(${net}[1h:])`), 'the network figure');
  await page.keyboard.press('Escape');
  await page.getByTestId('telemetry-panel').waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
});

test('metrics: four drawn charts, range steps, a failing Prometheus with Retry, and the chat hand-over', async () => {
  await openPanel();
  await page.getByRole('tab', { name: 'Metrics' }).click();
  const charts = page.getByTestId('telemetry-chart');
  await until(async () => (await charts.locator('canvas').count()) === 4, 'four charts');
  for (const canvas of await charts.locator('canvas').all()) assert.ok(await drawn(canvas), 'a chart is drawn');
  const hour = prom.queries().filter((q) => q.path === '/api/v1/query_range');
  assert.equal(hour.length, 6);
  assert.ok(hour.every((q) => q.step === '60' && Number(q.end) - Number(q.start) === 3600), 'the 1h range steps 60 s');

  prom.reset();
  prom.setAnswers(series);
  await page.getByRole('button', { name: '5m', exact: true }).click();
  await until(() => prom.queries().filter((q) => q.path === '/api/v1/query_range').length === 6, 'the 5m queries');
  assert.ok(prom.queries().every((q) => q.step === '15' && Number(q.end) - Number(q.start) === 300), 'the 5m range steps 15 s');
  await until(async () => (await charts.locator('canvas').count()) === 4, 'four charts again');

  await charts.first().getByRole('button', { name: 'Ask Zephranox' }).click();
  await page.getByText('CPU Usage metrics added to chat context').waitFor();

  prom.fail({ path: '/api/v1/query_range', status: 503, count: 6 });
  await page.getByRole('button', { name: '24h', exact: true }).click();
  await page.getByText('Error loading metrics').waitFor();
  await page.getByText('Failed to fetch metrics data').waitFor();
  prom.reset();
  prom.setAnswers(series);
  await page.getByRole('button', { name: 'Retry' }).click();
  await until(async () => (await charts.locator('canvas').count()) === 4, 'the charts after Retry');
  assert.ok(prom.queries().every((q) => q.step === '1440'), 'the 24h range steps 1440 s');

  const shots = process.env.ZX_SCREENSHOT_DIR;
  if (shots) {
    await mkdir(shots, { recursive: true });
    await page.getByRole('button', { name: '1h', exact: true }).click();
    await until(async () => (await charts.locator('canvas').count()) === 4, 'the charts');
    await page.screenshot({ path: `${shots}/telemetry-metrics.png` });
  }
  await page.getByTestId('telemetry-backdrop').click({ position: { x: 10, y: 10 } });
  await page.getByTestId('telemetry-panel').waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
});

test('recommendation: severities per container and the YAML block', async () => {
  prom.reset();
  prom.setAnswers({ ...recommendation('main', 100, 200 * MIB), ...recommendation('side', 100, 200 * MIB) });
  await openPanel();
  await page.getByRole('tab', { name: 'Recommendation' }).click();
  const cards = page.getByTestId('container-recommendation');
  await until(async () => (await cards.count()) === 2, 'two containers');
  assert.deepEqual(await cards.getByTestId('severity').allTextContents(), ['WARNING', 'GOOD']);
  await cards.first().getByText('(Req) 250m → 100m').waitFor();
  assert.equal(
    await page.getByTestId('recommendation-yaml').textContent(),
    ['containers:', '- name: main', '  resources:', '    requests:', '      cpu: 100m', '      memory: 230Mi', '    limits:', '      memory: 230Mi',
      '- name: side', '  resources:', '    requests:', '      cpu: 100m', '      memory: 230Mi', '    limits:', '      memory: 230Mi'].join('\n'),
  );
  // Each container asks its seven instant queries.
  assert.equal(prom.queries().filter((q) => q.query?.includes('container="side"')).length, 7);

  prom.fail({ path: '/api/v1/query', status: 500, count: 100 });
  await page.getByRole('button', { name: 'Refresh recommendation' }).click();
  await until(async () => (await cards.getByText(/^Error: /).count()) === 2, 'both containers fail');
  prom.reset();
  await page.keyboard.press('Escape');
  await page.getByTestId('telemetry-panel').waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
});
