// The lists of a large cluster and of a user whose rights are per namespace,
// against the real service and the fake API server: under "All namespaces"
// the pod and deployment lists read one cluster-wide list page by page; where
// that is forbidden they read the namespaces the user may, and name the ones
// they could not.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { clearRequests, fake, fakeRequests, until } from './kube.mjs';
import { startStack } from './stack.mjs';

const NAMESPACES = 2000;

let stack;
before(async () => {
  // The fake drops keep-alive connections idle for 200 ms, as a load balancer does after its own time.
  stack = await startStack({ contexts: [{ name: 'big-cluster' }], apiserverOptions: { idleTimeoutMs: 200 } });
  // Pods stay Pending and deployments get no replica sets: the rows are what is seeded.
  await fake(stack, 'switches', { podController: false, workloadController: false });
  const objects = [];
  for (let i = 0; i < NAMESPACES; i++) {
    const namespace = `team-${String(i).padStart(4, '0')}`;
    objects.push({ apiVersion: 'v1', kind: 'Namespace', metadata: { name: namespace } });
    objects.push({ apiVersion: 'v1', kind: 'Pod', metadata: { name: `web-${i}`, namespace, labels: { app: 'web' } }, spec: { containers: [{ name: 'main', image: 'nginx:1.25' }] } });
    objects.push({
      apiVersion: 'apps/v1',
      kind: 'Deployment',
      metadata: { name: `api-${i}`, namespace },
      spec: { replicas: 1, selector: { matchLabels: { app: 'api' } }, template: { metadata: { labels: { app: 'api' } }, spec: { containers: [{ name: 'main', image: 'nginx:1.25' }] } } },
    });
  }
  const response = await fetch(`${stack.apiserver.url}/__fake/seed`, { method: 'POST', body: JSON.stringify(objects), headers: { 'Content-Type': 'application/json' } });
  assert.equal(response.status, 200, await response.text());
});
after(async () => stack?.stop());

const LISTS = [
  { kind: 'pods', collection: /^\/api\/v1\/(namespaces\/[^/]+\/)?pods$/, row: 'web-' },
  { kind: 'deployments', collection: /^\/apis\/apps\/v1\/(namespaces\/[^/]+\/)?deployments$/, row: 'api-' },
];
const reads = (log, collection) => log.filter((r) => r.method === 'GET' && collection.test(r.path) && !/watch=(1|true)/.test(r.query));

async function openList(page, kind) {
  await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/${kind}`);
  await page.locator(`[data-list="${kind}"]`).waitFor();
}

test('2,000 namespaces: the pod and deployment lists read one paged cluster-wide list', async () => {
  for (const { kind, collection, row } of LISTS) {
    const { page, errors } = await stack.newPage();
    try {
      await clearRequests(stack);
      const start = Date.now();
      await openList(page, kind);
      await page.locator(`tr[data-row^="team-"][data-row*="/${row}"]`).first().waitFor({ timeout: 30_000 });
      const firstRows = Date.now() - start;
      await page.locator(`[data-list="${kind}"]`).getByText('All namespaces').waitFor();
      await until(async () => (await page.getByLabel('Row count').textContent()) === String(NAMESPACES), `all ${NAMESPACES} ${kind}`, 30_000);
      const all = Date.now() - start;
      const log = reads(await fakeRequests(stack), collection);
      console.log(`figure: ${kind} at ${NAMESPACES} namespaces: first rows after ${firstRows} ms, all rows after ${all} ms, ${log.length} requests for the rows`);
      assert.ok(log.length <= 5, `at most 5 requests for the rows, got ${log.length}: ${log.map((r) => `${r.path}?${r.query}`).join(' ')}`);
      assert.ok(log.every((r) => !r.path.includes('/namespaces/')), 'no per-namespace reads');
      assert.ok(log.every((r) => r.status === 200));
      assert.match(log[0].query, /limit=500/);
      assert.equal(await page.getByLabel('Unread namespaces').count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  }
});

test('after an idle gap longer than the server keeps a connection, the paged list reads again', async () => {
  const state = async () => (await fetch(`${stack.apiserver.url}/__fake/state`)).json();
  const { page, errors } = await stack.newPage();
  try {
    // Counted before the list opens: the list's connection may be closed before its last rows are drawn.
    const closed = (await state()).idleClosed;
    await openList(page, 'deployments');
    await until(async () => (await page.getByLabel('Row count').textContent()) === String(NAMESPACES), 'the deployments', 30_000);
    await until(async () => {
      const { idleClosed, idleConnections } = await state();
      return idleClosed > closed && idleConnections === 0;
    }, 'every idle connection closed by the server');
    await clearRequests(stack);
    await page.locator('a, button').filter({ hasText: /^Pods$/ }).first().click();
    await page.locator('[data-list="pods"]').waitFor();
    await until(async () => (await page.getByLabel('Row count').textContent()) === String(NAMESPACES), 'the pods after the gap', 30_000);
    const log = reads(await fakeRequests(stack), LISTS[0].collection);
    assert.ok(log.length <= 5 && log.every((r) => r.status === 200), log.map((r) => `${r.status} ${r.path}?${r.query}`).join(' '));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('the cluster-wide list forbidden: the rows of the 50 allowed namespaces show, and one notice names the others', async () => {
  const allowed = Array.from({ length: 50 }, (_, i) => `team-${String(i * 40).padStart(4, '0')}`);
  await fake(stack, 'access', { namespaces: allowed, clusterWide: false, resources: ['pods', 'deployments'] });
  // 58 namespaces stay, so that the reads stay few: the 50, four more teams and the system's own four.
  const refused = ['default', 'kube-node-lease', 'kube-public', 'kube-system', 'team-0001', 'team-0041', 'team-0081', 'team-0121'];
  const keep = new Set([...allowed, ...refused]);
  const all = await (await fetch(`${stack.apiserver.url}/api/v1/namespaces`)).json();
  for (const ns of all.items.map((n) => n.metadata.name).filter((n) => !keep.has(n))) {
    await fetch(`${stack.apiserver.url}/api/v1/namespaces/${ns}`, { method: 'DELETE' });
  }
  await until(async () => (await (await fetch(`${stack.apiserver.url}/api/v1/namespaces`)).json()).items.length === keep.size, 'the namespaces gone', 60_000);
  try {
    for (const { kind, collection, row } of LISTS) {
      const { page, errors } = await stack.newPage();
      try {
        await clearRequests(stack);
        await openList(page, kind);
        await until(async () => (await page.getByLabel('Row count').textContent()) === '50', `the 50 allowed ${kind}`, 30_000);
        // The first allowed namespace's row leads; the count says the other 49 are there.
        await page.locator(`tr[data-row="${allowed[0]}/${row}0"]`).waitFor();
        const notice = page.getByLabel('Unread namespaces');
        await notice.waitFor();
        assert.equal(await notice.count(), 1);
        assert.equal(await notice.textContent(), `Could not read ${kind} in 8 namespaces: ${refused.join(', ')} (forbidden)`);
        const log = reads(await fakeRequests(stack), collection);
        const across = log.filter((r) => !r.path.includes('/namespaces/'));
        assert.equal(across.length, 1, `one refused cluster-wide read: ${across.map((r) => `${r.status} ${r.path}?${r.query} ${r.headers['user-agent']}`).join(' | ')}`);
        const each = log.filter((r) => r.path.includes('/namespaces/'));
        assert.equal(each.length, keep.size, `then one read per namespace: ${each.slice(0, 80).map((r) => `${r.time.slice(17)} ${r.path.split('/')[4]} ${r.headers['user-agent'].slice(0, 10)}`).join(' | ')}`);
        assert.equal(await page.getByText('Oups! Something went wrong!').count(), 0);
        assert.deepEqual(errors, []);
      } finally {
        await page.close();
      }
    }
  } finally {
    await fetch(`${stack.apiserver.url}/__fake/access`, { method: 'DELETE' });
  }
});
