// The namespace picker, and its watch stream picking up a namespace created in the cluster.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startStack } from './stack.mjs';

let stack;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'dev-cluster' }] });
});
after(async () => stack?.stop());

async function createNamespace(name) {
  const response = await fetch(`${stack.apiserver.url}/api/v1/namespaces`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ apiVersion: 'v1', kind: 'Namespace', metadata: { name } }),
  });
  assert.equal(response.status, 201, await response.text());
}

test('the picker lists the namespaces, filters and selects, and a new namespace joins the full selection', async () => {
  await createNamespace('team-a');
  const { page, errors } = await stack.newPage();
  await page.goto(`${stack.relay.url}/index.html#/dashboard`);
  await page.getByRole('navigation', { name: 'Dashboard' }).waitFor();
  const picker = page.getByRole('dialog', { name: 'Namespaces' });
  await page.keyboard.press('Control+n');
  await picker.waitFor();
  const options = picker.getByRole('option');
  await options.first().waitFor();
  const names = await options.allTextContents();
  assert.ok(names.includes('default') && names.includes('team-a'), names.join(', '));
  const total = names.length;
  await picker.getByText(`${total} selected (${total} total)`).waitFor();

  // Created while every namespace is selected: it joins the selection.
  await createNamespace('team-b');
  await picker.getByRole('option', { name: 'team-b' }).waitFor();
  await picker.getByText(`${total + 1} selected (${total + 1} total)`).waitFor();

  await picker.getByPlaceholder('Search namespaces...').fill('TEAM');
  await page.waitForFunction(() => document.querySelectorAll('[role="dialog"] [role="option"]').length === 2);
  await picker.getByRole('button', { name: 'Clear All' }).click();
  await picker.getByRole('option', { name: 'team-a' }).click();
  await picker.getByText(`1 selected (${total + 1} total)`).waitFor();
  assert.equal(await picker.getByRole('option', { name: 'team-a' }).getAttribute('aria-selected'), 'true');

  // With a partial selection a new namespace is listed but not selected.
  await createNamespace('team-c');
  await picker.getByRole('option', { name: 'team-c' }).waitFor();
  await picker.getByText(`1 selected (${total + 2} total)`).waitFor();
  await page.keyboard.press('Escape');
  await picker.waitFor({ state: 'hidden' });
  assert.deepEqual(errors, []);
  await page.close();
});
