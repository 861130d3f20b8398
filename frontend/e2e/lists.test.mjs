// The resource lists against the real service and the fake API server: the
// pod list's load, watch and deletes, the watch reopened after the server
// ends it, multi-select, and read-only mode. kubectl makes and reads the
// changes.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { clearRequests, fake, fakeRequests, kubectlJson, kubectlOk, pod, seed, until, WRITES } from './kube.mjs';
import { startStack } from './stack.mjs';

let stack;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'dev-cluster' }] });
});
after(async () => stack?.stop());

const podsOf = (requests, namespace) => requests.filter((r) => r.method === 'GET' && r.path === `/api/v1/namespaces/${namespace}/pods` && !/watch=(1|true)/.test(r.query));
// A list of one namespace watches that namespace.
const podWatches = (requests, namespace) => requests.filter((r) => r.path === `/api/v1/namespaces/${namespace}/pods` && /watch=(1|true)/.test(r.query));
const rowOf = (page, name) => page.locator(`tr[data-row$="/${name}"]`);

async function openList(page, kind, namespace) {
  await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/${kind}${namespace ? `?namespace=${namespace}` : ''}`);
  await page.locator(`[data-list="${kind}"]`).waitFor();
}

test('pods: one list request per namespace, then the watch; kubectl changes show up; Clear All sends nothing', async () => {
  await seed(stack, pod('web-1', 'team-a') + pod('web-2', 'team-a') + pod('other', 'team-b'));
  await kubectlOk(stack, 'wait', '--for=jsonpath={.status.phase}=Running', 'pod/web-1', '-n', 'team-a');
  await clearRequests(stack);
  const { page, errors } = await stack.newPage();
  await openList(page, 'pods', 'team-a');
  await rowOf(page, 'web-1').waitFor();
  await rowOf(page, 'web-1').getByText('Running').waitFor();
  assert.equal(await rowOf(page, 'other').count(), 0);

  await until(async () => podWatches(await fakeRequests(stack), 'team-a').length > 0, 'the pod watch');
  const log = await fakeRequests(stack);
  const lists = podsOf(log, 'team-a');
  assert.equal(lists.length, 1, `one list request for the one namespace: ${lists.map((r) => `${r.time} ${r.path}?${r.query} ${r.status}`).join(' | ')}`);
  assert.ok(!log.some((r) => r.path === '/api/v1/pods'), 'nothing read or watched across namespaces');
  const watch = podWatches(log, 'team-a')[0];
  assert.ok(watch.seq > lists[0].seq, 'the watch opens after the list');
  assert.ok(Date.parse(watch.time) - Date.parse(lists[0].time) >= 150, `the watch waits about 200 ms (${watch.time} after ${lists[0].time})`);

  await kubectlOk(stack, 'run', 'made-by-kubectl', '--image=nginx:1.25', '-n', 'team-a');
  await rowOf(page, 'made-by-kubectl').waitFor();

  // A long name stays on one line at 1280 px, cut, with the whole name as its tooltip.
  const long = 'checkout-payments-reconciler-7f9c8d6b5-abcde-with-a-rather-long-suffix';
  await seed(stack, pod(long, 'team-a'));
  const name = rowOf(page, long).locator('[data-name-cell]');
  await name.waitFor();
  assert.equal(await name.getAttribute('title'), long);
  const [box, line] = await name.evaluate((el) => [el.getBoundingClientRect(), parseFloat(getComputedStyle(el).lineHeight)]);
  assert.ok(box.height <= line * 1.5, `one line (${box.height} px for a ${line} px line)`);
  assert.ok(await name.evaluate((el) => el.scrollWidth > el.clientWidth), 'the name is cut');

  // A finalizer holds the pod in Terminating until the test lets it go.
  await seed(stack, pod('held', 'team-a', { finalizers: ['example.com/hold'] }));
  await rowOf(page, 'held').waitFor();
  await kubectlOk(stack, 'delete', 'pod', 'held', '-n', 'team-a', '--wait=false');
  await rowOf(page, 'held').getByText('Terminating').waitFor();
  await kubectlOk(stack, 'patch', 'pod', 'held', '-n', 'team-a', '--type=merge', '-p', '{"metadata":{"finalizers":null}}');
  await rowOf(page, 'held').waitFor({ state: 'detached' });

  const shots = process.env.ZX_SCREENSHOT_DIR;
  if (shots) {
    await mkdir(shots, { recursive: true });
    await page.screenshot({ path: `${shots}/pod-list.png` });
  }

  await clearRequests(stack);
  await page.locator('[data-list="pods"]').getByRole('button', { name: 'Namespaces' }).click();
  await page.getByRole('button', { name: 'Clear All' }).click();
  await page.getByText('Please select at least one namespace').waitFor();
  await new Promise((r) => setTimeout(r, 500));
  const after = (await fakeRequests(stack)).filter((r) => r.path.includes('/pods'));
  assert.deepEqual(after, [], 'nothing is sent with no namespace selected');
  assert.deepEqual(errors, []);
  await page.close();
});

test('watch end: after the server closes the watches the list reloads and reopens, and later pods appear', async () => {
  const { page, errors } = await stack.newPage();
  await page.clock.install();
  await openList(page, 'pods', 'team-b');
  await rowOf(page, 'other').waitFor();
  await until(async () => {
    await page.clock.fastForward(300);
    return podWatches(await fakeRequests(stack), 'team-b').length > 0;
  }, 'the pod watch');
  await clearRequests(stack);
  const ended = await fake(stack, 'close-watches');
  assert.ok(ended.closed > 0);
  await until(async () => {
    await page.clock.fastForward(1000);
    const log = await fakeRequests(stack);
    return podsOf(log, 'team-b').length > 0 && podWatches(log, 'team-b').length > 0;
  }, 'the reload and the reopened watch');
  await kubectlOk(stack, 'run', 'after-close', '--image=nginx:1.25', '-n', 'team-b');
  await until(async () => {
    await page.clock.fastForward(100);
    return (await rowOf(page, 'after-close').count()) === 1;
  }, 'the pod created after the watch ended');
  assert.deepEqual(errors, []);
  await page.close();
});

test('multi-select: Ctrl-click two pods, one confirmation, two DELETEs in order', async () => {
  await seed(stack, pod('pick-1', 'team-c') + pod('pick-2', 'team-c') + pod('keep', 'team-c'));
  const { page, errors } = await stack.newPage();
  await openList(page, 'pods', 'team-c');
  await rowOf(page, 'keep').waitFor();
  await rowOf(page, 'pick-1').click({ modifiers: ['Control'] });
  await rowOf(page, 'pick-2').click({ modifiers: ['Control'] });
  await rowOf(page, 'pick-2').click({ button: 'right' });
  const menu = page.getByRole('menu', { name: 'Context menu' });
  await menu.getByText('2 pods selected').waitFor();
  await clearRequests(stack);
  await menu.getByRole('menuitem', { name: 'Delete (2)' }).click();
  const dialog = page.getByRole('dialog', { name: 'Confirm Pod Deletion' });
  await dialog.getByText('Are you sure you want to delete 2 pods?').waitFor();
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await dialog.waitFor({ state: 'detached' });
  const deletes = await until(async () => {
    const found = (await fakeRequests(stack)).filter((r) => r.method === 'DELETE');
    return found.length >= 2 ? found : null;
  }, 'the two deletes');
  assert.deepEqual(
    deletes.map((r) => r.path),
    ['/api/v1/namespaces/team-c/pods/pick-1', '/api/v1/namespaces/team-c/pods/pick-2'],
  );
  await until(async () => (await kubectlJson(stack, 'get', 'pods', '-n', 'team-c')).items.every((p) => !p.metadata.name.startsWith('pick') || p.metadata.deletionTimestamp), 'the pods going');
  assert.deepEqual(errors, []);
  await page.close();
});

test('read-only mode: every changing entry refuses with "Recon Mode" and nothing is written', async () => {
  await seed(stack, pod('calm', 'team-d', { owner: { apiVersion: 'apps/v1', kind: 'ReplicaSet', name: 'rs', uid: 'u-1', controller: true } }));
  stack.orchestrator.state.settings.agents = { ...(stack.orchestrator.state.settings.agents ?? {}), recon: true };
  try {
    const { page, errors } = await stack.newPage();
    await openList(page, 'pods', 'team-d');
    await rowOf(page, 'calm').waitFor();
    await page.getByText('RECON', { exact: true }).waitFor();
    await clearRequests(stack);
    for (const entry of ['Restart', 'Delete']) {
      await rowOf(page, 'calm').click({ button: 'right' });
      await page.getByRole('menu', { name: 'Context menu' }).getByRole('menuitem', { name: entry }).click();
      await page.getByText("This action can't be performed while recon mode is on. Disable recon mode to proceed.").first().waitFor();
    }
    await rowOf(page, 'calm').getByRole('button', { name: 'Row actions' }).click();
    await page.getByRole('menuitem', { name: 'Restart' }).click();
    await page.getByText('Recon Mode', { exact: true }).first().waitFor();
    assert.equal(await page.getByRole('dialog', { name: 'Confirm Pod Deletion' }).count(), 0);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual((await fakeRequests(stack)).filter((r) => WRITES.has(r.method)), []);
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    stack.orchestrator.state.settings.agents.recon = false;
  }
});
