// Importing a kubeconfig by pasted YAML, then renaming and deleting contexts.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { kubeconfigFor, serviceJson, startStack } from './stack.mjs';

let stack;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'dev-cluster' }, { name: 'prod-eu' }] });
});
after(async () => stack?.stop());

const cardNames = (page) => page.getByTestId('cluster-card').locator('.font-semibold').allTextContents();

test('pasted YAML adds its contexts under the source name', async () => {
  const { page, errors } = await stack.newPage();
  await page.goto(`${stack.relay.url}/index.html#/`);
  await page.getByTestId('cluster-card').first().waitFor();
  await page.getByRole('button', { name: 'Load Kubeconfig' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add Kubeconfig Files' });
  await dialog.getByRole('tab', { name: 'Paste YAML' }).click();
  await dialog.getByLabel('File Name (optional)').fill('team.yaml');
  // "- name:" first names the cluster entry, which is the source name.
  await dialog.getByLabel('YAML Content').fill(kubeconfigFor(stack.apiserver.url, [{ name: 'team', cluster: 'team', user: 'team' }]));
  await dialog.getByRole('button', { name: 'Add YAML Content' }).click();
  await dialog.getByText('From text').waitFor();
  await dialog.getByText('Valid kubeconfig').waitFor({ timeout: 15_000 });
  await dialog.getByText('1 valid').waitFor();
  await dialog.getByRole('button', { name: 'Add 1 Kubeconfig' }).click();
  await page.getByText('Successfully added 1 context(s) from 1 file(s).').waitFor();
  await dialog.waitFor({ state: 'hidden' });
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="cluster-card"]')].some((c) => c.textContent.includes('team-team')));
  const { body } = await serviceJson(stack, '/contexts');
  assert.ok(body.some((c) => c.name === 'team-team' && c.meta_data.source === 'dynamic_cluster'), JSON.stringify(body.map((c) => c.name)));

  // An imported context is deleted at once, without the dialog.
  await page.getByTestId('cluster-card').filter({ hasText: 'team-team' }).click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Delete context' }).click();
  await page.getByText('Context "team-team" deleted successfully').waitFor();
  await page.waitForFunction(() => ![...document.querySelectorAll('[data-testid="cluster-card"]')].some((c) => c.textContent.includes('team-team')));
  const after = await serviceJson(stack, '/contexts');
  assert.ok(!after.body.some((c) => c.name === 'team-team'), JSON.stringify(after.body.map((c) => c.name)));
  assert.deepEqual(errors, []);
  await page.close();
});

test('a rename and a delete', async () => {
  const { page, errors } = await stack.newPage();
  await page.goto(`${stack.relay.url}/index.html#/`);
  await page.getByTestId('cluster-card').first().waitFor();
  await page.getByRole('radio', { name: 'List view' }).click();

  await page.getByTestId('cluster-card').filter({ hasText: 'prod-eu' }).click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Rename' }).click();
  const rename = page.getByRole('dialog', { name: 'Rename Kubernetes Context' });
  await rename.getByLabel('New name').fill('prod eu');
  await rename.getByLabel('New name').press('Enter');
  await rename.getByText('Context name can only contain letters, numbers, dots, hyphens, and underscores').waitFor();
  await rename.getByLabel('New name').fill('prod-europe');
  await rename.getByRole('button', { name: 'Rename' }).click();
  await page.getByText("Context renamed from 'prod-eu' to 'prod-europe'", { exact: false }).waitFor();
  await page.waitForFunction(() => document.body.textContent.includes('prod-europe'));
  assert.ok((await cardNames(page)).includes('prod-europe'));

  await page.getByTestId('cluster-card').filter({ hasText: 'prod-europe' }).click();
  await page.getByRole('button', { name: 'Delete', exact: true }).click();
  const del = page.getByRole('dialog', { name: 'Delete Kubernetes Context' });
  await del.getByText('Are you sure you want to delete the context "prod-europe"?').waitFor();
  // Also from ~/.kube/config, which the service watches: otherwise it comes back from the file.
  await del.getByRole('checkbox').click();
  await del.getByRole('button', { name: 'Delete', exact: true }).click();
  await del.waitFor({ state: 'hidden' });
  await page.waitForFunction(() => !document.body.textContent.includes('prod-europe'));
  const { body } = await serviceJson(stack, '/contexts');
  assert.ok(!body.some((c) => c.name === 'prod-europe' || c.name === 'prod-eu'), JSON.stringify(body.map((c) => c.name)));
  assert.deepEqual(errors, []);
  await page.close();
});

// Two kubeadm files share every name inside: each is named by its file, and both are listed.
test('files whose cluster and context names repeat are each listed under their file name', async () => {
  const { page, errors } = await stack.newPage();
  await page.goto(`${stack.relay.url}/index.html#/`);
  await page.getByTestId('cluster-card').first().waitFor();
  const kubeadm = [{ name: 'kubernetes-admin@kubernetes', cluster: 'kubernetes', user: 'kubernetes-admin' }];
  for (const file of ['prod.yaml', 'staging.yaml']) {
    await page.getByRole('button', { name: 'Load Kubeconfig' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add Kubeconfig Files' });
    await dialog.getByRole('tab', { name: 'Paste YAML' }).click();
    await dialog.getByLabel('File Name (optional)').fill(file);
    await dialog.getByLabel('YAML Content').fill(kubeconfigFor(stack.apiserver.url, kubeadm));
    await dialog.getByRole('button', { name: 'Add YAML Content' }).click();
    await dialog.getByText('1 valid').waitFor({ timeout: 15_000 });
    await dialog.getByRole('button', { name: 'Add 1 Kubeconfig' }).click();
    await dialog.waitFor({ state: 'hidden' });
  }
  const wanted = ['prod-kubernetes-admin@kubernetes', 'staging-kubernetes-admin@kubernetes'];
  await page.waitForFunction(
    (names) => names.every((n) => [...document.querySelectorAll('[data-testid="cluster-card"]')].some((c) => c.textContent.includes(n))),
    wanted,
  );
  const { body } = await serviceJson(stack, '/contexts');
  for (const name of wanted) assert.ok(body.some((c) => c.name === name), JSON.stringify(body.map((c) => c.name)));
  assert.deepEqual(errors, []);
  await page.close();
});
