// The dashboard overview's cards against the real service and the fake, judged by kubectl.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { fake, kubectl, kubectlJson, seed, until } from './kube.mjs';
import { startStack } from './stack.mjs';

let stack;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'dev' }] });
});
after(async () => stack?.stop());

const node = (name, cpu, memory) =>
  `apiVersion: v1\nkind: Node\nmetadata:\n  name: ${name}\n  creationTimestamp: "2026-01-01T00:00:00Z"\nstatus:\n  capacity: {cpu: "${cpu}", memory: "${memory}", ephemeral-storage: "100Gi", pods: "110"}\n---\n`;
const pod = (name, ns, nodeName, extra = '') =>
  `apiVersion: v1\nkind: Pod\nmetadata:\n  name: ${name}\n  namespace: ${ns}${extra}\nspec:\n  nodeName: ${nodeName}\n  containers: [{name: main, image: nginx:1.25}]\n---\n`;
const event = (name, type, reason, message, time) =>
  `apiVersion: v1\nkind: Event\nmetadata:\n  name: ${name}\n  namespace: shop\ntype: ${type}\nreason: ${reason}\nmessage: "${message}"\nlastTimestamp: "${time}"\ninvolvedObject: {kind: Pod, name: web-1, namespace: shop}\n---\n`;

test('the cards show the figures kubectl sees; the cost and report cards their failure states', async () => {
  await seed(
    stack,
    node('worker-1', '4', '16Gi') +
      node('worker-2', '2', String(8 * 1024 ** 3)) +
      pod('web-1', 'shop', 'worker-1') +
      pod('web-2', 'shop', 'worker-1') +
      pod('held', 'shop', 'worker-2', '\n  annotations: {fake.zx/hold: "true"}') +
      pod('db-0', 'data', 'worker-2') +
      event('e1', 'Warning', 'BackOff', 'Back-off restarting failed container main in pod web-1', '2026-01-02T00:00:00Z') +
      event('e2', 'Warning', 'Unhealthy', 'Readiness probe failed', '2026-01-03T00:00:00Z') +
      event('e3', 'Warning', 'Old', 'old news', '2025-01-01T00:00:00Z') +
      event('e4', 'Normal', 'Pulled', 'pulled', '2026-01-03T00:00:00Z'),
  );
  const pods = await until(async () => {
    const list = await kubectlJson(stack, 'get', 'pods', '-A');
    return list.items.filter((p) => p.status?.phase === 'Running').length === 3 ? list : null;
  }, 'three running pods');
  const namespaces = await kubectlJson(stack, 'get', 'namespaces');
  const events = await kubectlJson(stack, 'get', 'events', '-A');

  const { page, errors } = await stack.newPage();
  // The cost tool's status and the lint report are not served here: both cards show their failure texts.
  await page.route(/\/__relay\?url=[^&]*(opencost%2Fstatus|%2Freport)/, (route) => route.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"not found"}' }));
  await page.goto(`${stack.relay.url}/index.html#/dashboard`);

  const running = pods.items.filter((p) => p.status.phase === 'Running').length;
  await page.getByTestId('pods-figure').filter({ hasText: `${running} / ${pods.items.length}` }).waitFor();
  const active = namespaces.items.filter((n) => n.status.phase === 'Active').length;
  await page.getByTestId('namespaces-figure').filter({ hasText: `${active} / ${namespaces.items.length}` }).waitFor();
  const warnings = events.items.filter((e) => e.type === 'Warning').length;
  await page.getByTestId('events-warnings').filter({ hasText: String(warnings) }).waitFor();
  assert.equal(await page.getByTestId('events-normals').textContent(), String(events.items.filter((e) => e.type === 'Normal').length));
  assert.deepEqual(await page.getByTestId('warning-event').allTextContents(), ['Unhealthy: Readiness probe failed', 'BackOff: Back-off restarting failed containe...']);

  // The fake's own node and the two seeded ones; 8 Gi is written in plain bytes and still counts.
  const nodes = await kubectlJson(stack, 'get', 'nodes');
  const kib = (q) => {
    const m = /^(\d+)(Ki|Mi|Gi)?$/.exec(q);
    return Number(m[1]) * { Ki: 1, Mi: 1024, Gi: 1024 ** 2, undefined: 1 / 1024 }[m[2]];
  };
  const cpus = nodes.items.reduce((n, x) => n + Number(x.status.capacity.cpu), 0);
  const memory = nodes.items.reduce((n, x) => n + kib(x.status.capacity.memory), 0);
  const totals = `${nodes.items.length} Nodes · ${cpus} CPUs · ${(memory / 1024 ** 2).toFixed(2)} GiB RAM`;
  assert.equal(totals, '3 Nodes · 14 CPUs · 39.62 GiB RAM');
  await page.getByTestId('overview-totals').filter({ hasText: totals }).waitFor();
  await page.getByLabel('Select a node').selectOption({ label: 'worker-1' });
  await page.getByTestId('node-running').filter({ hasText: 'Pods: 2 Running' }).waitFor();
  await page.getByLabel('Select a node').selectOption({ label: 'worker-2' });
  await page.getByTestId('node-running').filter({ hasText: 'Pods: 1 Running' }).waitFor();
  await page.getByTestId('metrics-server-chip').waitFor();

  // The status could not be had: its reason shows, and nothing claims the tool is absent.
  await page.getByText('Error loading cost data').waitFor();
  await page.getByTestId('cost-card').getByText('not found', { exact: true }).waitFor();
  assert.equal(await page.getByTestId('cost-total').textContent(), '—');
  assert.equal(await page.getByTestId('cost-card').getByRole('button', { name: 'Install OpenCost' }).count(), 0);
  await page.getByText('Failed to load cluster report').waitFor();
  assert.ok(!stack.relay.relayed.some((r) => r.url.includes('allocation')), 'no allocation call without the cost tool');
  if (process.env.ZX_SCREENSHOT_DIR) await page.screenshot({ path: `${process.env.ZX_SCREENSHOT_DIR}/dashboard-overview.png` });
  assert.deepEqual(errors, []);
  await page.close();
});

test('partial rights: a figure that could not be read is a dash with the reason, the report names the kinds it could not grade, and a failing metrics API is not ready', async () => {
  // Pods, events and secrets refused everywhere; a metrics API registered to a backend that fails discovery.
  await fake(stack, 'access', { namespaces: [], clusterWide: false, resources: ['pods', 'events', 'secrets'] });
  await fake(stack, 'switches', { metrics: false });
  await seed(
    stack,
    'apiVersion: apiregistration.k8s.io/v1\nkind: APIService\nmetadata: {name: v1beta1.metrics.k8s.io}\nspec: {group: metrics.k8s.io, version: v1beta1, groupPriorityMinimum: 100, versionPriority: 100, service: {name: resource-metrics, namespace: platform-metrics}}\n',
  );
  try {
    await until(async () => {
      const api = await kubectlJson(stack, 'get', 'apiservice', 'v1beta1.metrics.k8s.io');
      return api.status?.conditions?.some((c) => c.type === 'Available' && c.reason === 'FailedDiscoveryCheck');
    }, 'the registration failing discovery');
    const refused = await kubectl(stack, 'get', 'pods', '-A');
    assert.notEqual(refused.code, 0);
    assert.match(refused.stderr, /forbidden/);

    const { page, errors } = await stack.newPage();
    await page.goto(`${stack.relay.url}/index.html#/dashboard`);
    await page.getByTestId('pods-card').getByText('Could not read pods: forbidden').waitFor();
    assert.equal(await page.getByTestId('pods-figure').textContent(), '—');
    await page.getByTestId('node-running').filter({ hasText: 'Pods: — (could not read pods: forbidden)' }).waitFor();
    await page.getByTestId('events-card').getByText('Could not read events: forbidden').waitFor();
    assert.equal(await page.getByTestId('events-warnings').textContent(), '—');
    assert.equal(await page.getByTestId('events-normals').textContent(), '—');
    assert.equal(await page.getByText('No warning events found').count(), 0);
    // Namespaces stay readable and keep their figure.
    await page.getByTestId('namespaces-figure').filter({ hasText: / \/ / }).waitFor();

    const unread = page.getByTestId('report-card').getByTestId('report-unread');
    await unread.waitFor({ timeout: 60_000 });
    const named = await unread.textContent();
    assert.match(named, /^Not graded, could not be read: /);
    for (const kind of ['pods', 'secrets']) assert.match(named, new RegExp(`\\b${kind} \\(`), named);
    assert.equal(await page.getByTestId('report-card').getByText('Cluster follows security best practices').count(), 0);

    const notReady = page.getByTestId('metrics-not-ready');
    await notReady.waitFor();
    assert.match(await notReady.textContent(), /^Metrics API Not Ready: FailedDiscoveryCheck: failing or missing response from https:\/\/resource-metrics\.platform-metrics\.svc/);
    assert.equal(await page.getByTestId('metrics-server-chip').count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Install Metrics Server' }).count(), 0);
    if (process.env.ZX_SCREENSHOT_DIR) await page.screenshot({ path: `${process.env.ZX_SCREENSHOT_DIR}/dashboard-partial-rights.png`, fullPage: true });
    // The status bar's mark: Not Ready with the reason; a registration not of our making is neither installed nor removed from here.
    await page.getByTestId('metrics-server-word').filter({ hasText: /^Not Ready$/ }).waitFor();
    await page.getByTestId('metrics-server-widget').click();
    await page.getByTestId('metrics-server-reason').filter({ hasText: /^FailedDiscoveryCheck: failing or missing response from / }).waitFor();
    await page.getByRole('menuitem', { name: 'Refresh' }).waitFor();
    assert.equal(await page.getByRole('menuitem', { name: 'Uninstall' }).count(), 0);
    assert.equal(await page.getByRole('menuitem', { name: 'Install' }).count(), 0);
    await page.keyboard.press('Escape');
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await fetch(`${stack.apiserver.url}/__fake/access`, { method: 'DELETE' });
    await fake(stack, 'switches', { metrics: true });
    await kubectl(stack, 'delete', 'apiservice', 'v1beta1.metrics.k8s.io');
  }
});
