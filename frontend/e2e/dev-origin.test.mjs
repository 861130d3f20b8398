// The page at the development server's origin opens its watch socket straight
// to the service, with the browser's own Origin, and its list stays current.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { until } from './kube.mjs';
import { DEV_ORIGIN, startStack } from './stack.mjs';

let stack;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'dev-cluster' }], devOrigin: true });
});
after(async () => stack?.stop());

test('a page at the development origin watches the namespaces over its own socket', async () => {
  const { page, errors } = await stack.newPage();
  await page.goto(`${stack.pageOrigin}/index.html#/dashboard`);
  assert.equal(await page.evaluate(() => location.origin), DEV_ORIGIN);
  await page.getByRole('navigation', { name: 'Dashboard' }).waitFor();
  await page.keyboard.press('Control+n');
  const picker = page.getByRole('dialog', { name: 'Namespaces' });
  await picker.getByRole('option', { name: 'default' }).waitFor();
  // Three reads belong to the page's start: the frame's list, the dashboard's namespace card
  // and the picker's read as it opens. Under load the last of them may come well after the
  // page looks settled, so the count starts once all three have gone through.
  const lists = () => stack.relay.relayed.filter((r) => r.url.endsWith('/api/v1/namespaces')).length;
  await until(() => lists() >= 3, 'the start reads of the namespaces');
  const listsBefore = lists();

  const response = await fetch(`${stack.apiserver.url}/api/v1/namespaces`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ apiVersion: 'v1', kind: 'Namespace', metadata: { name: 'straight-in' } }),
  });
  assert.equal(response.status, 201, await response.text());
  await picker.getByRole('option', { name: 'straight-in' }).waitFor();
  // It came by the socket: the list was not fetched again.
  assert.equal(lists(), listsBefore);

  // The upgrade reached the service as the browser wrote it, and the service took it.
  const watch = stack.relay.tunnelled.find((t) => t.head.startsWith('GET /api/v1/clusters/dev-cluster/api/v1/namespaces?watch=1 '));
  assert.ok(watch, `no watch socket went through: ${JSON.stringify(stack.relay.tunnelled)}`);
  assert.match(watch.head, /\r\nOrigin: http:\/\/localhost:5422\r\n/i);
  assert.match(watch.head, /\r\nHost: 127.0.0.1:4688\r\n/i);
  assert.match(watch.status, /^HTTP\/1\.1 101 /);
  assert.deepEqual(errors, []);
  await page.close();
});
