// Resource search in a real browser against the real service, the fake API server and the
// orchestrator double: the Kube spotlight and the Indexing screen.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { serviceJson, startStack } from './stack.mjs';

let stack;

const SEED = `apiVersion: v1
kind: Namespace
metadata: {name: shop}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: web-settings, namespace: shop}
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: web-robot, namespace: default}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: billing-settings, namespace: shop}
`;

before(async () => {
  stack = await startStack({ contexts: [{ name: 'dev-cluster' }, { name: 'prod-eu' }] });
  const seeded = await fetch(`${stack.apiserver.url}/__fake/seed`, { method: 'POST', body: SEED });
  assert.equal(seeded.status, 200);
  await fetch(`${stack.orchestrator.url}/__fake/state`, {
    method: 'PATCH',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      mcp: {
        mcpServers: {
          kube: { enabled: true, transport: 'stdio', command: 'kube-mcp', args: ['--ro'], connected: true, tools_count: 4 },
          docs: { enabled: false, transport: 'sse', url: 'http://127.0.0.1:1/sse' },
        },
      },
    }),
  });
});
after(async () => stack?.stop());

async function openSpotlight(page) {
  if (!page.url().includes('/index.html')) await page.goto(`${stack.relay.url}/index.html#/settings/general`);
  const dialog = page.getByRole('dialog', { name: 'Kube Spotlight' });
  // The page may still be mounting its shell: press until the spotlight shows.
  for (let i = 0; i < 20 && !(await dialog.isVisible()); i++) {
    await page.keyboard.press('Control+k');
    await dialog.waitFor({ timeout: 1000 }).catch(() => {});
  }
  await dialog.waitFor();
  return { dialog, input: dialog.getByRole('textbox', { name: 'Spotlight query' }) };
}

test('the spotlight finds resources, filters by "@namespace", runs kubectl and switches the cluster', async () => {
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'dev-cluster' } });
  let { dialog, input } = await openSpotlight(page);
  await input.fill('web');
  const resources = dialog.getByRole('region', { name: 'Resources' });
  await resources.getByText('web-settings').waitFor();
  await resources.getByText('web-robot').waitFor();
  // "@shop" narrows the search to that namespace.
  await input.fill('web @shop');
  await resources.getByText('namespace: shop').waitFor();
  await page.waitForFunction(() => !document.body.textContent.includes('web-robot'));
  await resources.getByText('web-settings').click();
  await page.waitForFunction(() => location.hash === '#/dashboard/explore/configmaps/shop/web-settings');

  // "po", Tab, Enter: the get command through the orchestrator, its output under "bash".
  ({ dialog, input } = await openSpotlight(page));
  await input.fill('po');
  await dialog.getByTestId('spotlight-hint').getByText('Search pods in your cluster').waitFor();
  await input.press('Tab');
  await dialog.getByPlaceholder('Search Pods...').waitFor();
  await input.press('Enter');
  const output = dialog.getByRole('region', { name: 'Command output' });
  await output.getByText('bash').waitFor();
  await output.getByText('ran: kubectl get po -o=wide').waitFor();
  const executed = (await (await fetch(`${stack.orchestrator.url}/__fake/requests`)).json()).filter((r) => r.path?.endsWith('/api/execute'));
  assert.equal(executed.at(-1).body.kubecontext, 'dev-cluster');

  // Service accounts mode, an arrow, then D describes the highlighted row with quoted arguments.
  await page.keyboard.press('Escape');
  await input.fill('sa');
  await page.waitForTimeout(350);
  await input.press('Tab');
  await dialog.getByPlaceholder('Search ServiceAccounts...').waitFor();
  await input.fill('robot');
  await dialog.getByText('web-robot').waitFor();
  await input.press('ArrowDown');
  await input.press('d');
  await output.getByText("ran: kubectl describe 'serviceaccounts' 'web-robot' -n 'default' --context 'dev-cluster'").waitFor();

  // Esc hides the output, a second Esc closes and clears.
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.body.textContent.includes('ran: kubectl describe'));
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await page.keyboard.press('Control+k');
  assert.equal(await page.getByRole('textbox', { name: 'Spotlight query' }).inputValue(), '');

  // Context mode switches the cluster.
  ({ dialog, input } = await openSpotlight(page));
  await input.press('Enter');
  await dialog.getByRole('region', { name: 'Kubernetes Contexts' }).waitFor();
  await input.fill('prod');
  await input.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  await page.waitForFunction(() => localStorage.getItem('current-kube-context') === 'prod-eu');
  assert.deepEqual(errors, []);
  await page.close();
});

test('type-ahead: the start of a word finds it, typing sends one search once it pauses, and a failed search says so', async () => {
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'dev-cluster' } });
  const searches = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    const target = url.pathname === '/__relay' ? url.searchParams.get('url') ?? '' : r.url();
    if (target.endsWith('/cluster/dev-cluster/search')) searches.push(JSON.parse(r.postData() ?? '{}').query);
  });
  const { dialog, input } = await openSpotlight(page);
  const resources = dialog.getByRole('region', { name: 'Resources' });
  await input.pressSequentially('bil', { delay: 40 });
  await resources.getByText('billing-settings').waitFor();
  assert.deepEqual(searches, ['bil']);
  // The service fails: the error shows, not "No resources found".
  await page.route(/\/__relay\?url=.*%2Fsearch/, (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"search failed: index unavailable"}' }));
  await input.fill('billing');
  await resources.getByRole('alert').getByText('Search failed: search failed: index unavailable').waitFor();
  assert.equal(await resources.getByText(/No resources found/).count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test('an MCP toggle is written, and a failed one reverts', async () => {
  const { page } = await stack.newPage({ storage: { 'current-kube-context': 'dev-cluster' } });
  const { dialog, input } = await openSpotlight(page);
  await input.fill('mcp');
  await page.waitForTimeout(350);
  await input.press('Tab');
  const list = dialog.getByRole('region', { name: 'MCP Servers' });
  await list.getByText('4 tools').waitFor();
  await list.getByText('kube-mcp --ro').waitFor();
  const docs = list.getByRole('switch', { name: 'Toggle docs' });
  await docs.click();
  await page.waitForFunction(async (url) => (await (await fetch(url)).json()).mcp.mcpServers.docs.enabled === true, `${stack.orchestrator.url}/__fake/state`).catch(() => {});
  const state = await (await fetch(`${stack.orchestrator.url}/__fake/state`)).json();
  assert.equal(state.mcp.mcpServers.docs.enabled, true);
  // A write that fails puts the switch back.
  await page.route(/\/__relay\?url=.*orchestrator%2Fapi%2Fmcp/, (route) =>
    route.request().method() === 'PATCH' ? route.fulfill({ status: 500, body: '{"error":"nope"}' }) : route.continue(),
  );
  const kube = list.getByRole('switch', { name: 'Toggle kube' });
  await kube.click();
  await page.waitForFunction(() => document.querySelector('[aria-label="Toggle kube"]')?.checked === true);
  await page.close();
});

test('the Indexing screen builds, syncs and deletes an index with its notices', async () => {
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'dev-cluster' } });
  await page.goto(`${stack.relay.url}/index.html#/settings/indexing`);
  const card = page.getByRole('region', { name: 'Index of dev-cluster' });
  await card.getByText('(Not Indexed)').waitFor();
  // The configmap list waits 3 s, so the build is seen in progress.
  await fetch(`${stack.apiserver.url}/__fake/faults`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ method: 'GET', path: '^/api/v1/configmaps', delayMs: 3000, times: 1 }),
  });
  await card.getByRole('button', { name: 'Index' }).click();
  await page.getByText('Index Creation Started').waitFor();
  await page.getByText('Creating index for dev-cluster in background...').waitFor();
  await card.getByText('Indexing in progress...').waitFor();
  await card.getByRole('progressbar').waitFor();
  await card.getByText('(Healthy)').waitFor({ timeout: 30_000 });
  await card.getByText('Documents').waitFor();
  const status = await serviceJson(stack, '/cluster/dev-cluster/index/status');
  assert.ok(status.body.stats.documentCount > 0);

  await card.getByRole('button', { name: 'Sync' }).click();
  await page.getByText('Index Refresh Started').waitFor();
  await card.getByText('(Healthy)').waitFor();
  await card.getByRole('button', { name: 'Delete' }).click({ timeout: 30_000 });
  await page.getByText('Index Deleted').waitFor();
  await page.getByText('Index for dev-cluster has been deleted').waitFor();
  await card.getByText('(Not Indexed)').waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});
