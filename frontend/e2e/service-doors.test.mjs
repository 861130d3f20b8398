// The service's doors as Chromium meets them, against the real service and the fake API server:
// a workload's redirect that names the service by any spelling of its address, or leaves the path
// the workload was served under, is answered 502 and never followed; and a page that another
// program served on the service's port keeps no way in once the service holds the port.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { clearRequests, fakeRequests, seed } from './kube.mjs';
import { startStack } from './stack.mjs';

let stack;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'fake' }, { name: 'prod' }] });
});
after(async () => stack?.stop());

function service(name, location, only) {
  const annotations = [`fake.zx/proxy-redirect: ${JSON.stringify(location)}`];
  if (only) annotations.push(`fake.zx/proxy-redirect-only: ${JSON.stringify(only)}`);
  return [
    'apiVersion: v1',
    'kind: Service',
    `metadata: {name: ${name}, namespace: default, annotations: {${annotations.join(', ')}}}`,
    'spec: {ports: [{port: 80}]}',
    '---',
  ].join('\n');
}

test('a relayed redirect by any spelling of the service, or out of the workload, is a 502 the browser does not follow', async () => {
  const port = stack.service.port;
  const secrets = '/api/v1/clusters/prod/api/v1/namespaces/default/secrets';
  const spellings = [
    `http://2130706433:${port}${secrets}`,
    `http://0x7f.1:${port}${secrets}`,
    `http://017700000001:${port}${secrets}`,
    `http://127.1:${port}${secrets}`,
    `http://[::ffff:127.0.0.1]:${port}${secrets}`,
    `http://[0:0:0:0:0:0:0:1]:${port}${secrets}`,
    `http:///127.0.0.1:${port}${secrets}`,
    `http:\\\\127.0.0.1:${port}${secrets.replaceAll('/', '\\')}`,
    `http://127.0.0.1.:${port}${secrets}`,
    `http://localhost.:${port}${secrets}`,
    `http://someone@127.0.0.1:${port}${secrets}`,
    `http://%6c%6fcalhost:${port}${secrets}`,
    `http://127.0.0.1\t:${port}${secrets}`,
    // Out of the workload's path, into the same cluster.
    '/api/v1/namespaces/default/secrets',
    `http://127.0.0.1:${port}/api/v1/clusters/fake/api/v1/namespaces/default/secrets`,
  ];
  await seed(
    stack,
    spellings.map((location, i) => service(`spelling-${i}`, location)).join('\n') +
      '\n' + service('inside', '/api/v1/namespaces/default/services/inside:80/proxy/landed', '/') +
      '\napiVersion: v1\nkind: Secret\nmetadata: {name: db, namespace: default}\nstringData: {password: hunter2}\n',
  );
  await clearRequests(stack);
  const { page } = await stack.newPage();
  const proxied = (name) => `${stack.serviceUrl}/api/v1/clusters/fake/api/v1/namespaces/default/services/${name}:80/proxy/`;
  for (const [i, location] of spellings.entries()) {
    const response = await page.goto(proxied(`spelling-${i}`));
    assert.equal(response.status(), 502, `${location} was relayed as ${response.headers().location}`);
    assert.equal(page.url(), proxied(`spelling-${i}`), location);
    assert.match(await response.text(), /"error":"the (upstream's|workload's) redirect/, location);
  }
  const seen = await fakeRequests(stack);
  const reads = seen.filter((r) => /\/secrets/.test(r.path ?? r.url ?? ''));
  assert.deepEqual(reads, [], 'a Secrets list was read');

  // A redirect inside the workload's path is followed.
  const response = await page.goto(proxied('inside'));
  assert.equal(response.status(), 200);
  assert.equal(page.url(), `${stack.serviceUrl}/api/v1/clusters/fake/api/v1/namespaces/default/services/inside:80/proxy/landed`);
  await page.close();
});

// The service, started on `port` with the stack's kubeconfig and a home of its own.
async function startServiceOn(port) {
  const home = await mkdtemp(join(tmpdir(), 'zx-doors-'));
  const child = spawn(process.env.ZX_OPERATOR, ['--port', String(port), '--dev', '--kubeconfig', join(stack.home, '.kube', 'config')], {
    env: { PATH: process.env.PATH, HOME: home },
    cwd: home,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  await new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => {
      log += String(d);
      if (log.includes('"Server starting"')) resolve();
    });
    child.once('exit', (code) => reject(new Error(`the service ended with ${code}: ${log}`)));
  });
  return {
    async stop() {
      child.kill('SIGKILL');
      await rm(home, { recursive: true, force: true });
    },
  };
}

test("a page another program served on the service's port gets no socket once the service holds it", async () => {
  // A stranger holds the port first and serves a page; the browser keeps it open.
  const stranger = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>stranger</title>');
  });
  await new Promise((resolve) => stranger.listen(0, '127.0.0.1', resolve));
  const { port } = stranger.address();
  const origin = `http://127.0.0.1:${port}`;
  const { page } = await stack.newPage();
  await page.goto(`${origin}/stranger.html`);
  assert.equal(await page.evaluate(() => location.origin), origin);
  stranger.closeAllConnections();
  await new Promise((resolve) => stranger.close(resolve));
  // Then the service takes the port.
  const service = await startServiceOn(port);
  try {
    for (const path of ['/api/v1/terminal', '/wsMultiplexer', '/api/v1/clusters/fake/api/v1/namespaces?watch=1']) {
      const outcome = await page.evaluate(
        (url) =>
          new Promise((resolve) => {
            const socket = new WebSocket(url);
            socket.onopen = () => {
              socket.close();
              resolve('opened');
            };
            socket.onclose = () => resolve('refused');
          }),
        `ws://127.0.0.1:${port}${path}`,
      );
      assert.equal(outcome, 'refused', path);
    }
    // The service answers that page's origin no differently from any other site's: a plain
    // request from it is refused too.
    const status = await page.evaluate(async (url) => (await fetch(url).catch(() => null))?.status ?? 'failed', `${origin}/api/v1/contexts`);
    assert.notEqual(status, 200);
  } finally {
    await service.stop();
    await page.close();
  }
});
