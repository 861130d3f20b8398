// The cost page against the real service (OpenCost status, Helm) with the allocation stand-in.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { promisify } from 'node:util';
import { createFakeCharts, HELM } from '../../tests/fake-charts/src/index.js';
import { ensurePki } from '../../tests/support/pki.mjs';
import { startStack } from './stack.mjs';
import { costTables } from './cost-fixtures.mjs';
import { namespaceYaml, proxiedService, shootBothThemes, startMonitoringStandIn } from './monitoring-fixtures.mjs';

let stack;
let prom;
let charts;
let pkiDir;
let pki;
before(async () => {
  pkiDir = mkdtempSync(join(tmpdir(), 'zx-cost-e2e-pki-'));
  pki = ensurePki(pkiDir);
  // The chart repository and the hub relay's upstream, over HTTPS.
  charts = await createFakeCharts({ cert: pki.cert, key: pki.key });
  stack = await startStack({
    contexts: [{ name: 'fake' }],
    serviceEnv: { ZEPHRANOX_HELM_PATH: HELM, ZEPHRANOX_CHART_HUB_URL: charts.url, SSL_CERT_FILE: pki.ca },
  });
  prom = await startMonitoringStandIn(stack);
  stack.apiserver.api.seed([namespaceYaml('opencost'), proxiedService('opencost', 'opencost', 9090, prom.url)].join('---\n'));
});
after(async () => {
  await prom?.close();
  await stack?.stop();
  await charts?.stop();
  if (pkiDir) rmSync(pkiDir, { recursive: true, force: true });
});

// helm as the user runs it, on the service's own repositories file.
async function userHelm(...args) {
  const { stdout } = await promisify(execFile)(HELM, args, {
    env: { PATH: process.env.PATH, HOME: stack.home, KUBECONFIG: join(stack.home, '.kube', 'config'), SSL_CERT_FILE: pki.ca },
    encoding: 'utf8',
  });
  return stdout;
}
beforeEach(() => {
  prom.reset();
  prom.setAllocation(costTables());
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

// An OpenCost deployment with a ready replica, as the status route reads it.
function seedOpenCost() {
  stack.apiserver.api.seed(
    `apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: opencost, namespace: opencost, labels: {app.kubernetes.io/name: opencost}}\nspec:\n  replicas: 1\n  selector: {matchLabels: {app: opencost}}\n  template:\n    metadata: {labels: {app: opencost}}\n    spec: {containers: [{name: opencost, image: "ghcr.io/opencost/opencost:1.113.0"}]}\n`,
  );
}

async function openCost() {
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'fake' } });
  await page.goto(`${stack.relay.url}/index.html#/dashboard/cost`);
  return { page, errors };
}

const allocationRequests = () => prom.queries().filter((q) => q.path === '/model/allocation/compute');

test('without OpenCost: the install dialog adds the repository, installs the release and reports success', async () => {
  const { page } = await openCost();
  // The chart's repository and the hub's version feed are outside the machine: the repository add
  // is pointed at the stand-in repository, and the feed answers the stand-in chart's version.
  await page.route('**/__relay?*', (route) => {
    const request = route.request();
    const target = new URL(request.url()).searchParams.get('url') ?? '';
    if (request.method() === 'POST' && target.includes('/helm/repositories')) {
      const body = JSON.parse(request.postData() ?? '{}');
      assert.equal(body.name, 'opencost');
      return route.continue({ postData: JSON.stringify({ ...body, url: charts.repoUrl }) });
    }
    if (target.includes('/proxy/helm-versions')) {
      const rss = '<?xml version="1.0"?><rss version="2.0"><channel><item><title>1.15.1</title><pubDate>Mon, 01 Dec 2025 10:00:00 +0000</pubDate></item></channel></rss>';
      return route.fulfill({ status: 200, contentType: 'application/xml', body: rss });
    }
    return route.fallback();
  });
  await page.reload();
  await page.getByRole('heading', { name: 'OpenCost Not Detected' }).waitFor();
  await page.getByRole('button', { name: 'Install OpenCost' }).click();
  const dialog = page.getByRole('dialog', { name: 'Install OpenCost' });
  await dialog.getByText('Chart Information').waitFor();
  await dialog.getByLabel('Version').selectOption('1.15.1');
  await dialog.getByRole('button', { name: 'Install', exact: true }).click();
  assert.equal(await dialog.getByLabel('Release Name *').inputValue(), 'opencost');
  // Names are made DNS labels as they are typed. The namespace "opencost" holds the stand-in's Service.
  await dialog.getByLabel('Namespace *').fill('Cost_System');
  assert.equal(await dialog.getByLabel('Namespace *').inputValue(), 'cost-system');
  await dialog.getByRole('button', { name: 'Install OpenCost' }).click();
  await dialog.getByText('Installing opencost... This may take a few minutes.').waitFor();
  await waitFor(() => stack.relay.relayed.some((r) => r.url.includes('/helm/release/install')), 'the install request');
  assert.ok(stack.relay.relayed.some((r) => r.url.includes('/helm/repositories')), 'the repository add');
  const success = dialog.getByText('Successfully installed opencost in namespace cost-system!');
  for (let i = 0; i < 200 && !(await success.isVisible()); i++) {
    const check = dialog.getByRole('button', { name: 'Check Status' });
    if (await check.isVisible()) await check.click();
    await page.waitForTimeout(500);
  }
  await success.waitFor();
  // The dialog hands over: it closes, the status is read again, and the page shows the costs.
  await dialog.waitFor({ state: 'detached' });
  await page.getByText('View and analyze your cluster costs').waitFor();
  const releases = JSON.parse(await userHelm('list', '-n', 'cost-system', '-o', 'json'));
  assert.equal(releases[0]?.name, 'opencost');
  await page.close();
});

test('with OpenCost: totals, the daily chart, and the tabs with search, sort and the chat hand-over', async () => {
  seedOpenCost();
  const { page, errors } = await openCost();
  await page.getByRole('heading', { name: 'Cost Overview' }).waitFor();
  await page.getByTestId('total-cost').filter({ hasText: '$412.34' }).waitFor();
  assert.equal(await page.getByTestId('efficiency').textContent(), '42.0%');
  await page.getByRole('region', { name: 'Total Cost' }).getByText('Last 7 days').waitFor();
  const drawn = () =>
    page.locator('[data-testid="daily-cost-chart"] canvas').evaluate((canvas) => {
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return true;
      return false;
    });
  await waitFor(drawn, 'the daily chart');
  const daily = allocationRequests().find((q) => q.params.accumulate === 'false');
  assert.deepEqual(daily.params, { window: '7d', aggregate: 'cluster', includeIdle: 'true', step: '24h', accumulate: 'false' });

  // Namespaces: cost order, search, a sort cycle.
  const table = page.getByRole('table', { name: 'Namespace costs' });
  const names = () => table.getByRole('row').evaluateAll((rows) => rows.slice(1).map((r) => r.querySelector('[role=cell] .font-medium')?.textContent));
  await table.getByText('shop').waitFor();
  assert.deepEqual(await names(), ['shop', 'data', 'ops']);
  await shootBothThemes(page, 'cost', 1300);
  const header = table.getByRole('columnheader', { name: 'Namespace' }).getByRole('button');
  await header.click();
  assert.deepEqual(await names(), ['data', 'ops', 'shop']);
  await header.click();
  assert.deepEqual(await names(), ['shop', 'ops', 'data']);
  await header.click();
  assert.deepEqual(await names(), ['shop', 'data', 'ops']);
  await page.getByLabel('Search namespaces').fill('AT');
  assert.deepEqual(await names(), ['data']);
  await page.getByLabel('Search namespaces').fill('zzz');
  await page.getByText('No namespaces matching "zzz"').waitFor();
  await page.getByLabel('Search namespaces').fill('');

  // "Ask Zephranox" hands the analysis to the chat.
  await table.getByRole('row').nth(1).getByRole('button', { name: 'Ask Zephranox' }).click();
  await page.getByText('shop namespace cost data added to chat context').waitFor();

  // Deployments: the name after "/", only the kind's members.
  await page.getByRole('tab', { name: 'Deployments' }).click();
  const deployments = page.getByRole('table', { name: 'Deployment costs' });
  await deployments.getByRole('button', { name: 'web' }).waitFor();
  assert.equal(await deployments.getByRole('row').count(), 3);
  assert.ok(allocationRequests().some((q) => q.params.aggregate === 'deployment' && q.params.accumulate === 'true'));

  // Pods: a search keystroke filters the virtualised list.
  await page.getByRole('tab', { name: 'Pods' }).click();
  const pods = page.getByRole('table', { name: 'Pod costs' });
  await pods.getByRole('button', { name: 'pod-00039' }).waitFor();
  await page.getByLabel('Search pods').fill('node-3');
  await waitFor(async () => (await pods.getByRole('row').count()) === 11, 'the pods on node-3');

  // The time range reloads the panels; refresh reloads them as well as the status.
  const before = allocationRequests().length;
  await page.getByLabel('Time Range').selectOption('24h');
  await waitFor(() => allocationRequests().slice(before).some((q) => q.params.window === '24h' && q.params.aggregate === 'cluster'), 'the 24h overview');
  await page.getByLabel('Time Range').selectOption('custom');
  const atCustom = allocationRequests().length;
  await page.getByLabel('Start date').fill('2026-12-01');
  await page.waitForTimeout(500);
  // (The 24h panels may still be arriving.)
  assert.deepEqual(allocationRequests().slice(atCustom).filter((q) => q.params.window !== '24h'), [], 'nothing is sent with one date');
  await page.getByLabel('End date').fill('2026-12-07');
  await waitFor(() => allocationRequests().some((q) => q.params.window === '2026-12-01T00:00:00Z,2026-12-07T23:59:59Z'), 'the custom window');
  const atRefresh = allocationRequests().length;
  await page.getByRole('button', { name: 'Refresh', exact: true }).click();
  await waitFor(() => allocationRequests().length >= atRefresh + 3, 'the panels reloaded');
  assert.deepEqual(errors, []);
  await page.close();
});
