// A page of another site on this machine, served from another 127.0.0.1 port,
// makes the browser send GETs to the service without an Origin (an image, a
// no-cors fetch, a frame). None of them may act: no browser is opened, no
// shell is started and no cluster is scanned. Tools that send no fetch
// metadata are served as before.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { chmod, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { connect, createServer as createTcpServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fakeRequests, until } from './kube.mjs';
import { startStack } from './stack.mjs';

let stack;
let hostile;
let recorder;
let opened;
let bin;
before(async () => {
  // The service's xdg-open is a stand-in that writes down what it was asked to open.
  bin = await mkdtemp(join(tmpdir(), 'zx-same-site-'));
  opened = join(bin, 'opened.txt');
  await writeFile(opened, '');
  await writeFile(join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${opened}'\n`);
  await chmod(join(bin, 'xdg-open'), 0o755);
  stack = await startStack({ contexts: [{ name: 'dev' }], serviceEnv: { PATH: `${bin}:${process.env.PATH}` } });
  recorder = await recordExchanges(stack.service.port);
  hostile = await serveHostilePage(recorder.port);
});
after(async () => {
  await new Promise((resolve) => hostile?.server.close(resolve));
  await recorder?.close();
  await stack?.stop();
  if (bin) await rm(bin, { recursive: true, force: true });
});

const ROUTES = ['/api/v1/externalUrl?url=https://opened.example/', '/api/v1/terminal', '/api/v1/cluster/dev/report'];

// A byte relay in front of the service that keeps each request's head and each answer's
// status line, in order, per connection: what the browser sent and what the service said.
function recordExchanges(servicePort) {
  const exchanges = [];
  const sockets = new Set();
  const server = createTcpServer((client) => {
    const upstream = connect(servicePort, '127.0.0.1');
    sockets.add(client).add(upstream);
    const mine = [];
    let sent = '';
    let answered = '';
    client.on('data', (d) => {
      sent += d.toString('latin1');
      let end;
      while ((end = sent.indexOf('\r\n\r\n')) >= 0) {
        const entry = { head: sent.slice(0, end), status: undefined };
        mine.push(entry);
        exchanges.push(entry);
        sent = sent.slice(end + 4);
      }
      upstream.write(d);
    });
    upstream.on('data', (d) => {
      answered += d.toString('latin1');
      for (const m of answered.matchAll(/HTTP\/1\.1 (\d{3})/g)) {
        const next = mine.find((e) => e.status === undefined);
        if (next) next.status = Number(m[1]);
      }
      answered = answered.slice(-16);
      client.write(d);
    });
    const end = () => {
      client.destroy();
      upstream.destroy();
    };
    client.on('close', end).on('error', end);
    upstream.on('close', end).on('error', end);
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({
        port: server.address().port,
        exchanges,
        close: () => {
          for (const s of sockets) s.destroy();
          return new Promise((r) => server.close(r));
        },
      }),
    ),
  );
}

// Each route three ways; the page counts what has come back.
function serveHostilePage(servicePort) {
  const base = `http://127.0.0.1:${servicePort}`;
  const html = `<!doctype html><meta charset="utf-8"><title>elsewhere</title>
<script>
window.finished = 0;
const done = () => { window.finished += 1; };
const routes = ${JSON.stringify(ROUTES.map((r) => base + r))};
for (const url of routes) {
  const img = new Image();
  img.onload = img.onerror = done;
  img.src = url + (url.includes('?') ? '&' : '?') + 'as=img';
  fetch(url + (url.includes('?') ? '&' : '?') + 'as=fetch', { mode: 'no-cors' }).then(done, done);
  const frame = document.createElement('iframe');
  frame.onload = frame.onerror = done;
  frame.src = url + (url.includes('?') ? '&' : '?') + 'as=frame';
  document.documentElement.append(frame);
}
</script>`;
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, url: `http://127.0.0.1:${server.address().port}` })));
}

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

test('GETs from a page on another port are refused and nothing runs, while local tools are served', async () => {
  const page = await stack.browser.newPage();
  const apiRequestsBefore = (await fakeRequests(stack)).length;

  await page.goto(`${hostile.url}/`);
  await page.waitForFunction((n) => window.finished === n, ROUTES.length * 3, { timeout: 20_000 });
  const done = () => recorder.exchanges.filter((e) => e.status !== undefined);
  await until(() => done().length >= ROUTES.length * 3, `every answer: ${JSON.stringify(recorder.exchanges)}`);

  for (const route of ROUTES) {
    const path = new URL(stack.serviceUrl + route).pathname;
    const seen = recorder.exchanges.filter((e) => e.head.startsWith(`GET ${path}`));
    assert.equal(seen.length, 3, `${path}: ${JSON.stringify(recorder.exchanges)}`);
    for (const e of seen) {
      assert.match(e.head, /\r\nSec-Fetch-Site: same-site\r\n/i, e.head);
      assert.doesNotMatch(e.head, /\r\nOrigin:/i, e.head);
      assert.equal(e.status, 403, e.head);
    }
  }
  await page.close();

  // The same requests from a local tool, which sends no fetch metadata, do act. Each is made
  // after the page's, so anything the page had started would show by the time these do.
  const opener = await fetch(`${stack.serviceUrl}/api/v1/externalUrl?url=https://asked.example/`);
  assert.equal(opener.status, 200, await opener.text());
  await until(async () => (await readFile(opened, 'utf8')).includes('asked.example'), 'the stand-in browser');
  assert.equal(await readFile(opened, 'utf8'), 'https://asked.example/\n');

  assert.deepEqual(serviceChildren().filter((n) => n === 'bash'), []);
  const terminal = await fetch(`${stack.serviceUrl}/api/v1/terminal`);
  assert.equal(terminal.status, 200, await terminal.text());
  await until(() => serviceChildren().filter((n) => n === 'bash').length === 1, 'the one shell');

  assert.deepEqual((await fakeRequests(stack)).slice(apiRequestsBefore), []);
  const report = await fetch(`${stack.serviceUrl}/api/v1/cluster/dev/report`);
  assert.equal(report.status, 200, (await report.text()).slice(0, 300));
  assert.ok((await fakeRequests(stack)).length > apiRequestsBefore, 'the report read the cluster');
});
