// The port-forward screen against the real service and the fake's echo pods.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { createServer } from 'node:http';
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
  // The notice covers no control of the header while it is shown.
  const notice = await page.getByText('Port Forward Stopped').first().locator('xpath=ancestor::li[1]').boundingBox();
  const refresh = await page.getByRole('button', { name: 'Refresh' }).boundingBox();
  const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
  assert.ok(!overlaps(notice, refresh), `the notice ${JSON.stringify(notice)} covers Refresh ${JSON.stringify(refresh)}`);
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
  // The mode is kept by the service: switched off again for the tests after this one.
  await page.getByRole('switch', { name: 'Read-only mode' }).click();
  await page.getByText('Recon Mode Disabled').first().waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('the service screen starts a forward to a named target port, and a request through it reaches the pod', async () => {
  // The pod's port 8080 is this test's own HTTP server.
  const server = createServer((req, res) => res.end(`pod shop-1 answered ${req.url}`));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const podPort = server.address().port;
  stack.apiserver.api.seed(
    [
      'apiVersion: v1\nkind: Service\nmetadata: {name: shop, namespace: default}\n' +
        'spec: {selector: {app: shop}, ports: [{name: web, port: 80, targetPort: http, protocol: TCP}]}\n',
      'apiVersion: v1\nkind: Pod\nmetadata: {name: shop-1, namespace: default, labels: {app: shop}, ' +
        `annotations: {fake.zx/port-8080: "127.0.0.1:${podPort}"}}\n` +
        'spec: {containers: [{name: app, image: shop, ports: [{name: http, containerPort: 8080}]}]}\n',
    ].join('---\n'),
  );
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'fake' } });
  try {
    await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/services/default/shop`);
    // Each port of "Networking" has its own button; the header opens the dialog.
    await page.getByRole('button', { name: 'Forward port 80' }).waitFor();
    await page.getByRole('button', { name: 'Port Forward', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Port Forward to Service' });
    await dialog.getByLabel('Target Pod').locator('option', { hasText: 'shop-1' }).waitFor({ state: 'attached' });
    await dialog.getByLabel('Service Port').selectOption('80');
    await dialog.getByRole('button', { name: 'Start Port Forward' }).click();
    await dialog.getByText('Port Forward Active').waitFor();
    assert.equal(await dialog.getByText('Remote Port:').locator('span').textContent(), '8080');
    const localPort = await dialog.getByText('Local Port:').locator('span').textContent();

    const reply = await fetch(`http://127.0.0.1:${localPort}/through-the-forward`);
    assert.equal(await reply.text(), 'pod shop-1 answered /through-the-forward');

    await dialog.getByRole('button', { name: 'Close', exact: true }).click();
    await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/portforwards`);
    const row = page.getByRole('row', { name: new RegExp(localPort) });
    await row.getByText('Running').waitFor();
    await row.getByText('shop', { exact: true }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    server.close();
  }
});
