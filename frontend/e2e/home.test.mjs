// The home screen against the real service: its contexts, connect, and the
// title bar's read-only switch.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { startStack } from './stack.mjs';

let stack;

before(async () => {
  stack = await startStack({ contexts: [{ name: 'dev-cluster' }, { name: 'kind-staging', user: 'kind-staging' }, { name: 'prod-eu' }] });
});
after(async () => stack?.stop());

test('the home screen lists the contexts of the kubeconfig, and connect opens the dashboard address', async () => {
  const { page, errors } = await stack.newPage();
  await page.goto(`${stack.relay.url}/index.html#/`);
  const cards = page.getByTestId('cluster-card');
  await cards.first().waitFor();
  assert.deepEqual(await cards.locator('.font-semibold').allTextContents(), ['dev-cluster', 'kind-staging', 'prod-eu']);
  await page.getByText('Selected: dev-cluster').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('current-kube-context')), 'dev-cluster');
  // Each card asks for its cluster's health; the fake answers, so none is marked.
  await page.waitForFunction(() => !document.body.textContent.includes('Bad Gateway'));
  const roads = stack.relay.relayed.filter((r) => r.url.endsWith('/api/v1/contexts')).map((r) => r.road);
  assert.ok(roads.length > 0 && roads.every((r) => r === 'plugin'), `the context list takes the plugin road: ${roads}`);

  const shots = process.env.ZX_SCREENSHOT_DIR;
  if (shots) {
    await mkdir(shots, { recursive: true });
    await page.screenshot({ path: `${shots}/home.png` });
  }

  await cards.nth(1).click();
  await page.getByText('Selected: kind-staging').waitFor();
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await page.waitForFunction(() => location.hash === '#/dashboard?cluster=kind-staging');
  await page.getByText('Switched to: kind-staging').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('current-kube-context')), 'kind-staging');
  const recent = await page.evaluate(() => JSON.parse(localStorage.getItem('home.recent-connected-clusters')));
  assert.deepEqual(recent.map((r) => r.kubeContext.name), ['kind-staging']);
  // The dashboard frame shows the current cluster.
  await page.getByRole('navigation', { name: 'Dashboard' }).locator('.font-semibold', { hasText: 'kind-staging' }).first().waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('read-only mode switched on and off from the title bar, with its notices', async () => {
  const { page, errors } = await stack.newPage();
  await page.goto(`${stack.relay.url}/index.html#/`);
  const toggle = page.getByRole('switch', { name: 'Read-only mode' });
  await page.getByText('AGENT', { exact: true }).waitFor();
  await toggle.click();
  await page.getByText('Recon Mode Enabled').waitFor();
  await page.getByText('All modifications blocked, read-only access only.').waitFor();
  await page.getByText('RECON', { exact: true }).waitFor();
  assert.equal(stack.orchestrator.state.settings.agents.recon, true);
  await toggle.click();
  await page.getByText('Recon Mode Disabled').waitFor();
  await page.getByText('All operations are now allowed. Full access restored.').waitFor();
  assert.equal(stack.orchestrator.state.settings.agents.recon, false);
  assert.deepEqual(errors, []);
  await page.close();
});
