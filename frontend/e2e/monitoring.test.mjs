// The monitoring page against the real service, the fake API server and the Prometheus stand-in.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';
import { startStack } from './stack.mjs';
import { drawerAnswers, PROMETHEUS_ANSWERS, shootBothThemes, startMonitoringStandIn } from './monitoring-fixtures.mjs';

let stack;
let prom;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'fake' }] });
  prom = await startMonitoringStandIn(stack);
});
after(async () => {
  await prom?.close();
  await stack?.stop();
});
beforeEach(() => {
  prom.reset();
  prom.setAnswers({ ...PROMETHEUS_ANSWERS, ...drawerAnswers() });
  delete stack.orchestrator.state.clusters?.fake;
  stack.orchestrator.state.settings.agents = { ...(stack.orchestrator.state.settings.agents ?? {}), recon: false };
});

async function waitFor(check, what, ms = 20_000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function openPage(path = 'monitoring', storage = {}) {
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'fake', ...storage } });
  await page.goto(`${stack.relay.url}/index.html#/dashboard/${path}`);
  await page.getByRole('heading', { name: 'Monitoring' }).waitFor();
  return { page, errors };
}

// Whether the chart's canvas has any pixel drawn.
const canvasDrawn = (page) =>
  page.locator('[data-testid="cpu-chart"] canvas').evaluate((canvas) => {
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return true;
    return false;
  });

test('the cards show their figures and the CPU chart is drawn; 24H sends range queries over a day', async () => {
  const { page, errors } = await openPage();
  const text = (id) => page.getByTestId(id).textContent();
  await waitFor(async () => (await text('active-pods')) === '47/ 52', 'the pod counts');
  const expected = {
    'request-rate': '15.2K',
    p99: '213ms',
    'error-rate': '0.42% (↓ 0.05%)',
    'cpu-now': '42.3%',
    'cpu-peak': '71.5%',
    'cpu-average': '38.4%',
    'failed-deployments': '2.00',
    'memory-percent': '63.2%',
    'memory-gb': '20.2GB / 32.0GB',
    'container-cpu': '36.8%',
    availability: '97.5%',
    targets: '4',
    metrics: '3',
    disk: '3.5GB',
    'api-success': '99.12',
    'api-health': 'HEALTHY',
  };
  await waitFor(async () => {
    for (const [id, value] of Object.entries(expected)) if ((await text(id)) !== value) return false;
    return true;
  }, 'every figure');
  await page.getByText('cart-0').waitFor();
  await page.getByText('850m').waitFor();
  await waitFor(() => canvasDrawn(page), 'the CPU chart');
  await shootBothThemes(page, 'monitoring');

  // Each query ran once: the range query too, though the connection arrived after the first render.
  const seen = prom.queries();
  assert.ok(seen.some((q) => q.path === '/api/v1/targets') && seen.some((q) => q.path === '/api/v1/metadata'));
  assert.equal(seen.filter((q) => q.path === '/api/v1/query_range').length, 1);
  assert.equal(seen.filter((q) => q.query === 'sum(rate(http_requests_total[5m]))').length, 1);
  const before = seen.length;
  const clicked = Math.floor(Date.now() / 1000);
  await page.getByRole('button', { name: '24H' }).click();
  const range = await waitFor(() => prom.queries().slice(before).find((q) => q.path === '/api/v1/query_range'), 'the 24H range query');
  const start = Number(range.start);
  const end = Number(range.end);
  assert.ok(end >= clicked && end <= clicked + 5, `end ${end} near ${clicked}`);
  assert.equal(end - start, 86400);
  assert.equal(Number(range.step), 1728);
  assert.equal(range.query, '100 - (avg by (cluster) (rate(node_cpu_seconds_total{mode="idle"}[5m])) * 100)');
  await waitFor(async () => (await text('cpu-peak')) === '88.8%', 'the 24H peak');
  // Only the CPU group ran again.
  assert.ok(!prom.queries().slice(before).some((q) => q.query === 'sum(rate(http_requests_total[5m]))'));
  assert.deepEqual(errors, []);
  await page.close();
});

test('a saved connection is merged into the orchestrator record and used by the next query; a failed save says so', async () => {
  stack.orchestrator.state.clusters.fake = { opencost: { namespace: 'oc', service_address: 'opencost:9003' } };
  const { page } = await openPage();
  await page.getByTestId('active-pods').filter({ hasText: '47' }).waitFor();
  await page.getByRole('button', { name: 'Prometheus settings' }).click();
  const dialog = page.getByRole('dialog', { name: 'Prometheus Proxy Settings' });
  await dialog.getByLabel('Namespace').fill('obs/x');
  await dialog.getByRole('button', { name: 'Save Settings' }).click();
  await dialog.getByText(/Namespace must be a DNS label/).waitFor();
  await dialog.getByLabel('Namespace').fill('obs');
  await dialog.getByLabel('Service').fill('prom:9090');
  const seenBefore = prom.queries().length;
  await dialog.getByRole('button', { name: 'Save Settings' }).click();
  await page.getByText('Prometheus configuration saved for cluster fake').waitFor();
  assert.deepEqual(stack.orchestrator.state.clusters.fake, {
    opencost: { namespace: 'oc', service_address: 'opencost:9003' },
    prometheus: { namespace: 'obs', service_address: 'prom:9090' },
  });
  const stored = await page.evaluate(() => localStorage.getItem('fake.monitoringConfig'));
  assert.deepEqual(JSON.parse(stored), { externalConfig: { monitoring: { namespace: 'obs', service: 'prom:9090' } } });
  // The next queries go through the new Service.
  await waitFor(() => prom.queries().length > seenBefore, 'a query after the save');
  const relayed = stack.relay.relayed.map((r) => r.url);
  assert.ok(relayed.some((u) => u.includes('/namespaces/obs/services/prom%3A9090/proxy/api/v1/')), 'a request through obs/prom:9090');

  // A failing orchestrator: the notice, and local storage still written.
  await page.route('**/__relay?*', (route) => {
    const target = new URL(route.request().url()).searchParams.get('url') ?? '';
    if (route.request().method() === 'PUT' && target.includes('/api/clusters/')) return route.fulfill({ status: 500, body: '{}' });
    return route.fallback();
  });
  await page.getByRole('button', { name: 'Prometheus settings' }).click();
  await dialog.getByLabel('Service').fill('prom:9091');
  await dialog.getByRole('button', { name: 'Save Settings' }).click();
  await page.getByText('Failed to save Prometheus configuration').waitFor();
  assert.equal(stack.orchestrator.state.clusters.fake.prometheus.service_address, 'prom:9090');
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('fake.monitoringConfig'))).externalConfig.monitoring.service, 'prom:9091');
  await page.close();
});

test('the drawers follow the top-N choice, the selected namespaces and the sort', async () => {
  const { page } = await openPage();
  await page.getByRole('button', { name: 'Drilldown Memory Usage' }).click();
  const drawer = page.getByRole('dialog', { name: 'Memory Usage' });
  const tiles = drawer.getByRole('list', { name: 'Memory Usage pods' }).getByRole('button');
  await drawer.getByText('Showing 3 of 3 pods').waitFor();
  assert.equal(await drawer.getByTestId('summary-highest').textContent(), '2.40GB');
  await drawer.getByLabel('Show top').selectOption('20');
  await drawer.getByText('Showing 4 of 4 pods').waitFor();
  assert.ok(prom.queries().some((q) => q.query?.startsWith('topk(20, sum by (namespace, pod) (container_memory_usage_bytes')));
  await drawer.getByLabel('Sort by').selectOption('name');
  const names = await tiles.evaluateAll((els) => els.map((e) => e.querySelectorAll('span')[2].textContent));
  assert.deepEqual(names, ['agent-x', 'api-7f9', 'cart-0', 'pg-0']);
  // The largest value stays the highest usage whatever the order.
  assert.equal(await drawer.getByTestId('summary-highest').textContent(), '2.40GB');
  await page.keyboard.press('Escape');

  await page.getByRole('button', { name: 'Drilldown CPU Usage' }).click();
  const cpu = page.getByRole('dialog', { name: 'CPU Usage' });
  await cpu.getByText('Showing 3 of 3 pods').waitFor();
  const cpuNames = await cpu.getByRole('list', { name: 'CPU Usage pods' }).getByRole('button').evaluateAll((els) => els.map((e) => e.querySelectorAll('span')[2].textContent));
  assert.deepEqual(cpuNames, ['pg-0', 'api-7f9', 'agent-x']);
  await cpu.getByText('1.40 cores').first().waitFor();
  await cpu.getByText('850m').waitFor();
  await page.keyboard.press('Escape');
  await page.close();

  // With the namespace "shop" selected only its pods show.
  const selected = await openPage('monitoring?namespace=shop');
  await selected.page.getByRole('button', { name: 'Drilldown CPU Usage' }).click();
  const drawer2 = selected.page.getByRole('dialog', { name: 'CPU Usage' });
  await drawer2.getByText('Showing 1 of 3 pods').waitFor();
  await drawer2.getByText('1 namespace selected').waitFor();
  await selected.page.close();
});

test('until Prometheus first answers the page shows a loading state, never cards that read 0 and DEGRADED', async () => {
  prom.delay(1500);
  const { page, errors } = await openPage();
  const loading = page.getByTestId('monitoring-loading');
  await loading.waitFor();
  assert.match(await loading.textContent(), /^Asking Prometheus at /);
  assert.equal(await page.getByText('DEGRADED').count(), 0);
  assert.equal(await page.getByTestId('active-pods').count(), 0);
  await page.getByTestId('active-pods').filter({ hasText: '47/ 52' }).waitFor();
  assert.equal(await loading.count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a failing Prometheus leaves the figures at their last values', async () => {
  const { page } = await openPage();
  await page.getByTestId('active-pods').filter({ hasText: '47/ 52' }).waitFor();
  prom.fail({ path: '/api/v1/query', status: 503, count: 1000 });
  await page.getByRole('button', { name: 'Refresh', exact: true }).click();
  await waitFor(() => prom.queries().filter((q) => q.path === '/api/v1/query').length > 30, 'the failing queries');
  await page.waitForFunction(() => !document.querySelector('.animate-spin'));
  assert.equal(await page.getByTestId('active-pods').textContent(), '47/ 52');
  assert.equal(await page.getByTestId('api-success').textContent(), '99.12');
  await page.close();
});

test('without a Prometheus at the connection the page says so and offers the install, not zeros', async () => {
  const stored = { 'fake.monitoringConfig': JSON.stringify({ externalConfig: { monitoring: { namespace: 'nowhere', service: 'prometheus-server:9090' } } }) };
  const { page, errors } = await openPage('monitoring', stored);
  const missing = page.getByTestId('prometheus-missing');
  await missing.waitFor();
  assert.match(await missing.textContent(), /Prometheus is not installed or not reachable/);
  assert.match(await missing.textContent(), /No Prometheus answered at nowhere\/prometheus-server:9090 in fake\./);
  assert.equal(await page.getByText('DEGRADED').count(), 0);
  assert.equal(await page.getByTestId('active-pods').count(), 0);
  await page.getByRole('button', { name: 'Install Prometheus' }).click();
  await page.getByRole('status').filter({ hasText: /Prometheus installation started in namespace nowhere|Failed to install Prometheus|failed to install Prometheus/ }).first().waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});
