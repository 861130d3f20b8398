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

async function until(condition, what, ms = 20_000) {
  const deadline = Date.now() + ms;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('the namespace list stays current after the API server ends its watch', async () => {
  const { page, errors } = await stack.newPage();
  // The page's timers run on a clock that the test moves on, so that the 5 s back-off takes no real time.
  await page.clock.install();
  await page.goto(`${stack.relay.url}/index.html#/dashboard`);
  await page.getByRole('navigation', { name: 'Dashboard' }).waitFor();
  await page.keyboard.press('Control+n');
  const picker = page.getByRole('dialog', { name: 'Namespaces' });
  await picker.getByRole('option', { name: 'default' }).waitFor();
  const listed = (name) => async () => {
    await page.clock.fastForward(500);
    return (await picker.getByRole('option', { name }).count()) === 1;
  };
  // A namespace that arrives by the watch shows that the stream is open.
  await createNamespace('before-timeout');
  await until(listed('before-timeout'), 'the namespace created while the watch runs');

  // What an API server does at the watch's time-out: the service then closes the page's socket with 1000.
  const ended = await fetch(`${stack.apiserver.url}/__fake/close-watches`, { method: 'POST' });
  assert.ok((await ended.json()).closed > 0);
  await createNamespace('after-timeout');
  await until(listed('after-timeout'), 'the namespace created after the watch ended');
  // The reopened stream carries later changes as they happen.
  await createNamespace('on-new-watch');
  await until(listed('on-new-watch'), 'the namespace created on the reopened watch');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a user who may not list namespaces is told so, reads the namespace in the address, and adds the ones they may read', async () => {
  const seedPods = await fetch(`${stack.apiserver.url}/__fake/seed`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(
      ['team-x', 'team-y'].flatMap((namespace) => [
        { apiVersion: 'v1', kind: 'Namespace', metadata: { name: namespace } },
        { apiVersion: 'v1', kind: 'Pod', metadata: { name: `pod-of-${namespace}`, namespace }, spec: { containers: [{ name: 'main', image: 'nginx:1.25' }] } },
      ]),
    ),
  });
  assert.equal(seedPods.status, 200);
  const refusal = { method: 'GET', path: '^/api/v1/namespaces(\\?|$)', status: 403, reason: 'namespaces is forbidden: User "dev" cannot list resource "namespaces" in API group "" at the cluster scope' };
  await fetch(`${stack.apiserver.url}/__fake/faults`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(refusal) });
  try {
    const { page, errors } = await stack.newPage();
    await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/pods?namespace=team-x`);
    await page.locator('tr[data-row="team-x/pod-of-team-x"]').waitFor();
    const list = page.locator('[data-list="pods"]');
    await list.getByRole('button', { name: 'Namespaces' }).click();
    await page.getByLabel('Namespaces not listed').getByText(/^The namespaces could not be listed: .*forbidden.*Type the namespaces you may read\.$/).waitFor();
    await page.getByLabel('Namespace to add').fill('Bad_Name');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByText(/lower-case letters, digits/).waitFor();
    await page.getByLabel('Namespace to add').fill('team-y');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.locator('tr[data-row="team-y/pod-of-team-y"]').waitFor();
    await page.locator('tr[data-row="team-x/pod-of-team-x"]').waitFor();
    // The names typed stay for the cluster.
    await page.reload();
    await page.locator('tr[data-row="team-y/pod-of-team-y"]').waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await fetch(`${stack.apiserver.url}/__fake/faults`, { method: 'DELETE' });
  }
});

for (const status of [500, 401]) {
  test(`one ${status} on the namespace list at connect: the lists show their rows once it is read again`, async () => {
    await fetch(`${stack.apiserver.url}/__fake/requests`, { method: 'DELETE' });
    await fetch(`${stack.apiserver.url}/__fake/faults`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ method: 'GET', path: '^/api/v1/namespaces(\\?|$)', status, reason: 'the server could not answer', times: 1 }),
    });
    try {
      const seeded = await fetch(`${stack.apiserver.url}/__fake/seed`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify([{ apiVersion: 'v1', kind: 'Pod', metadata: { name: `after-${status}`, namespace: 'default' }, spec: { containers: [{ name: 'main', image: 'nginx:1.25' }] } }]),
      });
      assert.equal(seeded.status, 200);
      const { page, errors } = await stack.newPage();
      await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/pods`);
      await page.locator(`tr[data-row="default/after-${status}"]`).waitFor();
      const log = await (await fetch(`${stack.apiserver.url}/__fake/requests`)).json();
      assert.ok(log.some((r) => r.path === '/api/v1/namespaces' && r.status === status), `the namespace list was answered ${status}`);
      await page.locator('[data-list="pods"]').getByRole('button', { name: 'Namespaces' }).getByText('All namespaces').waitFor();
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      await fetch(`${stack.apiserver.url}/__fake/faults`, { method: 'DELETE' });
    }
  });
}

test('a user allowed to list namespaces while the app is open lists them on the picker\'s next read', async () => {
  const refusal = { method: 'GET', path: '^/api/v1/namespaces(\\?|$)', status: 403, reason: 'namespaces is forbidden: User "dev" cannot list resource "namespaces" in API group "" at the cluster scope' };
  await fetch(`${stack.apiserver.url}/__fake/faults`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(refusal) });
  try {
    const { page, errors } = await stack.newPage();
    await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/pods`);
    const list = page.locator('[data-list="pods"]');
    // The context's own namespace, typed: never "All namespaces".
    await list.getByRole('button', { name: 'Namespaces' }).getByText('default', { exact: true }).waitFor();
    await fetch(`${stack.apiserver.url}/__fake/faults`, { method: 'DELETE' });
    await page.keyboard.press('Control+n');
    const picker = page.getByRole('dialog', { name: 'Namespaces' });
    await picker.getByRole('option', { name: 'kube-system' }).waitFor();
    await page.keyboard.press('Escape');
    await list.getByRole('button', { name: 'Namespaces' }).getByText('All namespaces').waitFor();
    await list.getByRole('button', { name: 'Namespaces' }).click();
    assert.equal(await page.getByLabel('Namespaces not listed').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await fetch(`${stack.apiserver.url}/__fake/faults`, { method: 'DELETE' });
  }
});

test('a context with no namespace, for a user who may read neither the namespace list nor "default", is shown the road to type theirs', async () => {
  const refusal = { method: 'GET', path: '^/api/v1/namespaces(\\?|$)', status: 403, reason: 'namespaces is forbidden: User "dev" cannot list resource "namespaces" in API group "" at the cluster scope' };
  await fetch(`${stack.apiserver.url}/__fake/faults`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(refusal) });
  await fetch(`${stack.apiserver.url}/__fake/access`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ namespaces: ['team-x'], clusterWide: false, resources: ['pods'] }) });
  try {
    const { page, errors } = await stack.newPage();
    await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/pods`);
    const list = page.locator('[data-list="pods"]');
    await list.getByText('Type the namespaces you may read in the namespace selector above.', { exact: false }).waitFor();
    assert.equal(await list.getByRole('button', { name: 'Namespaces' }).textContent(), 'default');
    await list.getByRole('button', { name: 'Namespaces' }).click();
    await page.getByLabel('Namespace to add').fill('team-x');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.locator('tr[data-row="team-x/pod-of-team-x"]').waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await fetch(`${stack.apiserver.url}/__fake/faults`, { method: 'DELETE' });
    await fetch(`${stack.apiserver.url}/__fake/access`, { method: 'DELETE' });
    await fetch(`${stack.apiserver.url}/__fake/requests`, { method: 'DELETE' });
  }
});
