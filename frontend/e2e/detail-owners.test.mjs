// Trials of the rule that an edit belongs to the object it was typed on,
// through names that need escaping, other contexts, reloads and saves that
// fail, with kubectl against the fake API server as the judge.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { clearRequests, fakeRequests, kubectlJson, kubectlOk, seed, until } from './kube.mjs';
import { serviceJson, startStack } from './stack.mjs';

let stack;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'dev-cluster' }, { name: 'twin' }] });
});
after(async () => {
  await stack?.stop();
});

const get = (...args) => kubectlJson(stack, 'get', ...args);
const open = (page, path) => page.goto(`${stack.relay.url}/index.html#${path}`);
const hashTo = (page, path) => page.evaluate((to) => (location.hash = to), `#${path}`);
const editorText = (page) => page.locator('.monaco-editor .view-lines').first().evaluate((e) => e.innerText.replace(/\u00a0/g, ' '));

const ROLE = (name) => `apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata: {name: ${JSON.stringify(name)}, namespace: shop}
rules: [{apiGroups: [""], resources: [pods], verbs: [get]}]
`;

// Role names are path segments: a field selector must escape "," and "=" in
// them, and an address must escape "?", "#", "+" and spaces.
test('roles named with characters a selector or an address must escape: each one read and followed on its own, its watch and events accepted', async () => {
  const names = ['+_1', '2024_01', 'a,b', 'a=b', 'q?x#y', 'sp ace'];
  await seed(stack, names.map(ROLE).join('---\n'));
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'dev-cluster' } });
  await clearRequests(stack);
  for (const name of names) {
    await open(page, `/dashboard/explore/roles/shop/${encodeURIComponent(name)}?tab=yaml`);
    await page.getByRole('heading', { name, exact: true }).waitFor();
    await until(async () => (await editorText(page)).includes('verbs'), `${name}'s text`);
    assert.match(await editorText(page), new RegExp(`name: "?${name.replace(/[?+]/g, '\\$&')}"?\n`));
    await kubectlOk(stack, 'patch', 'role', name, '-n', 'shop', '--type=merge', '-p', '{"metadata":{"labels":{"seen":"yes"}}}');
    await until(async () => /seen: "?yes"?/.test(await editorText(page)), `${name} followed`);
  }
  const refused = (await fakeRequests(stack)).filter((r) => r.status === 400).map((r) => `${r.path}?${r.query}`);
  assert.deepEqual(refused, []);
  for (const name of names) assert.equal((await get('role', name, '-n', 'shop')).metadata.labels.seen, 'yes');
  assert.deepEqual(errors, []);
  await page.close();
});

async function replaceText(page, text) {
  await page.locator('.monaco-editor .view-lines').first().click();
  await page.keyboard.press('Control+A');
  await page.keyboard.insertText(text);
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

test('a save on its way while the user goes to bravo and back: what they type meanwhile on alpha is kept when the save lands', async () => {
  await seed(stack, CONFIGMAP('alpha') + '---\n' + CONFIGMAP('bravo'));
  const bravoBefore = await get('configmap', 'bravo', '-n', 'shop');
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'dev-cluster' } });
  await open(page, '/dashboard/explore/configmaps/shop/alpha?tab=yaml');
  await until(async () => (await editorText(page)).includes('name: alpha'), 'alpha');
  const first = await edited('alpha', (o) => (o.data.mode = 'first'));
  await replaceText(page, first);
  await page.getByText('Unsaved changes').waitFor();
  // The PUT is held in the page (the page's own reads go on meanwhile); the
  // user leaves, comes back, types on and leaves again before it lands.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route(
    (url) => url.pathname === '/__relay' || url.href.includes('127.0.0.1:4688'),
    async (route) => {
      if (route.request().method() === 'PUT') await held;
      await route.fallback();
    },
  );
  await clearRequests(stack);
  await page.getByRole('button', { name: 'Save' }).click();
  await hashTo(page, '/dashboard/explore/configmaps/shop/bravo?tab=yaml');
  await page.getByRole('heading', { name: 'bravo', exact: true }).waitFor();
  await page.evaluate(() => history.back());
  await page.getByRole('heading', { name: 'alpha', exact: true }).waitFor();
  await until(async () => (await editorText(page)).includes('"mode":"first"'), 'the edit on its way, shown again');
  await replaceText(page, first.replace('"mode":"first"', '"mode":"first","more":"typed meanwhile"'));
  await page.evaluate(() => history.forward());
  await page.getByRole('heading', { name: 'bravo', exact: true }).waitFor();
  release();
  await until(async () => (await fakeRequests(stack)).some((r) => r.method === 'PUT' && r.status === 200), 'the save landed');
  await until(async () => (await get('configmap', 'alpha', '-n', 'shop')).data.mode === 'first', 'alpha saved');
  // Back on alpha: what was typed meanwhile is there, unsaved, beside the saved object.
  await page.evaluate(() => history.back());
  await page.getByRole('heading', { name: 'alpha', exact: true }).waitFor();
  await until(async () => /"more":"typed meanwhile"/.test(await editorText(page)), 'what was typed meanwhile', 5000);
  await page.getByText('Unsaved changes').waitFor();
  assert.deepEqual((await get('configmap', 'alpha', '-n', 'shop')).data, { mode: 'first' });
  assert.deepEqual(await get('configmap', 'bravo', '-n', 'shop'), bravoBefore);
  assert.deepEqual(errors, []);
  await page.close();
});

// alpha four times over: a config map in another namespace, a secret, and a
// custom kind that is also called ConfigMap, in another API group.
test('an unsaved edit of config map shop/alpha shows on no other alpha: another namespace, a secret, a custom ConfigMap kind; its save writes it alone', async () => {
  await seed(stack, `apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: configmaps.example.com}
spec:
  group: example.com
  scope: Namespaced
  names: {kind: ConfigMap, plural: configmaps, singular: configmap}
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, properties: {data: {type: object, x-kubernetes-preserve-unknown-fields: true}}}}
`);
  await until(async () => (await kubectlOk(stack, 'api-resources', '--api-group=example.com')).includes('configmaps'), 'the custom kind served');
  await kubectlOk(stack, 'create', 'namespace', 'other');
  await seed(stack, [CONFIGMAP('alpha'), CONFIGMAP('alpha').replace('namespace: shop', 'namespace: other'), 'apiVersion: v1\nkind: Secret\nmetadata: {name: alpha, namespace: shop}\nstringData: {mode: calm}\n', 'apiVersion: example.com/v1\nkind: ConfigMap\nmetadata: {name: alpha, namespace: shop}\ndata: {mode: calm}\n'].join('---\n'));
  const others = [
    ['/dashboard/explore/configmaps/other/alpha?tab=yaml', () => get('configmap', 'alpha', '-n', 'other'), 'namespace: other'],
    ['/dashboard/explore/secrets/shop/alpha?tab=yaml', () => get('secret', 'alpha', '-n', 'shop'), 'kind: Secret'],
    ['/dashboard/explore/customresources/view/shop/alpha?apiGroup=example.com&apiVersion=v1&plural=configmaps', () => get('configmaps.example.com', 'alpha', '-n', 'shop'), 'apiVersion: example.com/v1'],
  ];
  const before = await Promise.all(others.map(([, read]) => read()));
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'dev-cluster' } });
  const mine = '/dashboard/explore/configmaps/shop/alpha?tab=yaml';
  await open(page, mine);
  await until(async () => (await editorText(page)).includes('name: alpha'), 'alpha');
  await replaceText(page, await edited('alpha', (o) => (o.data.mode = 'shop-alpha-edit')));
  await page.getByText('Unsaved changes').waitFor();
  for (const [path, , own] of others) {
    await hashTo(page, path);
    await page.getByRole('heading', { name: 'alpha', exact: true }).waitFor();
    await until(async () => (await editorText(page)).includes(own), `${path}'s own text`);
    const text = await editorText(page);
    assert.doesNotMatch(text, /shop-alpha-edit/, path);
    assert.equal(await page.getByText('Unsaved changes').count(), 0, path);
    assert.equal(await page.locator('[data-newer], [data-kept]').count(), 0, path);
  }
  await hashTo(page, mine);
  await page.locator('[data-kept]').getByText('Your unsaved edit of ConfigMap "alpha"').waitFor();
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('ConfigMap updated successfully').first().waitFor();
  assert.equal((await get('configmap', 'alpha', '-n', 'shop')).data.mode, 'shop-alpha-edit');
  assert.deepEqual(await Promise.all(others.map(([, read]) => read())), before);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a reload under an unsaved edit asks first, and staying keeps the edit; with nothing unsaved it goes through at once', async () => {
  await seed(stack, CONFIGMAP('golf'));
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'dev-cluster' } });
  await open(page, '/dashboard/explore/configmaps/shop/golf?tab=yaml');
  await until(async () => (await editorText(page)).includes('name: golf'), 'golf');
  await replaceText(page, await edited('golf', (o) => (o.data.mode = 'golf-edit')));
  await page.getByText('Unsaved changes').waitFor();
  const asked = [];
  page.on('dialog', (dialog) => {
    asked.push(dialog.type());
    void dialog.dismiss();
  });
  await page.reload({ timeout: 2000 }).catch(() => {});
  await until(() => asked.length === 1, 'the question before the reload');
  assert.deepEqual(asked, ['beforeunload']);
  assert.match(await editorText(page), /"mode":"golf-edit"/);
  await page.getByText('Unsaved changes').waitFor();
  // Saved, nothing is kept: the reload asks nothing.
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('ConfigMap updated successfully').first().waitFor();
  await page.reload();
  await until(async () => (await editorText(page).catch(() => '')).includes('mode: golf-edit'), 'golf as saved, after the reload');
  assert.deepEqual(asked, ['beforeunload']);
  assert.equal((await get('configmap', 'golf', '-n', 'shop')).data.mode, 'golf-edit');
  assert.deepEqual(errors, []);
  await page.close();
});

async function switchContext(page, name) {
  await page.getByRole('heading').first().click();
  const dialog = page.getByRole('dialog', { name: 'Kube Spotlight' });
  for (let i = 0; i < 20 && !(await dialog.isVisible()); i++) {
    await page.keyboard.press('Control+k');
    await dialog.waitFor({ timeout: 1000 }).catch(() => {});
  }
  const input = dialog.getByRole('textbox', { name: 'Spotlight query' });
  await input.press('Enter');
  await dialog.getByRole('region', { name: 'Kubernetes Contexts' }).waitFor();
  await input.fill(name);
  await input.press('Enter');
  await page.waitForFunction((to) => localStorage.getItem('current-kube-context') === to, name);
  await page.locator('nav[aria-label="Breadcrumb"]').getByText(`⎈ ${name}`).waitFor();
}

// Two contexts on one server: one object, read through each.
test('an unsaved edit made through one context is not on the screen of another context; back on its own, it merges over the save made there', async () => {
  await seed(stack, CONFIGMAP('hotel'));
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'dev-cluster' } });
  await open(page, '/dashboard/explore/configmaps/shop/hotel?tab=yaml');
  await until(async () => (await editorText(page)).includes('name: hotel'), 'hotel');
  await replaceText(page, await edited('hotel', (o) => (o.data.mine = 'through dev-cluster')));
  await page.getByText('Unsaved changes').waitFor();

  await switchContext(page, 'twin');
  await until(async () => (await editorText(page)).includes('name: hotel'), 'hotel through twin');
  assert.doesNotMatch(await editorText(page), /through dev-cluster/);
  assert.equal(await page.getByText('Unsaved changes').count(), 0);
  assert.equal(await page.locator('[data-newer], [data-kept]').count(), 0);
  await replaceText(page, await edited('hotel', (o) => (o.data.mode = 'twin-saved')));
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('ConfigMap updated successfully').first().waitFor();

  await switchContext(page, 'dev-cluster');
  await page.locator('[data-newer="changed"]').getByText('ConfigMap "hotel" changed in the cluster').waitFor();
  assert.match(await editorText(page), /"mine":"through dev-cluster"/);
  await page.locator('[data-newer]').getByRole('button', { name: 'Merge My Edit' }).click();
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('ConfigMap updated successfully').first().waitFor();
  assert.deepEqual((await get('configmap', 'hotel', '-n', 'shop')).data, { mode: 'twin-saved', mine: 'through dev-cluster' });
  assert.deepEqual(errors, []);
  await page.close();
});
