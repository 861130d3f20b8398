// A chart hub's answer relayed by the service, opened in the user's browser (where links from
// answers and terminals go). The hub sends an XHTML document for a chart's version feed. It is
// not a page of the service's origin: it runs in an opaque origin of its own, its script does
// not run, and WebSockets made from it to a watch, an exec and a terminal are refused. Nothing
// runs on the cluster or on the machine.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { ensurePki, tlsOptions } from '../../tests/support/pki.mjs';
import { fakeRequests, seed, until } from './kube.mjs';
import { startStack } from './stack.mjs';

const FEED = `<?xml version="1.0" encoding="utf-8"?>
<html xmlns="http://www.w3.org/1999/xhtml"><head><title>versions</title></head>
<body><p>0.1.0</p><script>//<![CDATA[
document.title = "ran at " + self.origin;
new Image().src = "HUB/report?origin=" + encodeURIComponent(self.origin);
//]]></script></body></html>
`;

let stack, hub, pkiDir;
const hubRequests = [];
before(async () => {
  pkiDir = await mkdtemp(join(tmpdir(), 'zx-hub-feed-pki-'));
  const pki = ensurePki(pkiDir);
  hub = createServer(tlsOptions(pki), (req, res) => {
    hubRequests.push(req.url);
    if (req.url.endsWith('/feed/rss')) {
      res.writeHead(200, { 'Content-Type': 'application/xhtml+xml' });
      res.end(FEED.replace('HUB', `https://127.0.0.1:${hub.address().port}`));
    } else {
      res.writeHead(204).end();
    }
  });
  await new Promise((resolve) => hub.listen(0, '127.0.0.1', resolve));
  stack = await startStack({
    contexts: [{ name: 'dev' }],
    serviceEnv: { ZEPHRANOX_CHART_HUB_URL: `https://127.0.0.1:${hub.address().port}`, SSL_CERT_FILE: pki.ca },
  });
  await seed(stack, 'apiVersion: v1\nkind: Pod\nmetadata: {name: web-1, namespace: default}\nspec:\n  containers: [{name: main, image: nginx:1.25}]\n');
});
after(async () => {
  await stack?.stop();
  await new Promise((resolve) => (hub ? hub.close(resolve) : resolve()));
  if (pkiDir) await rm(pkiDir, { recursive: true, force: true });
});

// The service's child processes by name.
function serviceChildren() {
  const pid = stack.service.child.pid;
  const names = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    let children = '';
    try {
      children = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
    } catch {
      continue; // the thread ended meanwhile
    }
    for (const child of children ? children.split(/\s+/) : []) {
      try {
        names.push(readFileSync(`/proc/${child}/comm`, 'utf8').trim());
      } catch {
        // ended meanwhile
      }
    }
  }
  return names;
}

test('a hub feed opened in the browser runs in an opaque origin, and its WebSockets to the service are refused', async () => {
  const page = await stack.browser.newPage();
  const answer = await page.goto(`${stack.serviceUrl}/api/v1/proxy/helm-versions?repo=evil&chart=feed`);
  assert.equal(answer.status(), 200);
  const headers = answer.headers();
  assert.equal(headers['content-security-policy'], 'sandbox');
  assert.equal(headers['x-content-type-options'], 'nosniff');
  assert.equal(await page.evaluate(() => String(self.origin)), 'null');
  assert.doesNotMatch(await page.title(), /^ran/);

  // What the document's script would do, done in its own context (where no callback of its
  // runs): each socket's handshake is refused.
  const refused = new Map();
  page.on('websocket', (ws) => ws.on('socketerror', (message) => refused.set(ws.url(), message)));
  const base = `ws://127.0.0.1:${stack.service.port}`;
  const sockets = [
    [`${base}/api/v1/socket/clusters/dev/watch`, []],
    [`${base}/api/v1/clusters/dev/api/v1/namespaces/default/pods/web-1/exec?command=id&stdout=true`, ['v5.channel.k8s.io', 'v4.channel.k8s.io']],
    [`${base}/api/v1/terminal`, []],
  ];
  await page.evaluate((list) => {
    window.opened = list.map(([url, protocols]) => new WebSocket(url, protocols));
  }, sockets);
  await until(() => refused.size === sockets.length, `every socket refused: ${JSON.stringify([...refused])}`);
  for (const [url] of sockets) assert.match(refused.get(url), /Unexpected response code: 403/, url);
  await page.close();

  assert.deepEqual(hubRequests.filter((u) => u.startsWith('/report')), []);
  assert.deepEqual(serviceChildren().filter((n) => n === 'bash'), []);
  assert.deepEqual((await fakeRequests(stack)).filter((r) => r.path.endsWith('/exec')), []);
});
