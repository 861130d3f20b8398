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
const EVENTS = /^\/api\/v1\/(namespaces\/[^/]+\/)?events$/;
const reads = (log, collection) => log.filter((r) => r.method === 'GET' && collection.test(r.path) && !/watch=(1|true)/.test(r.query));

async function openList(page, kind) {
  await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/${kind}`);
  await page.locator(`[data-list="${kind}"]`).waitFor();
}

const rowCount = async (page) => Number(await page.getByLabel('Row count').textContent());

// From now on, the fewest rows the page has shown (every change of the count is seen).
async function watchLeastRows(page) {
  await page.evaluate(() => {
    const count = document.querySelector('[aria-label="Row count"]');
    window.__least = Number(count.textContent);
    new MutationObserver(() => {
      window.__least = Math.min(window.__least, Number(count.textContent));
    }).observe(count, { subtree: true, childList: true, characterData: true });
  });
  return () => page.evaluate(() => window.__least);
}

// Waits until the fake has seen no request for `quietMs`, by polling its log.
async function quiet(quietMs = 1000) {
  let last = -1;
  let since = Date.now();
  await until(async () => {
    const n = (await fakeRequests(stack)).length;
    if (n !== last) {
      last = n;
      since = Date.now();
    }
    return Date.now() - since >= quietMs;
  }, 'the requests to end', 30_000);
}

async function faults(body) {
  await fetch(`${stack.apiserver.url}/__fake/faults`, body ? { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } } : { method: 'DELETE' });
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

test('all namespaces but one: the cluster-wide list, filtered on the page, and no row lost', async () => {
  const { page, errors } = await stack.newPage();
  try {
    await openList(page, 'pods');
    await until(async () => (await rowCount(page)) === NAMESPACES, 'all the pods', 30_000);
    const least = await watchLeastRows(page);
    await clearRequests(stack);
    await page.locator('[data-list="pods"]').getByRole('button', { name: 'Namespaces' }).click();
    await page.getByLabel('Search namespaces').fill('team-0007');
    await page.getByRole('option').filter({ hasText: 'team-0007' }).click();
    await page.keyboard.press('Escape');
    await until(async () => (await page.locator('[data-list="pods"]').getByRole('button', { name: 'Namespaces' }).textContent()) !== 'All namespaces', 'the selection of all but one');
    await quiet();
    assert.equal(await rowCount(page), NAMESPACES - 1);
    assert.equal(await page.locator('tr[data-row="team-0007/web-7"]').count(), 0);
    assert.equal(await least(), NAMESPACES - 1, 'the rows never fell below those read');
    const log = reads(await fakeRequests(stack), LISTS[0].collection);
    assert.ok(log.length >= 1 && log.length <= 5, `a few paged reads, got ${log.length}`);
    assert.ok(log.every((r) => !r.path.includes('/namespaces/')), 'no per-namespace reads');
    // The events screen opened on the same selection reads it the same way, from its first load.
    await clearRequests(stack);
    await page.locator('a, button').filter({ hasText: /^Events$/ }).first().click();
    await page.locator('[data-list="events"]').waitFor();
    await until(async () => reads(await fakeRequests(stack), EVENTS).length > 0, 'the events read');
    await quiet();
    const events = reads(await fakeRequests(stack), EVENTS);
    assert.ok(events.length <= 5 && events.every((r) => !r.path.includes('/namespaces/')), `one paged list of events: ${events.length} reads, ${events.slice(0, 3).map((r) => r.path).join(' ')}`);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('half the namespaces chosen before a first visit: the cluster-wide list, once its first page counts the rest', async () => {
  const { page, errors } = await stack.newPage();
  try {
    await page.goto(`${stack.relay.url}/index.html#/dashboard`);
    await page.getByRole('navigation', { name: 'Dashboard' }).waitFor();
    await page.keyboard.press('Control+n');
    const picker = page.getByRole('dialog', { name: 'Namespaces' });
    await picker.getByRole('option').first().waitFor();
    await picker.getByPlaceholder('Search namespaces...').fill('team-0');
    await until(async () => (await picker.getByRole('option').count()) === 1000, 'the namespaces team-0000 to team-0999');
    await picker.getByRole('button', { name: 'Select All' }).click();
    await picker.getByText(/^1000 selected/).waitFor();
    await page.keyboard.press('Escape');
    await clearRequests(stack);
    const start = Date.now();
    await page.evaluate(() => {
      window.location.hash = '#/dashboard/explore/pods';
    });
    await page.locator('[data-list="pods"]').waitFor();
    await until(async () => (await rowCount(page)) === 1000, 'the pods of the chosen half', 30_000);
    const all = Date.now() - start;
    await quiet(500);
    const log = reads(await fakeRequests(stack), LISTS[0].collection);
    console.log(`figure: pods of 1,000 of ${NAMESPACES} namespaces on a first visit: all rows after ${all} ms, ${log.length} requests for the rows`);
    assert.ok(log.length <= 5, `the pages of one cluster-wide list, got ${log.length} reads`);
    assert.ok(log.every((r) => !r.path.includes('/namespaces/')), 'no per-namespace reads');
    assert.equal(await rowCount(page), 1000);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('rights across namespaces granted while the list is open: Refresh reads the cluster-wide list and follows it', async () => {
  const allowed = Array.from({ length: 50 }, (_, i) => `team-${String(i * 40).padStart(4, '0')}`);
  await fake(stack, 'access', { namespaces: allowed, clusterWide: false, resources: ['pods'] });
  const { page, errors } = await stack.newPage();
  try {
    await openList(page, 'pods');
    const notLive = page.getByLabel('Not live');
    await notLive.waitFor({ timeout: 30_000 });
    assert.ok((await rowCount(page)) < 100, 'the allowed pods only');
    await fetch(`${stack.apiserver.url}/__fake/access`, { method: 'DELETE' });
    await clearRequests(stack);
    const start = Date.now();
    await notLive.getByRole('button', { name: 'Refresh' }).click();
    await until(async () => (await rowCount(page)) >= NAMESPACES, 'every pod', 30_000);
    const all = Date.now() - start;
    await notLive.waitFor({ state: 'hidden' });
    await quiet(500);
    const log = reads(await fakeRequests(stack), LISTS[0].collection);
    console.log(`figure: pods after rights granted and Refresh at ${NAMESPACES} namespaces: all rows after ${all} ms, ${log.length} requests for the rows`);
    assert.ok(log.length <= 5 && log.every((r) => !r.path.includes('/namespaces/')), `one paged cluster-wide list, got ${log.length} reads`);
    // Followed by the cluster-wide watch.
    await until(async () => (await fakeRequests(stack)).some((r) => r.path === '/api/v1/pods' && /watch=/.test(r.query) && r.status === 101), 'the cluster-wide watch');
    assert.deepEqual(errors, []);
  } finally {
    await fetch(`${stack.apiserver.url}/__fake/access`, { method: 'DELETE' });
    await page.close();
  }
});

test('under "All namespaces" a namespace made and removed costs no list read, and its rows come and go by the watch', async () => {
  const { page, errors } = await stack.newPage();
  try {
    await openList(page, 'pods');
    await until(async () => (await rowCount(page)) === NAMESPACES, 'all the pods', 30_000);
    // The watch is open once a change reaches the page.
    await until(async () => (await fakeRequests(stack)).some((r) => r.path === '/api/v1/pods' && /watch=/.test(r.query)), 'the pod watch');
    const least = await watchLeastRows(page);
    await clearRequests(stack);
    await fetch(`${stack.apiserver.url}/__fake/seed`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify([
        { apiVersion: 'v1', kind: 'Namespace', metadata: { name: 'pipeline-1' } },
        { apiVersion: 'v1', kind: 'Pod', metadata: { name: 'job', namespace: 'pipeline-1' }, spec: { containers: [{ name: 'main', image: 'nginx:1.25' }] } },
      ]),
    });
    await until(async () => (await rowCount(page)) === NAMESPACES + 1, 'the new namespace\'s pod');
    await fetch(`${stack.apiserver.url}/api/v1/namespaces/pipeline-1`, { method: 'DELETE' });
    await until(async () => (await rowCount(page)) === NAMESPACES, 'the pod gone with its namespace');
    await quiet(500);
    const log = reads(await fakeRequests(stack), LISTS[0].collection);
    assert.deepEqual(log.map((r) => `${r.path}?${r.query}`), [], 'no list read');
    assert.equal(await least(), NAMESPACES);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('a busy server (429 with Retry-After) on a later page is waited for; a page that keeps failing leaves the pages read, with a notice', async () => {
  const page429 = { method: 'GET', path: '^/api/v1/pods\\?.*continue=' };
  try {
    await faults({ ...page429, status: 429, retryAfter: '2', times: 2 });
    let { page, errors } = await stack.newPage();
    await clearRequests(stack);
    await openList(page, 'pods');
    await until(async () => (await rowCount(page)) === NAMESPACES, 'all the pods after the waits', 30_000);
    const log = reads(await fakeRequests(stack), LISTS[0].collection);
    assert.equal(log.filter((r) => r.status === 429).length, 2);
    // Each refused page is asked again once the server's Retry-After has passed, not sooner.
    const later = log.filter((r) => r.query.includes('continue='));
    for (let i = 0; i < later.length - 1; i++) {
      if (later[i].status === 429) assert.ok(Date.parse(later[i + 1].time) - Date.parse(later[i].time) >= 1900, `asked again ${Date.parse(later[i + 1].time) - Date.parse(later[i].time)} ms after a Retry-After of 2 s`);
    }
    assert.equal(await page.getByLabel('Incomplete list').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();

    // A long Retry-After: the rows read so far, and a notice that the rest follows.
    await faults();
    await faults({ ...page429, status: 429, retryAfter: '4', times: 1 });
    ({ page, errors } = await stack.newPage());
    await openList(page, 'pods');
    const coming = page.getByLabel('More rows coming');
    await coming.getByText(/^Showing the 500 pods read so far: the server asked to wait 4 s before the rest, which follows\.$/).waitFor({ timeout: 30_000 });
    await until(async () => (await rowCount(page)) === NAMESPACES, 'all the pods after the wait', 30_000);
    await coming.waitFor({ state: 'hidden' });
    await page.close();

    // The watch opens late, so that the notice is seen before it brings the rows.
    await faults();
    await faults({ ...page429, status: 503, times: 100 });
    await faults({ method: 'GET', path: '^/api/v1/pods\\?.*watch=', delayMs: 3000 });
    ({ page, errors } = await stack.newPage());
    await openList(page, 'pods');
    const notice = page.getByLabel('Incomplete list');
    await notice.getByText(/^Showing the 500 pods read before the list failed: /).waitFor({ timeout: 30_000 });
    assert.equal(await page.getByText('Oups! Something went wrong!').count(), 0);
    // The watch that follows brings the others, and the notice goes.
    await until(async () => (await rowCount(page)) === NAMESPACES, 'the pods brought by the watch', 30_000);
    await notice.waitFor({ state: 'hidden' });
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await faults();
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

test('per-namespace rights: a list of one namespace watches it, a wider one says it is not live and refreshes without losing rows, and a list left stops reading', async () => {
  const allowed = Array.from({ length: 50 }, (_, i) => `team-${String(i * 40).padStart(4, '0')}`);
  await fake(stack, 'access', { namespaces: allowed, clusterWide: false, resources: ['pods', 'deployments'] });
  try {
    // One namespace: its own watch, never a refused cluster-wide one.
    let { page, errors } = await stack.newPage();
    await clearRequests(stack);
    await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/pods?namespace=${allowed[1]}`);
    await page.locator(`tr[data-row="${allowed[1]}/web-40"]`).waitFor();
    await until(async () => (await fakeRequests(stack)).some((r) => r.path === `/api/v1/namespaces/${allowed[1]}/pods` && /watch=/.test(r.query) && r.status === 101), 'the namespace\'s watch');
    await fetch(`${stack.apiserver.url}/__fake/seed`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify([{ apiVersion: 'v1', kind: 'Pod', metadata: { name: 'live', namespace: allowed[1] }, spec: { containers: [{ name: 'main', image: 'nginx:1.25' }] } }]),
    });
    await page.locator(`tr[data-row="${allowed[1]}/live"]`).waitFor();
    let log = await fakeRequests(stack);
    assert.deepEqual(log.filter((r) => r.status === 403 && r.path.endsWith('/pods')).map((r) => `${r.path}?${r.query}`), [], 'no pod read or watch refused');
    assert.equal(reads(log, LISTS[0].collection).length, 1, 'one read, the watch did the rest');
    assert.equal(await page.getByLabel('Not live').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();

    // Every namespace: read one by one, marked as not following the cluster; Refresh keeps the rows.
    ({ page, errors } = await stack.newPage());
    await openList(page, 'pods');
    await until(async () => (await rowCount(page)) === 51, 'the 51 allowed pods', 30_000);
    const notLive = page.getByLabel('Not live');
    await notLive.getByText('Read namespace by namespace: these rows do not follow changes in the cluster.').waitFor();
    const least = await watchLeastRows(page);
    await clearRequests(stack);
    await notLive.getByRole('button', { name: 'Refresh' }).click();
    await until(async () => reads(await fakeRequests(stack), LISTS[0].collection).length >= 58, 'the namespaces read again');
    await quiet(500);
    assert.equal(await rowCount(page), 51);
    assert.equal(await least(), 51, 'the rows never fell below those read');
    log = reads(await fakeRequests(stack), LISTS[0].collection);
    // An explicit refresh asks the cluster-wide list once more (rights may have been granted since).
    assert.deepEqual(log.filter((r) => !r.path.includes('/namespaces/')).map((r) => r.status), [403], 'the refused cluster-wide list asked once');
    assert.deepEqual(errors, []);

    // A list left while it reads: no read starts after.
    await faults({ method: 'GET', path: '^/api/v1/namespaces/[^/]+/pods$', delayMs: 300 });
    await page.locator('a, button').filter({ hasText: /^Deployments$/ }).first().click();
    await page.locator('[data-list="deployments"]').waitFor();
    await page.locator('a, button').filter({ hasText: /^Pods$/ }).first().click();
    await page.locator('[data-list="pods"]').waitFor();
    await until(async () => reads(await fakeRequests(stack), LISTS[0].collection).length >= 58 + 2 * 8, 'the reload under way');
    await clearRequests(stack);
    await page.locator('a, button').filter({ hasText: /^Nodes$/ }).first().click();
    await page.locator('[data-list="nodes"]').waitFor();
    const leftAt = Date.now();
    await quiet(1000);
    const after = reads(await fakeRequests(stack), LISTS[0].collection).filter((r) => Date.parse(r.time) > leftAt + 50);
    assert.deepEqual(after.map((r) => r.path), [], 'no pod read after the list was left');
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await faults();
    await fetch(`${stack.apiserver.url}/__fake/access`, { method: 'DELETE' });
  }
});
