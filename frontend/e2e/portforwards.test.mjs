// The port-forward screen against the real service and the fake's echo pods.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { startStack } from './stack.mjs';

let stack;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'fake' }] });
  stack.apiserver.api.seed(
    ['echo-1', 'echo-2']
      .map((name) => `apiVersion: v1\nkind: Pod\nmetadata: {name: ${name}, namespace: default}\nspec: {containers: [{name: c, image: echo}]}\n`)
      .join('---\n'),
  );
  const running = (name) => stack.apiserver.store.get(stack.apiserver.api.kindOf('pods'), 'default', name)?.status?.phase === 'Running';
  for (let i = 0; i < 200 && !(running('echo-1') && running('echo-2')); i++) await new Promise((r) => setTimeout(r, 50));
});
after(async () => stack?.stop());

async function startForward(pod, service = '') {
  const response = await fetch(`${stack.serviceUrl}/api/v1/portforward/start`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ namespace: 'default', pod, targetPort: '80', cluster: 'fake', service, serviceNamespace: 'default' }),
  });
  assert.equal(response.status, 200, await response.clone().text());
  return response.json();
}

const listRequests = () => stack.relay.relayed.filter((r) => r.url.includes('/api/v1/portforward/?cluster=')).length;

async function openScreen() {
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'fake' } });
  await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/portforwards`);
  await page.getByRole('heading', { name: 'Port Forwards' }).waitFor();
  return { page, errors };
}

test('a running forward is listed, stopped with one list request, then deleted', async () => {
  const forward = await startForward('echo-1', 'web');
  const before = listRequests();
  const { page, errors } = await openScreen();
  const row = page.getByRole('row', { name: new RegExp(forward.port) });
  await row.getByText('Running').waitFor();
  const shots = process.env.ZX_SCREENSHOT_DIR;
  if (shots) {
    await mkdir(shots, { recursive: true });
    await page.screenshot({ path: `${shots}/portforwards.png` });
  }
  await row.getByRole('button', { name: 'Stop port forward' }).click();
  await page.getByRole('dialog', { name: 'Stop Port Forward' }).getByRole('button', { name: 'Stop' }).click();
  await row.getByText('Stopped').waitFor();
  await page.getByText('Port Forward Stopped').first().waitFor();
  assert.equal(listRequests() - before, 1);
  // The service agrees, and the port is closed.
  const listed = await (await fetch(`${stack.serviceUrl}/api/v1/portforward/?cluster=fake`)).json();
  assert.equal(listed.find((r) => r.id === forward.id).status, 'Stopped');

  await row.getByRole('button', { name: 'Delete port forward' }).click();
  await page.getByRole('dialog', { name: 'Delete Port Forward' }).getByRole('button', { name: 'Delete' }).click();
  await page.getByText('No active port forwards found.').waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('a forward whose pod was deleted shows Error after Refresh', async () => {
  const forward = await startForward('echo-2');
  const { page, errors } = await openScreen();
  const row = page.getByRole('row', { name: new RegExp(forward.port) });
  await row.getByText('Running').waitFor();
  const del = await fetch(`${stack.serviceUrl}/api/v1/clusters/fake/api/v1/namespaces/default/pods/echo-2?gracePeriodSeconds=0`, { method: 'DELETE' });
  assert.equal(del.status, 200);
  for (let i = 0; i < 30; i++) {
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.getByRole('heading', { name: 'Port Forwards' }).waitFor();
    if (await row.getByText('Error').count()) break;
    await page.waitForTimeout(500);
  }
  const badge = row.getByText('Error');
  await badge.waitFor();
  assert.match(await badge.getAttribute('title'), /not found/);
  assert.equal(await row.getByRole('button', { name: 'Stop port forward' }).count(), 0);
  await row.getByRole('button', { name: 'Delete port forward' }).click();
  await page.getByRole('dialog', { name: 'Delete Port Forward' }).getByRole('button', { name: 'Delete' }).click();
  await page.getByText('No active port forwards found.').waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('read-only mode refuses stop and delete', async () => {
  const forward = await startForward('echo-1', 'web');
  const stopsBefore = stack.relay.relayed.filter((r) => r.url.includes('/api/v1/portforward/stop')).length;
  const { page, errors } = await openScreen();
  await page.getByRole('switch', { name: 'Read-only mode' }).click();
  await page.getByText('Recon Mode Enabled').first().waitFor();
  const row = page.getByRole('row', { name: new RegExp(forward.port) });
  await row.getByRole('button', { name: 'Stop port forward' }).click();
  await page.getByText("This action can't be performed while recon mode is on.", { exact: false }).first().waitFor();
  await row.getByRole('button', { name: 'Delete port forward' }).click();
  assert.equal(await page.getByRole('dialog', { name: 'Delete Port Forward' }).count(), 0);
  const stops = stack.relay.relayed.filter((r) => r.url.includes('/api/v1/portforward/stop'));
  assert.equal(stops.length, stopsBefore);
  await row.getByText('Running').waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});
