// Trials of the rule that an edit belongs to the object it was typed on,
// through names that need escaping, other contexts, reloads and saves that
// fail, with kubectl against the fake API server as the judge.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { clearRequests, fakeRequests, kubectlJson, kubectlOk, seed, until } from './kube.mjs';
import { startStack } from './stack.mjs';

let stack;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'dev-cluster' }, { name: 'twin' }] });
});
after(async () => {
  await stack?.stop();
});

const get = (...args) => kubectlJson(stack, 'get', ...args);
const open = (page, path) => page.goto(`${stack.relay.url}/index.html#${path}`);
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
