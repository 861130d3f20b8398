// What happens to a detail screen while the object changes under it, through
// the real service, with kubectl as the other writer: an unsaved YAML edit
// kept to its own object while the address moves, the text following the
// cluster, an unsaved YAML edit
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

async function openYaml(name, manifest = DEPLOYMENT(name)) {
  await seed(stack, manifest);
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

const CONFIGMAP = (name, mode = 'calm') => `apiVersion: v1
kind: ConfigMap
metadata: {name: ${name}, namespace: shop}
data: {mode: ${mode}}
`;

// The config map as the YAML tab reads it, with the user's changes on it, as one line.
async function edited(name, change) {
  const { body: object } = await serviceJson(stack, `/clusters/dev-cluster/api/v1/namespaces/shop/configmaps/${name}`);
  delete object.metadata.managedFields;
  change(object);
  return JSON.stringify(object);
}

// The page's own reads of a config map (kubectl reads before it writes).
const appReads = async (name) => (await fakeRequests(stack)).filter((r) => r.method === 'GET' && r.path === cmPath(name) && !/^kubectl/.test(r.headers?.['user-agent'] ?? '')).length;
const hashTo = (page, path) => page.evaluate((to) => (location.hash = to), `#${path}`);
const cmPath = (name) => `/api/v1/namespaces/shop/configmaps/${name}`;

// The YAML tab shows `name`'s own text and nothing of another's.
async function showsOnly(page, name, other) {
  await page.getByRole('heading', { name, exact: true }).waitFor();
  await until(async () => (await editorText(page)).includes(`name: ${name}`), `${name}'s own text`);
  const text = await editorText(page);
  assert.doesNotMatch(text, new RegExp(`name.{0,3}${other}`));
  assert.doesNotMatch(text, /alpha-edit/);
  assert.equal(await page.getByText('Unsaved changes').count(), 0);
  assert.equal(await page.locator('[data-newer]').count(), 0);
}

async function openYamlTab(page) {
  await page.getByRole('tab', { name: 'YAML' }).click();
  await page.locator('.monaco-editor .view-lines .view-line').first().waitFor();
}

test('an unsaved edit of one object never reaches another: the address, Back and Forward, the screen\'s Back, a list row, a search result', async () => {
  await seed(stack, CONFIGMAP('alpha') + '---\n' + CONFIGMAP('bravo'));
  const bravoBefore = await get('configmap', 'bravo', '-n', 'shop');
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'dev-cluster' } });
  await open(page, '/dashboard/explore/configmaps/shop/bravo?tab=yaml');
  await page.getByRole('heading', { name: 'bravo', exact: true }).waitFor();
  await page.locator('.monaco-editor .view-lines .view-line').first().waitFor();

  // The address becomes alpha's; the user edits it and leaves it unsaved.
  await hashTo(page, '/dashboard/explore/configmaps/shop/alpha?tab=yaml');
  await showsOnly(page, 'alpha', 'bravo');
  await replaceText(page, await edited('alpha', (o) => ((o.metadata.annotations = { mine: 'alpha-edit' }), (o.data.mode = 'alpha-edit'))));
  await page.getByText('Unsaved changes').waitFor();
  const kept = async () => {
    await page.getByRole('heading', { name: 'alpha', exact: true }).waitFor();
    await until(async () => /"mine":"alpha-edit"/.test(await editorText(page)), 'alpha\'s edit back');
    await page.getByText('Unsaved changes').waitFor();
    await page.locator('[data-kept]').getByText('Your unsaved edit of ConfigMap "alpha"').waitFor();
  };

  // The screen's own Back: bravo as it is, alpha's edit nowhere.
  await page.locator('[data-detail] header').getByRole('button', { name: 'Back', exact: true }).click();
  await showsOnly(page, 'bravo', 'alpha');
  if (shots) await page.screenshot({ path: join(shots, 'detail-edits-bravo.png'), fullPage: true });
  // Forward: alpha with its edit, kept aside meanwhile.
  await page.goForward();
  await kept();
  if (shots) await page.screenshot({ path: join(shots, 'detail-edits-alpha-kept.png'), fullPage: true });
  // The browser's Back, then the address typed again.
  await page.goBack();
  await showsOnly(page, 'bravo', 'alpha');
  await hashTo(page, '/dashboard/explore/configmaps/shop/alpha?tab=yaml');
  await kept();
  // A row of the list.
  await hashTo(page, '/dashboard/explore/configmaps?namespace=shop');
  await page.getByRole('cell', { name: 'bravo', exact: true }).click();
  await page.getByRole('heading', { name: 'bravo', exact: true }).waitFor();
  await openYamlTab(page);
  await showsOnly(page, 'bravo', 'alpha');
  // A search result.
  await hashTo(page, '/dashboard/explore/configmaps/shop/alpha?tab=yaml');
  await kept();
  await page.getByRole('heading', { name: 'alpha', exact: true }).click();
  const spotlight = page.getByRole('dialog', { name: 'Kube Spotlight' });
  for (let i = 0; i < 20 && !(await spotlight.isVisible()); i++) {
    await page.keyboard.press('Control+k');
    await spotlight.waitFor({ timeout: 1000 }).catch(() => {});
  }
  await spotlight.getByRole('textbox', { name: 'Spotlight query' }).fill('bravo');
  await spotlight.getByRole('region', { name: 'Resources' }).getByText('bravo').click();
  await page.waitForFunction(() => location.hash.startsWith('#/dashboard/explore/configmaps/shop/bravo'));
  await openYamlTab(page);
  await showsOnly(page, 'bravo', 'alpha');
  assert.deepEqual(await get('configmap', 'bravo', '-n', 'shop'), bravoBefore);

  // Changed by another writer while the user was away: back on alpha, the
  // kept edit and the change are both there, and its Save writes alpha, and only alpha.
  await kubectlOk(stack, 'annotate', 'configmap/alpha', '-n', 'shop', 'other=meanwhile');
  await hashTo(page, '/dashboard/explore/configmaps/shop/alpha?tab=yaml');
  await page.locator('[data-newer="changed"]').getByText('ConfigMap "alpha" changed in the cluster').waitFor();
  assert.match(await editorText(page), /"mine":"alpha-edit"/);
  // A text that names bravo is not saved from alpha's screen.
  await clearRequests(stack);
  await replaceText(page, await edited('bravo', (o) => (o.data.mode = 'alpha-edit')));
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('The text names ConfigMap "bravo" in namespace "shop"; this screen saves ConfigMap "alpha" in namespace "shop".', { exact: false }).first().waitFor();
  assert.equal((await fakeRequests(stack)).filter((r) => r.method === 'PUT').length, 0);
  await replaceText(page, await edited('alpha', (o) => ((o.metadata.annotations = { mine: 'alpha-edit' }), (o.data.mode = 'alpha-edit'))));
  await clearRequests(stack);
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('ConfigMap updated successfully').first().waitFor();
  const writes = (await fakeRequests(stack)).filter((r) => r.method !== 'GET');
  assert.deepEqual(writes.map((r) => [r.method, r.path, r.status]), [['PUT', cmPath('alpha'), 409], ['PUT', cmPath('alpha'), 200]]);
  const alpha = await get('configmap', 'alpha', '-n', 'shop');
  assert.deepEqual(alpha.metadata.annotations, { mine: 'alpha-edit', other: 'meanwhile' });
  assert.equal(alpha.data.mode, 'alpha-edit');
  assert.deepEqual(await get('configmap', 'bravo', '-n', 'shop'), bravoBefore);
  // Another tab of the same object drops the edit.
  await replaceText(page, await edited('alpha', (o) => (o.data.mode = 'dropped')));
  await page.getByText('Unsaved changes').waitFor();
  await page.getByRole('tab', { name: 'Overview' }).click();
  await openYamlTab(page);
  await until(async () => (await editorText(page)).includes('name: alpha'), 'alpha\'s text');
  assert.doesNotMatch(await editorText(page), /dropped/);
  assert.equal(await page.getByText('Unsaved changes').count(), 0);
  // Saved, nothing is kept: alpha's screen opens on the cluster's text.
  await hashTo(page, '/dashboard/explore/configmaps/shop/bravo?tab=yaml');
  await showsOnly(page, 'bravo', 'alpha');
  await hashTo(page, '/dashboard/explore/configmaps/shop/alpha?tab=yaml');
  await page.getByRole('heading', { name: 'alpha', exact: true }).waitFor();
  await until(async () => /mine: alpha-edit/.test(await editorText(page)), 'alpha as saved');
  assert.equal(await page.getByText('Unsaved changes').count(), 0);
  assert.equal(await page.locator('[data-kept]').count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the YAML tab follows a change made by kubectl without an edit, and names it as it arrives beside one', async () => {
  await seed(stack, CONFIGMAP('weather'));
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'dev-cluster' } });
  await open(page, '/dashboard/explore/configmaps/shop/weather?tab=yaml');
  await until(async () => (await editorText(page)).includes('mode: calm'), 'the first text');

  // No edit: the text follows the cluster, with no notice and no reload.
  await clearRequests(stack);
  await kubectlOk(stack, 'patch', 'configmap/weather', '-n', 'shop', '--type=merge', '-p', '{"data":{"mode":"storm"}}');
  await until(async () => (await editorText(page)).includes('mode: storm'), 'the text after the change');
  assert.equal(await page.locator('[data-newer]').count(), 0);
  assert.equal(await page.getByText('Unsaved changes').count(), 0);
  assert.equal(await appReads('weather'), 0);

  // An edit: the change is named as it arrives, the edit stays.
  await replaceText(page, await edited('weather', (o) => (o.data.mine = 'kept')));
  await page.getByText('Unsaved changes').waitFor();
  await clearRequests(stack);
  await kubectlOk(stack, 'annotate', 'configmap/weather', '-n', 'shop', 'note=theirs');
  const notice = page.locator('[data-newer="changed"]');
  await notice.getByText('ConfigMap "weather" changed in the cluster').waitFor();
  assert.match(await editorText(page), /"mine":"kept"/);
  assert.equal(await appReads('weather'), 0);
  await notice.getByRole('button', { name: 'Merge My Edit' }).click();
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('ConfigMap updated successfully').first().waitFor();
  const saved = await get('configmap', 'weather', '-n', 'shop');
  assert.deepEqual(saved.data, { mode: 'storm', mine: 'kept' });
  assert.equal(saved.metadata.annotations.note, 'theirs');

  // Deleted under an edit: only the deletion is said, though a change came first.
  await replaceText(page, await edited('weather', (o) => (o.data.mine = 'again')));
  await page.getByText('Unsaved changes').waitFor();
  await kubectlOk(stack, 'annotate', 'configmap/weather', '-n', 'shop', 'last=change');
  await notice.waitFor();
  await kubectlOk(stack, 'delete', 'configmap/weather', '-n', 'shop');
  await page.locator('[data-deleted]').getByText('ConfigMap "weather" was deleted in the cluster').waitFor();
  await until(async () => (await page.locator('[data-newer]').count()) === 0, 'the change notice gone');
  assert.match(await editorText(page), /"mine":"again"/);
  assert.deepEqual(errors, []);
  await page.close();
});

const ORDERED = (name) => `apiVersion: apps/v1
kind: Deployment
metadata: {name: ${name}, namespace: shop, labels: {app: ${name}}}
spec:
  replicas: 1
  selector: {matchLabels: {app: ${name}}}
  template:
    metadata: {labels: {app: ${name}}}
    spec:
      initContainers: [{name: migrate, image: tool:1}]
      containers:
      - name: main
        image: nginx:1.25
        env: [{name: PORT, value: "80"}, {name: URL, value: "http://$(HOST):$(PORT)"}]
      - {name: side, image: busybox:1}
`;

async function deploymentEdit(name, change) {
  const { body: object } = await serviceJson(stack, `/clusters/dev-cluster/apis/apps/v1/namespaces/shop/deployments/${name}`);
  delete object.metadata.managedFields;
  change(object.spec.template.spec);
  return JSON.stringify(object);
}
const names = (list) => (list ?? []).map((i) => i.name);

test('a save after another writer\'s change keeps the user\'s order of named items, merged or overwritten, as kubectl reads it back', async () => {
  const { page, errors } = await openYaml('order', ORDERED('order'));
  // Inserted before what depends on it, and the containers reordered.
  await replaceText(page, await deploymentEdit('order', (spec) => {
    spec.initContainers.unshift({ name: 'wait-db', image: 'busybox:1' });
    spec.containers[0].env.splice(1, 0, { name: 'HOST', value: 'db' });
    spec.containers.reverse();
  }));
  await page.getByText('Unsaved changes').waitFor();
  await kubectlOk(stack, 'annotate', 'deployment/order', '-n', 'shop', 'note=theirs');
  await page.locator('[data-newer="changed"]').waitFor();
  await clearRequests(stack);
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Deployment updated successfully').first().waitFor();
  assert.deepEqual((await fakeRequests(stack)).filter((r) => r.method === 'PUT').map((r) => r.status), [409, 200]);
  let spec = (await get('deployment', 'order', '-n', 'shop')).spec.template.spec;
  assert.deepEqual(names(spec.initContainers), ['wait-db', 'migrate']);
  assert.deepEqual(names(spec.containers), ['side', 'main']);
  assert.deepEqual(names(spec.containers[1].env), ['PORT', 'HOST', 'URL']);
  assert.equal((await get('deployment', 'order', '-n', 'shop')).metadata.annotations.note, 'theirs');

  // A rename while the other writer sets the old name's image is a clash; the overwrite keeps the place.
  await replaceText(page, await deploymentEdit('order', (spec) => Object.assign(spec.containers[1], { name: 'app', image: 'nginx:1.26' })));
  await page.getByText('Unsaved changes').waitFor();
  await kubectlOk(stack, 'set', 'image', 'deployment/order', '-n', 'shop', 'main=nginx:1.27');
  await page.locator('[data-newer="changed"]').waitFor();
  await page.getByRole('button', { name: 'Save' }).click();
  const dialog = page.getByRole('dialog', { name: 'Deployment changed in the cluster' });
  await dialog.waitFor();
  await dialog.getByRole('button', { name: 'Overwrite with My Edit' }).click();
  await page.getByText('Deployment updated successfully').first().waitFor();
  spec = (await get('deployment', 'order', '-n', 'shop')).spec.template.spec;
  assert.deepEqual(names(spec.containers), ['side', 'app']);
  assert.equal(spec.containers[1].image, 'nginx:1.26');
  assert.deepEqual(names(spec.containers[1].env), ['PORT', 'HOST', 'URL']);
  assert.deepEqual(errors, []);
  await page.close();
});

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
  const notice = page.locator('[data-newer="remade"]');
  await notice.getByText('Deployment "gone" was made again in the cluster').waitFor();
  // A save of the edit made on the deleted one does not land on the new one.
  await clearRequests(stack);
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('was deleted and made again in the cluster. Your edit is kept.').first().waitFor();
  assert.deepEqual((await fakeRequests(stack)).filter((r) => r.method === 'PUT').map((r) => r.status), [409]);
  assert.equal((await get('deployment', 'gone', '-n', 'shop')).metadata.labels.tier, undefined);
  assert.match(await editorText(page), /"tier":"front"/);
  // Carried over by the user's choice, it is saved onto the new one.
  await notice.getByRole('button', { name: 'Carry My Edit Over' }).click();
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
