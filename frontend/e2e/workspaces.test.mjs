// Creating a workspace and switching to it from the title bar.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { serviceJson, startStack } from './stack.mjs';

let stack;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'dev-cluster' }, { name: 'prod-eu' }, { name: 'prod-us' }] });
});
after(async () => stack?.stop());

test('a workspace created from the switcher is stored by the service and narrows the home screen', async () => {
  const { page, errors } = await stack.newPage();
  await page.goto(`${stack.relay.url}/index.html#/`);
  await page.getByTestId('cluster-card').first().waitFor();

  await page.getByRole('button', { name: 'Workspace' }).click();
  await page.getByText('All clusters - 3 clusters').waitFor();
  await page.getByRole('menuitem', { name: 'Create Workspace' }).click();
  const dialog = page.getByRole('dialog', { name: 'Create New Workspace' });
  const create = dialog.getByRole('button', { name: 'Create Workspace' });
  assert.equal(await create.isDisabled(), true);
  await dialog.getByLabel('Name').fill('  production  ');
  await dialog.getByPlaceholder('Search clusters...').fill('prod');
  await dialog.getByRole('option', { name: /prod-eu/ }).click();
  await dialog.getByRole('option', { name: /prod-us/ }).click();
  await create.click();
  await page.getByText('Workspace "production" created successfully').waitFor();

  const { body } = await serviceJson(stack, '/workspaces');
  assert.deepEqual(body.workspaces.map((w) => [w.name, w.clusters.map((c) => [c.name, c.context])]), [
    ['production', [['prod-eu', 'prod-eu'], ['prod-us', 'prod-us']]],
  ]);
  assert.match(body.workspaces[0].clusters[0].server, /^http:\/\/127\.0\.0\.1:\d+$/);

  await page.getByRole('button', { name: 'Workspace' }).click();
  await page.getByRole('menuitem', { name: /production/ }).getByText('2 clusters - prod-eu, prod-us').waitFor();
  await page.getByRole('menuitem', { name: /production/ }).click();
  await page.getByRole('button', { name: 'Workspace' }).getByText('production').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="cluster-card"]').length === 2);
  assert.equal(await page.evaluate(() => localStorage.getItem('selected-workspace')), 'production');
  assert.deepEqual(errors, []);
  await page.close();
});
