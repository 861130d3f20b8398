// The detail screens through the real service, read back with kubectl and
// the fake's request log: the tab kept in the query and the events card, the
// YAML tab's save (what the PUT carries, the merge or the conflict dialog after a 409, the
// overwrite that keeps what others changed, a text without its resourceVersion, the
// group paths), revisions with rollback and delete, the drift panel, the
// delete, the secret's values and export, and the CRD and custom-resource
// views.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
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

const DEPLOYMENT = (name, image, namespace = 'shop') => `apiVersion: apps/v1
kind: Deployment
metadata: {name: ${name}, namespace: ${namespace}, labels: {app: ${name}}, finalizers: [example.com/keep]}
spec:
  replicas: 1
  selector: {matchLabels: {app: ${name}}}
  template:
    metadata: {labels: {app: ${name}}}
    spec: {containers: [{name: main, image: ${image}, resources: {limits: {cpu: 500m}}}]}
`;

// Replaces the editor's whole text. The text goes in as one line (JSON is
// YAML too), so that the editor's auto-indent of typed new lines leaves it as
// it is.
async function replaceText(page, text) {
  await page.locator('.monaco-editor .view-lines').first().click();
  await page.keyboard.press('Control+A');
  await page.keyboard.insertText(text);
}

async function editorReady(page) {
  await page.locator('.monaco-editor .view-lines .view-line').first().waitFor();
}

// The object as the YAML tab reads it (through the service), with the given change.
const PATHS = {
  deployment: (name, ns) => `apis/apps/v1/namespaces/${ns}/deployments/${name}`,
  ingress: (name, ns) => `apis/networking.k8s.io/v1/namespaces/${ns}/ingresses/${name}`,
  storageclass: (name) => `apis/storage.k8s.io/v1/storageclasses/${name}`,
};
async function edited(kind, name, namespace, change) {
  const { status, body: object } = await serviceJson(stack, `/clusters/dev-cluster/${PATHS[kind](name, namespace)}`);
  assert.equal(status, 200);
  delete object.metadata.managedFields;
  change(object);
  return JSON.stringify(object);
}

test('pod detail: the tab survives a reload; 25 events show 10 until "Show All"', async () => {
  await seed(stack, `apiVersion: v1\nkind: Pod\nmetadata: {name: web-1, namespace: shop}\nspec: {containers: [{name: main, image: nginx:1.25, ports: [{containerPort: 80}]}]}\n`);
  const events = Array.from({ length: 25 }, (_, i) => {
    const t = new Date(Date.UTC(2026, 11, 19, 10, i)).toISOString().replace('.000', '');
    return `apiVersion: v1\nkind: Event\nmetadata: {name: web-1.e${i}, namespace: shop}\ninvolvedObject: {kind: Pod, name: web-1, namespace: shop}\nreason: Reason${i}\nmessage: message ${i}\ntype: ${i % 5 ? 'Normal' : 'Warning'}\nlastTimestamp: "${t}"\nsource: {component: kubelet}\n`;
  });
  await seed(stack, events.join('---\n'));
  const { page, errors } = await stack.newPage();
  await open(page, '/dashboard/explore/pods/shop/web-1');
  await page.getByRole('heading', { name: 'web-1' }).waitFor();
  await page.getByRole('tab', { name: 'Events' }).click();
  await until(() => page.url().includes('tab=events'), 'tab=events in the query');
  await page.reload();
  await page.locator('[role=tabpanel][data-tab=events]').waitFor();
  const rows = page.locator('section[aria-label="Events"] tbody tr');
  await until(async () => (await rows.count()) === 10, 'ten events');
  assert.match(await rows.first().innerText(), /Reason24/);
  await page.getByRole('button', { name: 'Show All' }).click();
  await until(async () => (await rows.count()) === 25, 'all 25 events');
  await page.getByRole('button', { name: 'Show Less' }).click();
  await until(async () => (await rows.count()) === 10, 'ten again');
  assert.deepEqual(errors, []);
  await page.close();
});

test('deployment YAML: Save waits for an edit; the PUT keeps resourceVersion and finalizers; a second save merges over another writer\'s change; a clash shows the conflict', async () => {
  await seed(stack, DEPLOYMENT('web', 'nginx:1.25'));
  await until(async () => (await get('deployment', 'web', '-n', 'shop')).status?.availableReplicas === 1, 'web available');
  const { page, errors } = await stack.newPage();
  await open(page, '/dashboard/explore/deployments/shop/web');
  await page.getByRole('heading', { name: 'web' }).waitFor();
  if (shots) await page.screenshot({ path: join(shots, 'details-deployment-overview.png'), fullPage: true });
  await page.getByRole('tab', { name: 'YAML' }).click();
  await editorReady(page);
  // Highlighted: the YAML grammar gives keys and values their own colours.
  const classes = () => page.locator('.monaco-editor .view-line span span').evaluateAll((spans) => new Set(spans.map((s) => s.className)).size);
  await until(async () => (await classes()) >= 2, 'highlighted text (two token classes or more)');
  const save = page.getByRole('button', { name: 'Save' });
  assert.equal(await save.isDisabled(), true);

  const text = await edited('deployment', 'web', 'shop', (o) => (o.spec.replicas = 3));
  await replaceText(page, text);
  await page.getByText('Unsaved changes').waitFor();
  // The diff of the assist panel counts the edit.
  await page.getByRole('button', { name: 'Assist', exact: true }).click();
  await page.getByRole('tab', { name: 'Diff' }).click();
  await page.locator('[data-diff] .monaco-diff-editor').waitFor();
  assert.match(await page.locator('[data-diff]').innerText(), /1 addition\(s\)\s+1 deletion\(s\)/);
  if (shots) await page.screenshot({ path: join(shots, 'details-deployment-diff.png'), fullPage: true });

  await clearRequests(stack);
  const bodies = [];
  page.on('request', (r) => r.method() === 'PUT' && bodies.push(r.postData()));
  const replied = page.waitForResponse((r) => r.request().method() === 'PUT');
  await save.click();
  const reply = await (await replied).json();
  await page.getByText('Deployment updated successfully').waitFor();
  await until(async () => (await get('deployment', 'web', '-n', 'shop')).spec.replicas === 3, 'kubectl sees 3 replicas');
  const put = (await fakeRequests(stack)).find((r) => r.method === 'PUT' && r.path === '/apis/apps/v1/namespaces/shop/deployments/web');
  assert.ok(put, 'the PUT reached the deployment');
  assert.equal(bodies.length, 1);
  const sent = JSON.parse(bodies[0]);
  assert.ok(sent.metadata.resourceVersion);
  assert.deepEqual(sent.metadata.finalizers, ['example.com/keep']);
  assert.equal(sent.metadata.managedFields, undefined);
  assert.equal(sent.metadata.uid, undefined);
  assert.equal(sent.status, undefined);

  // Edited again; another writer changes it while the edit is open, so the PUT
  // answers 409 and the edit is merged onto the fresh object, without a word
  // to the user.
  const first = JSON.parse(bodies[0]);
  await until(async () => (await get('deployment', 'web', '-n', 'shop')).metadata.resourceVersion !== reply.metadata.resourceVersion, 'the status written after the save');
  await replaceText(page, await edited('deployment', 'web', 'shop', (o) => (o.metadata.labels.tier = 'front')));
  await page.getByText('Unsaved changes').waitFor();
  await kubectlOk(stack, 'annotate', 'deployment/web', '-n', 'shop', 'note=meanwhile');
  await page.locator('[data-newer="changed"]').waitFor();
  await clearRequests(stack);
  await save.click();
  await until(async () => (await get('deployment', 'web', '-n', 'shop')).metadata.labels.tier === 'front', 'kubectl sees the label');
  await until(async () => (await page.getByText('Unsaved changes').count()) === 0, 'the merged object as the new base');
  const puts = (await fakeRequests(stack)).filter((r) => r.method === 'PUT');
  assert.deepEqual(puts.map((r) => r.status), [409, 200]);
  assert.equal((await get('deployment', 'web', '-n', 'shop')).spec.replicas, 3);
  assert.ok(first.metadata.resourceVersion);

  // Someone else scales it while the user changes the same field: the conflict
  // dialog shows the edit against the cluster's version, and the edit stays.
  await replaceText(page, await edited('deployment', 'web', 'shop', (o) => (o.spec.replicas = 5)));
  await kubectlOk(stack, 'scale', 'deployment/web', '-n', 'shop', '--replicas=2');
  await save.click();
  const dialog = page.getByRole('dialog', { name: 'Deployment changed in the cluster' });
  await dialog.waitFor();
  assert.match(await dialog.innerText(), /both changed spec\.replicas/);
  await dialog.locator('[data-diff] .monaco-diff-editor').waitFor();
  assert.match(await dialog.locator('[data-diff]').innerText(), /1 addition\(s\)\s+1 deletion\(s\)/);
  await dialog.getByRole('button', { name: 'Keep Editing' }).click();
  await page.getByText('Unsaved changes').waitFor();
  assert.equal((await get('deployment', 'web', '-n', 'shop')).spec.replicas, 2);
  // Saved again, the user's edit goes over the cluster's version.
  await save.click();
  await dialog.waitFor();
  await dialog.getByRole('button', { name: 'Overwrite with My Edit' }).click();
  await page.getByText('Deployment updated successfully').first().waitFor();
  await until(async () => (await get('deployment', 'web', '-n', 'shop')).spec.replicas === 5, 'kubectl sees 5 replicas');
  // Another clash, this time resolved by taking the cluster's version: the edit goes.
  await replaceText(page, await edited('deployment', 'web', 'shop', (o) => (o.spec.replicas = 7)));
  await kubectlOk(stack, 'scale', 'deployment/web', '-n', 'shop', '--replicas=4');
  await save.click();
  await dialog.getByRole('button', { name: 'Load Cluster Version' }).click();
  await dialog.waitFor({ state: 'detached' });
  await until(async () => (await page.getByText('Unsaved changes').count()) === 0, 'the cluster version loaded');
  await page.locator('.monaco-editor .view-line', { hasText: 'replicas: 4' }).first().waitFor();
  assert.equal((await get('deployment', 'web', '-n', 'shop')).spec.replicas, 4);
  // Leaving the assist panel's diff (another tab, then another screen) throws nothing.
  await page.getByRole('tab', { name: 'Diff' }).click();
  await page.locator('[data-diff] .monaco-diff-editor').waitFor();
  await page.getByRole('tab', { name: 'Chat' }).click();
  await page.getByText('AI Assistant', { exact: true }).waitFor();
  await page.getByRole('tab', { name: 'Diff' }).click();
  await page.locator('[data-diff] .monaco-diff-editor').waitFor();
  await open(page, '/dashboard/explore/deployments');
  await page.getByRole('heading', { name: 'Deployments' }).first().waitFor();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.deepEqual(errors, []);
  await page.close();
});

// The YAML tab of a deployment, loaded and settled (the controller has written its status).
async function openYaml(name) {
  await seed(stack, DEPLOYMENT(name, 'nginx:1.25'));
  await until(async () => (await get('deployment', name, '-n', 'shop')).status?.availableReplicas === 1, `${name} available`);
  const { page, errors } = await stack.newPage();
  await open(page, `/dashboard/explore/deployments/shop/${name}`);
  await page.getByRole('heading', { name }).waitFor();
  await page.getByRole('tab', { name: 'YAML' }).click();
  await editorReady(page);
  return { page, errors };
}

test('"Overwrite with My Edit" puts only the edit over the cluster: an annotation, an image and a scale made meanwhile stay where they did not clash', async () => {
  const { page, errors } = await openYaml('over');
  await replaceText(page, await edited('deployment', 'over', 'shop', (o) => ((o.spec.replicas = 3), (o.metadata.labels.tier = 'front'))));
  await page.getByText('Unsaved changes').waitFor();
  await kubectlOk(stack, 'annotate', 'deployment/over', '-n', 'shop', 'note=theirs');
  await kubectlOk(stack, 'set', 'image', 'deployment/over', '-n', 'shop', 'main=nginx:1.27');
  await kubectlOk(stack, 'scale', 'deployment/over', '-n', 'shop', '--replicas=6');
  await page.getByRole('button', { name: 'Save' }).click();
  const dialog = page.getByRole('dialog', { name: 'Deployment changed in the cluster' });
  await dialog.waitFor();
  assert.match(await dialog.innerText(), /both changed spec\.replicas\./);
  await dialog.getByRole('button', { name: 'Overwrite with My Edit' }).click();
  await page.getByText('Deployment updated successfully').first().waitFor();
  const after = await get('deployment', 'over', '-n', 'shop');
  assert.equal(after.spec.replicas, 3);
  assert.equal(after.metadata.labels.tier, 'front');
  assert.equal(after.metadata.annotations?.note, 'theirs');
  assert.equal(after.spec.template.spec.containers[0].image, 'nginx:1.27');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a text without its resourceVersion line still meets the conflict check: a concurrent scale is kept', async () => {
  const { page, errors } = await openYaml('tidy');
  const loaded = (await get('deployment', 'tidy', '-n', 'shop')).metadata.resourceVersion;
  await replaceText(page, await edited('deployment', 'tidy', 'shop', (o) => (delete o.metadata.resourceVersion, (o.metadata.labels.tier = 'front'))));
  await page.getByText('Unsaved changes').waitFor();
  await kubectlOk(stack, 'scale', 'deployment/tidy', '-n', 'shop', '--replicas=6');
  await clearRequests(stack);
  const bodies = [];
  page.on('request', (r) => r.method() === 'PUT' && bodies.push(JSON.parse(r.postData())));
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Deployment updated successfully').first().waitFor();
  const puts = (await fakeRequests(stack)).filter((r) => r.method === 'PUT');
  assert.deepEqual(puts.map((r) => r.status), [409, 200]);
  assert.equal(bodies[0].metadata.resourceVersion, loaded);
  const after = await get('deployment', 'tidy', '-n', 'shop');
  assert.equal(after.spec.replicas, 6);
  assert.equal(after.metadata.labels.tier, 'front');
  assert.deepEqual(errors, []);
  await page.close();
});

test('texts that are not one object are refused with a clear text, and nothing is sent', async () => {
  const { page, errors } = await stack.newPage();
  await open(page, '/dashboard/explore/deployments/shop/web?tab=yaml');
  await editorReady(page);
  await clearRequests(stack);
  for (const [text, refusal] of [
    ['["a", "b"]', 'The YAML must be one object with apiVersion, kind and metadata, not a list or a single value'],
    ['hello', 'The YAML must be one object with apiVersion, kind and metadata, not a list or a single value'],
    ['null', 'The YAML must be one object with apiVersion, kind and metadata, not a list or a single value'],
    ['{"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {}}', "Resource must have 'metadata.name' field"],
  ]) {
    await replaceText(page, text);
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText(refusal, { exact: true }).first().waitFor();
  }
  assert.deepEqual((await fakeRequests(stack)).filter((r) => r.method === 'PUT'), []);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a text that does not parse is refused and nothing is sent', async () => {
  const { page } = await stack.newPage();
  await open(page, '/dashboard/explore/deployments/shop/web?tab=yaml');
  await editorReady(page);
  await replaceText(page, 'spec: [unclosed');
  await clearRequests(stack);
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText(/^Failed to parse YAML: /).first().waitFor();
  assert.deepEqual((await fakeRequests(stack)).filter((r) => r.method === 'PUT'), []);
  await page.close();
});

test('saves of an Ingress and a StorageClass go to their group paths, the StorageClass without a namespace', async () => {
  await seed(stack, `apiVersion: networking.k8s.io/v1
kind: Ingress
metadata: {name: front, namespace: shop}
spec: {rules: [{host: shop.local, http: {paths: [{path: /, pathType: Prefix, backend: {service: {name: web, port: {number: 80}}}}]}}]}
---
apiVersion: storage.k8s.io/v1
kind: StorageClass
metadata: {name: fast}
provisioner: example.com/fast
`);
  const { page, errors } = await stack.newPage();
  for (const [path, kind, name, namespace, target, change] of [
    ['/dashboard/explore/ingresses/shop/front', 'ingress', 'front', 'shop', '/apis/networking.k8s.io/v1/namespaces/shop/ingresses/front', (o) => (o.metadata.labels = { edited: 'yes' })],
    ['/dashboard/explore/storageclasses/fast', 'storageclass', 'fast', undefined, '/apis/storage.k8s.io/v1/storageclasses/fast', (o) => (o.metadata.labels = { edited: 'yes' })],
  ]) {
    await open(page, `${path}?tab=yaml`);
    await editorReady(page);
    await replaceText(page, await edited(kind, name, namespace, change));
    await clearRequests(stack);
    await page.getByRole('button', { name: 'Save' }).click();
    const notice = page.getByText(/updated successfully|^Error$/).first();
    await notice.waitFor();
    assert.match(await notice.innerText(), /updated successfully/, await page.locator('body').innerText());
    const puts = (await fakeRequests(stack)).filter((r) => r.method === 'PUT').map((r) => r.path);
    assert.deepEqual(puts, [target]);
    assert.equal((await get(kind, name, ...(namespace ? ['-n', namespace] : []))).metadata.labels.edited, 'yes');
    await page.reload();
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('revisions: the current one cannot be deleted; rollback to #1 restores its image; stateful sets list controller revisions', async () => {
  await seed(stack, DEPLOYMENT('api', 'nginx:1.25', 'rev'));
  await until(async () => (await get('rs', '-n', 'rev')).items.length === 1, 'revision 1');
  await kubectlOk(stack, 'set', 'image', 'deployment/api', '-n', 'rev', 'main=nginx:1.26');
  await until(async () => (await get('rs', '-n', 'rev')).items.length === 2, 'revision 2');
  await kubectlOk(stack, 'set', 'image', 'deployment/api', '-n', 'rev', 'main=nginx:1.27');
  await until(async () => (await get('rs', '-n', 'rev')).items.filter((rs) => rs.status?.replicas > 0).length === 1 && (await get('rs', '-n', 'rev')).items.length === 3, 'revision 3 current');

  const { page, errors } = await stack.newPage();
  await open(page, '/dashboard/explore/deployments/rev/api?tab=revisions');
  const row = (n) => page.locator(`[data-revision="${n}"]`);
  await row(3).waitFor();
  assert.equal(await row(3).getByRole('button', { name: 'Rollback to this revision' }).count(), 0);
  await row(3).getByRole('button', { name: 'Delete' }).click();
  await page.getByText('Cannot delete the current active revision. Please scale down the deployment first.').waitFor();

  await clearRequests(stack);
  await row(1).getByRole('button', { name: 'Rollback to this revision' }).click();
  await page.getByText('Rolling back api to revision 1').waitFor();
  const patch = (await fakeRequests(stack)).find((r) => r.method === 'PATCH');
  assert.equal(patch.path, '/apis/apps/v1/namespaces/rev/deployments/api');
  assert.match(patch.headers['content-type'], /strategic-merge-patch/);
  const template = (await get('deployment', 'api', '-n', 'rev')).spec.template;
  assert.equal(template.spec.containers[0].image, 'nginx:1.25');
  assert.equal(template.metadata.labels['pod-template-hash'], undefined);
  const history = await kubectlOk(stack, 'rollout', 'history', 'deployment/api', '-n', 'rev');
  assert.match(history, /\n2\s+<none>\n3\s+<none>\n4\s+<none>/);

  // An old revision goes; the list follows.
  await row(4).waitFor({ timeout: 10_000 });
  await row(2).getByRole('button', { name: 'Delete' }).click();
  const dialog = page.getByRole('dialog', { name: 'Delete Revision' });
  await dialog.getByText(/Are you sure you want to delete revision #2 \(api-/).waitFor();
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await page.getByText('Successfully deleted revision 2').waitFor();
  await until(async () => (await get('rs', '-n', 'rev')).items.length === 2, 'revision 2 gone');

  await seed(stack, `apiVersion: apps/v1
kind: StatefulSet
metadata: {name: db, namespace: rev}
spec:
  serviceName: db
  replicas: 1
  selector: {matchLabels: {app: db}}
  template:
    metadata: {labels: {app: db}}
    spec: {containers: [{name: main, image: postgres:16}]}
`);
  await kubectlOk(stack, 'set', 'image', 'statefulset/db', '-n', 'rev', 'main=postgres:17');
  await until(async () => (await get('controllerrevisions', '-n', 'rev')).items.length === 2, 'two controller revisions');
  await open(page, '/dashboard/explore/statefulsets/rev/db?tab=revisions');
  await row(2).waitFor();
  assert.match(await row(2).locator('xpath=ancestor::tr').innerText(), /postgres:17[\s\S]*Current/);
  await row(1).getByRole('button', { name: 'Rollback to this revision' }).click();
  await page.getByText('Rollback is currently only supported for Deployments.').waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('drift: the differing image is marked, and the comparison survives a reload', async () => {
  await seed(stack, DEPLOYMENT('blue', 'nginx:1.25', 'drift') + '---\n' + DEPLOYMENT('green', 'nginx:1.27', 'drift'));
  const { page, errors } = await stack.newPage();
  await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/deployments?namespace=drift`);
  for (const name of ['blue', 'green']) {
    const row = page.locator(`tr[data-row$="/${name}"]`);
    await row.waitFor();
    await row.getByRole('button', { name: 'Row actions' }).click();
    await page.getByRole('menuitem', { name: 'Drift Check', exact: true }).click();
  }
  const panel = page.getByRole('region', { name: 'Drift Analysis' });
  await panel.locator('[data-container-table]').waitFor();
  const check = async () => {
    await panel.getByRole('button', { name: /main/ }).click();
    const image = panel.locator('[data-container-table] tr', { hasText: 'Image' });
    await image.waitFor();
    assert.match(await image.innerText(), /nginx:1\.25\s+nginx:1\.27/);
    assert.equal(await image.locator('[data-drift=true]').count(), 1);
    const cpu = panel.locator('[data-container-table] tr', { hasText: 'CPU limits' });
    assert.equal(await cpu.locator('[data-drift=true]').count(), 0);
  };
  await check();
  await page.reload();
  // Closed, the panel leaves its toggle clear of the sidebar ("Custom Resources" sits at its foot).
  const toggle = page.getByRole('button', { name: 'Drift Analysis' });
  await toggle.waitFor();
  const [at, nav] = [await toggle.boundingBox(), await page.getByRole('navigation', { name: 'Dashboard' }).boundingBox()];
  assert.ok(at.x >= nav.x + nav.width, `the toggle at x ${at.x} is right of the sidebar (to ${nav.x + nav.width})`);
  await toggle.click();
  await panel.locator('[data-container-table]').waitFor();
  await check();
  assert.deepEqual(errors, []);
  await page.close();
});

test('a detail screen follows its object through the watch of its name; an edit in the YAML tab stays', async () => {
  await seed(stack, DEPLOYMENT('follow', 'nginx:1.25'));
  await kubectlOk(stack, 'rollout', 'status', 'deployment/follow', '-n', 'shop', '--timeout=30s');
  await clearRequests(stack);
  const { page, errors } = await stack.newPage();
  await open(page, '/dashboard/explore/deployments/shop/follow');
  await page.getByRole('heading', { name: 'follow' }).waitFor();
  await page.getByText('1/1', { exact: true }).first().waitFor();
  const watch = await until(async () => (await fakeRequests(stack)).find((r) => r.path === '/apis/apps/v1/namespaces/shop/deployments' && /watch=1/.test(r.query)), 'the watch of the object');
  assert.match(watch.query, /fieldSelector=metadata.name%3Dfollow/);
  await kubectlOk(stack, 'scale', 'deployment/follow', '--replicas=3', '-n', 'shop');
  await page.getByText('3/3', { exact: true }).first().waitFor();
  // A change that comes in while the YAML tab holds an edit leaves the edit alone.
  await page.getByRole('tab', { name: 'YAML' }).click();
  await editorReady(page);
  await replaceText(page, await edited('deployment', 'follow', 'shop', (o) => (o.metadata.labels.edited = 'yes')));
  await page.getByText('Unsaved changes').waitFor();
  // New pods stay Pending, so the header turns "Progressing" in view of the YAML tab.
  await fake(stack, 'switches', { podController: false });
  try {
    await kubectlOk(stack, 'scale', 'deployment/follow', '--replicas=4', '-n', 'shop');
    await page.getByText('Progressing', { exact: true }).first().waitFor();
  } finally {
    await fake(stack, 'switches', { podController: true });
  }
  await page.getByText('Unsaved changes').waitFor();
  assert.match(await page.locator('.monaco-editor .view-lines').first().textContent(), /edited/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('delete returns to the list; read-only mode refuses it', async () => {
  await seed(stack, `apiVersion: v1\nkind: ConfigMap\nmetadata: {name: doomed, namespace: shop}\ndata: {a: b}\n`);
  const { page, errors } = await stack.newPage();
  stack.orchestrator.state.settings.agents = { ...(stack.orchestrator.state.settings.agents ?? {}), recon: true };
  try {
    await open(page, '/dashboard/explore/configmaps/shop/doomed');
    await page.getByText('RECON', { exact: true }).waitFor();
    await page.getByRole('heading', { name: 'doomed' }).waitFor();
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.getByText("This action can't be performed while recon mode is on. Disable recon mode to proceed.").first().waitFor();
    assert.equal(await page.getByRole('dialog').count(), 0);
  } finally {
    stack.orchestrator.state.settings.agents.recon = false;
  }
  await page.reload();
  await page.getByRole('heading', { name: 'doomed' }).waitFor();
  await page.getByRole('button', { name: 'Delete', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Delete ConfigMap' });
  await dialog.getByText('Are you sure you want to delete the config map "doomed" in namespace "shop"? This action cannot be undone.').waitFor();
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await until(() => page.url().endsWith('#/dashboard/explore/configmaps'), 'back on the list');
  assert.equal((await get('configmaps', '-n', 'shop')).items.some((c) => c.metadata.name === 'doomed'), false);
  // The deleted object's screen says so.
  await open(page, '/dashboard/explore/configmaps/shop/doomed');
  await page.getByText('Error loading ConfigMap data').waitFor();
  await page.getByRole('button', { name: 'Go Back' }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('secret: values stay hidden until revealed; a bad value says so; export asks first and writes 0600 for kubectl to read', async () => {
  // "2024_01", "on" and "1:20" are numbers and a boolean to YAML 1.1 readers such as kubectl when written plain.
  await seed(stack, `apiVersion: v1\nkind: Secret\nmetadata: {name: creds, namespace: shop}\ntype: Opaque\ndata: {password: c2VjcmV0LXZhbHVl, broken: bm90IGJhc2U2NA, "2024_01": b24=, window: MToyMA==}\n`);
  const { page, errors } = await stack.newPage({ commands: { 'plugin:dialog|save': '/tmp/creds-data.yaml', 'plugin:fs|write_text_file': null } });
  await open(page, '/dashboard/explore/secrets/shop/creds?tab=data');
  const entry = (key) => page.locator(`[data-secret-key="${key}"]`);
  await entry('password').waitFor();
  await page.getByText('Sensitive Information').count();
  assert.equal(await page.getByText('secret-value').count(), 0);
  await entry('password').getByRole('button', { name: 'Reveal value' }).click();
  await entry('password').getByText('secret-value').waitFor();
  await entry('broken').getByRole('button', { name: 'Reveal value' }).click();
  await entry('broken').getByText('Invalid base64 encoding').waitFor();

  await page.getByRole('button', { name: 'Export' }).click();
  const ask = page.getByRole('dialog', { name: 'Export secret values?' });
  await ask.waitFor();
  assert.equal((await page.evaluate(() => window.__ZX_STANDIN_CALLS__ ?? [])).some((c) => c.command === 'plugin:fs|write_text_file'), false);
  await ask.getByRole('button', { name: 'Export' }).click();
  const write = await until(async () => (await page.evaluate(() => window.__ZX_STANDIN_CALLS__ ?? [])).find((c) => c.command === 'plugin:fs|write_text_file'), 'the write');
  assert.equal(write.args.path, '/tmp/creds-data.yaml');
  assert.equal(write.args.options.mode, 0o600);
  assert.match(write.args.data, /password: secret-value/);
  // The exported values as a Secret's stringData, read by the real kubectl.
  const file = join(stack.home, 'creds-data.yaml');
  writeFileSync(file, `apiVersion: v1\nkind: Secret\nmetadata: {name: back, namespace: shop}\nstringData:\n${write.args.data.replace(/^(?=.)/gm, '  ')}`);
  const back = await kubectlJson(stack, 'create', '--dry-run=client', '-f', file);
  assert.deepEqual({ ...back.stringData, broken: undefined }, { password: 'secret-value', '2024_01': 'on', window: '1:20', broken: undefined });
  assert.deepEqual(errors, []);
  await page.close();
});

test('config map export: every string of the shared hard-strings table is read back by kubectl as it was', async () => {
  const hard = JSON.parse(readFileSync(new URL('../../tests/fixtures/yaml-hard-strings.json', import.meta.url), 'utf8')).strings.map((h) => h.text);
  const data = Object.fromEntries(hard.map((text, i) => [`k${i}`, text]));
  const file = join(stack.home, 'hard-cm.json');
  writeFileSync(file, JSON.stringify({ apiVersion: 'v1', kind: 'ConfigMap', metadata: { name: 'hard', namespace: 'shop' }, data }));
  await kubectlOk(stack, 'create', '-f', file);
  const { page, errors } = await stack.newPage({ commands: { 'plugin:dialog|save': '/tmp/hard-data.yaml', 'plugin:fs|write_text_file': null } });
  await open(page, '/dashboard/explore/configmaps/shop/hard?tab=data');
  await page.getByRole('button', { name: 'Export All' }).click();
  const write = await until(async () => (await page.evaluate(() => window.__ZX_STANDIN_CALLS__ ?? [])).find((c) => c.command === 'plugin:fs|write_text_file'), 'the write');
  const back = join(stack.home, 'hard-back.yaml');
  writeFileSync(back, `apiVersion: v1\nkind: ConfigMap\nmetadata: {name: back, namespace: shop}\n${write.args.data}`);
  const read = await kubectlJson(stack, 'create', '--dry-run=client', '-f', back);
  assert.deepEqual(read.data, data);
  assert.deepEqual(errors, []);
  await page.close();
});

test('CRD detail and the custom-resource view', async () => {
  await seed(stack, `apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
spec:
  group: example.com
  scope: Namespaced
  names: {kind: Widget, plural: widgets, singular: widget, shortNames: [wd]}
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, properties: {spec: {type: object, x-kubernetes-preserve-unknown-fields: true}}}}
`);
  await until(async () => (await kubectlOk(stack, 'api-resources', '--api-group=example.com')).includes('widgets'), 'the widget kind served');
  await seed(stack, `apiVersion: example.com/v1\nkind: Widget\nmetadata: {name: sprocket, namespace: shop}\nspec: {size: 3}\n`);
  const { page, errors } = await stack.newPage();
  await open(page, '/dashboard/explore/customresourcedefinitions/widgets.example.com');
  await page.getByRole('region', { name: 'Definition Details' }).getByText('wd').waitFor();
  await page.getByText('v1 (storage)').waitFor();
  await page.getByRole('link', { name: 'sprocket' }).click();
  await page.locator('[data-yaml-tab]').waitFor();
  assert.match(page.url(), /customresources\/view\/shop\/sprocket\?apiGroup=example.com&apiVersion=v1&plural=widgets/);
  await page.getByRole('tab', { name: 'Spec' }).click();
  await page.getByText('size: 3').waitFor();
  await page.getByRole('tab', { name: 'Status' }).click();
  await page.getByText('This resource does not have a status field').waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});
