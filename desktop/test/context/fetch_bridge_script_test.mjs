// The page side of the fetch bridge: which requests are bridged and the records it sends.
// Runs the real script in a fresh context whose window is a stand-in.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import test from 'node:test';
import vm from 'node:vm';

const source = readFileSync(new URL('../../context/scripts/03-fetch-bridge.js', import.meta.url), 'utf8');

function page(answer) {
  const calls = [];
  const ownFetch = [];
  const window = {
    fetch: (...args) => {
      ownFetch.push(args);
      return Promise.resolve('own');
    },
    __ZX__: {
      core: {
        invoke: (cmd, args) => {
          calls.push({ cmd, args });
          if (cmd === 'plugin:cors-fetch|cors_request') return answer(args);
          return Promise.resolve(null);
        },
      },
    },
  };
  const context = vm.createContext({ window, Request, Response, Headers, DOMException, btoa, atob, ArrayBuffer, Uint8Array });
  vm.runInContext(source, context);
  return { window, calls, ownFetch };
}

// Values made in the page's context have its own prototypes; compare them as JSON.
const same = (a, b, m) => assert.deepEqual(JSON.parse(JSON.stringify(a)), b, m);

const ok = () =>
  Promise.resolve({ status: 200, statusText: 'OK', url: 'https://x.test/final', headers: [['content-type', 'text/plain']], body: btoa('hi') });

test('only absolute http and https addresses are bridged', async () => {
  const p = page(ok);
  for (const url of ['/assets/index.css', 'data:text/plain,x', 'blob:zxapp://localhost/1', 'http://ipc.localhost/x']) {
    assert.equal(await p.window.fetch(url), 'own', url);
  }
  assert.equal(p.calls.length, 0);
  await p.window.fetch('HTTPS://EXAMPLE.test/a');
  assert.equal(p.calls.length, 1);
  assert.equal(p.calls[0].args.request.url, 'https://example.test/a');
});

test('records: defaults, headers from the options only, body, extra options', async () => {
  const p = page(ok);
  await p.window.fetch('http://127.0.0.1:4688/ping');
  const first = p.calls[0].args.request;
  same(first.headers, []);
  assert.equal(first.data, null);
  assert.equal(first.method, 'GET');
  assert.ok(!('maxRedirections' in first) && !('connectTimeout' in first) && !('proxy' in first));
  assert.equal(first.requestId, 1);

  await p.window.fetch(new Request('http://127.0.0.1:4688/x', { headers: { 'X-A': '1' } }));
  same(p.calls[1].args.request.headers, []);

  await p.window.fetch('http://127.0.0.1:4688/y', {
    method: 'post',
    headers: new Headers({ 'Content-Type': 'application/json' }),
    body: '{"a":1}',
    maxRedirections: 2,
    connectTimeout: 500,
  });
  const third = p.calls[2].args.request;
  assert.equal(third.method, 'POST');
  same(third.headers, [['content-type', 'application/json']]);
  assert.equal(atob(third.data), '{"a":1}');
  assert.equal(third.maxRedirections, 2);
  assert.equal(third.connectTimeout, 500);
  assert.equal(third.requestId, 3);
});

test('answers become responses with the final address', async () => {
  const p = page(ok);
  const r = await p.window.fetch('https://x.test/start');
  assert.equal(r.status, 200);
  assert.equal(r.url, 'https://x.test/final');
  assert.equal(await r.text(), 'hi');
  const empty = page(() => Promise.resolve({ status: 204, statusText: 'No Content', url: 'https://x.test/', headers: [], body: '' }));
  const e = await empty.window.fetch('https://x.test/');
  assert.equal(e.status, 204);
  assert.equal(e.body, null);
});

test('refusals reject at once; an abort cancels and rejects with its reason', async () => {
  const refused = page(() => Promise.reject('Command plugin:cors-fetch|cors_request not allowed by ACL'));
  await assert.rejects(refused.window.fetch('http://127.0.0.1:4688/ping'), /not allowed by ACL/);

  let release;
  const late = page(() => new Promise((resolve) => { release = resolve; }));
  const controller = new AbortController();
  const pending = late.window.fetch('http://127.0.0.1:4688/slow', { signal: controller.signal });
  await new Promise((r) => setImmediate(r));
  controller.abort('gone');
  await assert.rejects(pending, (e) => e === 'gone');
  assert.ok(late.calls.some((c) => c.cmd === 'plugin:cors-fetch|cancel_cors_request' && c.args.requestId === 1));
  release({ status: 200, statusText: 'OK', url: 'x', headers: [], body: '' });
});
