// What happens to a detail screen while the object changes under it, through
// the real service, with kubectl as the other writer: an unsaved YAML edit
// through the API server ending its watches and through a deletion, a pod's
// Live log through a deletion, an object made again under the name, and a
// Delete the server refuses.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { clearRequests, fake, fakeRequests, kubectlJson, kubectlOk, seed, until } from './kube.mjs';
import { serviceJson, startStack } from './stack.mjs';

let stack;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'dev-cluster' }] });
});
after(async () => {
  await stack?.stop();
});

const shots = process.env.ZX_SCREENSHOT_DIR;
const get = (...args) => kubectlJson(stack, 'get', ...args);
const open = (page, path) => page.goto(`${stack.relay.url}/index.html#${path}`);

const DEPLOYMENT = (name) => `apiVersion: apps/v1
kind: Deployment
metadata: {name: ${name}, namespace: shop, labels: {app: ${name}}}
spec:
  replicas: 1
  selector: {matchLabels: {app: ${name}}}
  template:
    metadata: {labels: {app: ${name}}}
    spec: {containers: [{name: main, image: nginx:1.25}]}
`;

async function replaceText(page, text) {
  await page.locator('.monaco-editor .view-lines').first().click();
  await page.keyboard.press('Control+A');
  await page.keyboard.insertText(text);
}

// The editor's text, with the spaces it draws as no-break spaces made plain.
const editorText = (page) => page.locator('.monaco-editor .view-lines').first().evaluate((e) => e.innerText.replace(/\u00a0/g, ' '));

// The deployment as the YAML tab reads it, with the user's label on it, as one line.
async function withLabel(name, value) {
  const { body: object } = await serviceJson(stack, `/clusters/dev-cluster/apis/apps/v1/namespaces/shop/deployments/${name}`);
  delete object.metadata.managedFields;
  object.metadata.labels.tier = value;
  return JSON.stringify(object);
}

async function openYaml(name) {
  await seed(stack, DEPLOYMENT(name));
  await until(async () => (await get('deployment', name, '-n', 'shop')).status?.availableReplicas === 1, `${name} available`);
  // Settled: the controller's writes are done before the editor reads it.
  const { page, errors } = await stack.newPage();
  await open(page, `/dashboard/explore/deployments/shop/${name}?tab=yaml`);
  await page.getByRole('heading', { name }).waitFor();
  await page.locator('.monaco-editor .view-lines .view-line').first().waitFor();
  return { page, errors };
}

// The API server ends every watch; the screen reads its object again and the
// watch is opened anew (a GET of the object after the close, then a watch).
async function watchesEnded(name) {
  await clearRequests(stack);
  const ended = await fake(stack, 'close-watches');
  assert.ok(ended.closed > 0);
  const path = `/apis/apps/v1/namespaces/shop/deployments/${name}`;
  await until(async () => {
    const requests = await fakeRequests(stack);
    const read = requests.findIndex((r) => r.method === 'GET' && r.path === path && r.status === 200);
    return read >= 0 && requests.slice(read).some((r) => r.path === '/apis/apps/v1/namespaces/shop/deployments' && /watch=(1|true)/.test(r.query ?? ''));
  }, 'the object read again and its watch reopened');
}

test('an unsaved edit stays through the end of the watches; a newer object read then is offered as the merge a save makes', async () => {
  const { page, errors } = await openYaml('keep');
  await replaceText(page, await withLabel('keep', 'front'));
  await page.getByText('Unsaved changes').waitFor();

  // Nothing changed meanwhile: the edit stays and nothing is offered.
  await watchesEnded('keep');
  const reads = async () => (await fakeRequests(stack)).filter((r) => r.method === 'GET' && r.path === '/apis/apps/v1/namespaces/shop/deployments/keep').length;
  const before = await reads();
  await page.getByRole('button', { name: 'Refresh' }).click();
  await until(async () => (await reads()) > before, 'the read of "Refresh"');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.match(await editorText(page), /"tier":"front"/);
  assert.equal(await page.getByText('Unsaved changes').count(), 1);
  assert.equal(await page.locator('[data-newer]').count(), 0);

  // Another writer changes it, then the watches end: the edit stays, and the newer version is named.
  await kubectlOk(stack, 'annotate', 'deployment/keep', '-n', 'shop', 'note=theirs');
  await watchesEnded('keep');
  const notice = page.locator('[data-newer]');
  await notice.getByText('Deployment "keep" changed in the cluster').waitFor();
  assert.match(await editorText(page), /"tier":"front"/);
  await page.getByText('Unsaved changes').waitFor();
  if (shots) await page.screenshot({ path: join(shots, 'detail-follow-newer.png'), fullPage: true });

  // The merge: the edit over the newer version, still unsaved; one PUT then, no conflict.
  await notice.getByRole('button', { name: 'Merge My Edit' }).click();
  await notice.waitFor({ state: 'detached' });
  const merged = await editorText(page);
  assert.match(merged, /tier: front/);
  assert.match(merged, /note: theirs/);
  await page.getByText('Unsaved changes').waitFor();
  await clearRequests(stack);
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Deployment updated successfully').first().waitFor();
  const puts = (await fakeRequests(stack)).filter((r) => r.method === 'PUT');
  assert.deepEqual(puts.map((r) => r.status), [200]);
  const saved = await get('deployment', 'keep', '-n', 'shop');
  assert.equal(saved.metadata.labels.tier, 'front');
  assert.equal(saved.metadata.annotations.note, 'theirs');

  // A clash found by the merge opens the conflict dialog, as a save's would.
  await replaceText(page, await withLabel('keep', 'back'));
  await kubectlOk(stack, 'label', '--overwrite', 'deployment/keep', '-n', 'shop', 'tier=middle');
  await watchesEnded('keep');
  await notice.getByRole('button', { name: 'Merge My Edit' }).click();
  const dialog = page.getByRole('dialog', { name: 'Deployment changed in the cluster' });
  await dialog.waitFor();
  assert.match(await dialog.innerText(), /both changed metadata\.labels\.tier/);
  await dialog.getByRole('button', { name: 'Keep Editing' }).click();
  assert.match(await editorText(page), /"tier":"back"/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a deleted object keeps its screen, its edit and a notice; one made again under the name is followed', async () => {
  const { page, errors } = await openYaml('gone');
  await replaceText(page, await withLabel('gone', 'front'));
  await page.getByText('Unsaved changes').waitFor();
  const firstUid = (await get('deployment', 'gone', '-n', 'shop')).metadata.uid;

  await kubectlOk(stack, 'delete', 'deployment/gone', '-n', 'shop');
  const deleted = page.locator('[data-deleted]');
  await deleted.getByText('Deployment "gone" was deleted in the cluster').waitFor();
  await page.getByRole('heading', { name: 'gone' }).waitFor();
  assert.equal(await page.getByText(/Error loading/).count(), 0);
  assert.match(await editorText(page), /"tier":"front"/);
  if (shots) await page.screenshot({ path: join(shots, 'detail-follow-deleted.png'), fullPage: true });

  // A watch end while it is gone: the read finds nothing, and that is the same notice, not an error.
  await clearRequests(stack);
  await fake(stack, 'close-watches');
  await until(async () => (await fakeRequests(stack)).some((r) => r.method === 'GET' && r.path === '/apis/apps/v1/namespaces/shop/deployments/gone' && r.status === 404), 'the read after the watch end');
  await until(async () => (await fakeRequests(stack)).some((r) => /watch=(1|true)/.test(r.query ?? '')), 'the watch reopened');
  await deleted.waitFor();
  assert.equal(await page.getByText('Failed to refresh data').count(), 0);
  assert.match(await editorText(page), /"tier":"front"/);

  // Made again by another writer: the notice goes, and the edit is offered onto the new object.
  const file = join(stack.home, 'gone.yaml');
  await writeFile(file, DEPLOYMENT('gone'));
  await kubectlOk(stack, 'create', '-f', file);
  const again = await get('deployment', 'gone', '-n', 'shop');
  assert.notEqual(again.metadata.uid, firstUid);
  await deleted.waitFor({ state: 'detached' });
  const notice = page.locator('[data-newer]');
  await notice.getByRole('button', { name: 'Merge My Edit' }).click();
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Deployment updated successfully').first().waitFor();
  const saved = await get('deployment', 'gone', '-n', 'shop');
  assert.equal(saved.metadata.uid, again.metadata.uid);
  assert.equal(saved.metadata.labels.tier, 'front');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a pod\'s Live log keeps its lines when the pod is deleted; the pod made again is followed', async () => {
  const POD = 'apiVersion: v1\nkind: Pod\nmetadata: {name: tail-1, namespace: shop}\nspec: {containers: [{name: app, image: nginx:1.25}]}\n';
  await seed(stack, POD);
  await kubectlOk(stack, 'wait', '--for=jsonpath={.status.phase}=Running', 'pod/tail-1', '-n', 'shop');
  await fake(stack, 'logs', { namespace: 'shop', pod: 'tail-1', container: 'app', text: 'first line\nsecond line\n' });
  const { page, errors } = await stack.newPage();
  await open(page, '/dashboard/explore/pods/shop/tail-1?tab=logs');
  const view = page.getByTestId('log-view');
  await view.getByText('second line').waitFor();
  await page.getByLabel('Auto Refresh').check();
  await page.getByText('Live', { exact: true }).waitFor();
  await fake(stack, 'logs', { namespace: 'shop', pod: 'tail-1', container: 'app', text: 'live line\n' });
  await view.getByText('live line').waitFor();

  await kubectlOk(stack, 'delete', 'pod/tail-1', '-n', 'shop', '--grace-period=0', '--wait=false');
  await until(async () => (await kubectlOk(stack, 'get', 'pods', '-n', 'shop', '-o', 'name')).includes('pod/tail-1') === false, 'the pod gone');
  await page.locator('[data-deleted]').getByText('Pod "tail-1" was deleted in the cluster').waitFor();
  for (const line of ['first line', 'second line', 'live line']) await view.getByText(line).waitFor();
  assert.equal(await page.getByText(/Error loading/).count(), 0);

  const file = join(stack.home, 'tail-1.yaml');
  await writeFile(file, POD);
  await kubectlOk(stack, 'create', '-f', file);
  await page.locator('[data-deleted]').waitFor({ state: 'detached' });
  await page.getByRole('heading', { name: 'tail-1' }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('a Delete the server refuses is a notice; the screen and the object stay', async () => {
  const { page, errors } = await openYaml('kept');
  await fake(stack, 'faults', { method: 'DELETE', path: '^/apis/apps/v1/namespaces/shop/deployments/kept$', status: 403, times: 1 });
  await page.getByRole('button', { name: 'Delete', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Delete Deployment' });
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await page.getByText('Failed to delete deployment').first().waitFor();
  await dialog.waitFor({ state: 'detached' });
  await page.getByRole('heading', { name: 'kept' }).waitFor();
  assert.equal(await page.getByText(/Error loading/).count(), 0);
  await page.locator('.monaco-editor .view-lines .view-line').first().waitFor();
  assert.equal((await get('deployment', 'kept', '-n', 'shop')).metadata.name, 'kept');
  assert.deepEqual(errors, []);
  await page.close();
});
