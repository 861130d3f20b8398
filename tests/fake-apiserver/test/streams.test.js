// Streaming subresources: exec over the channel protocols, kubelet-style port-forward,
// WebSocket watch (Origin rule, bearer sub-protocol), logs and the service proxy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import tls from 'node:tls';
import http from 'node:http';
import WebSocket from 'ws';
import zlib from 'node:zlib';
import { start, request, until, POD } from './helpers.js';
import { DICTIONARY, SpdyConnection } from '../src/spdy.js';

async function withFake(fn, mode = 'http', options = {}) {
  const ctx = await start(mode, options);
  try { await fn(ctx.fake, ctx); } finally { await ctx.stop(); }
}

async function runningPod(fake, name = 'web-1', extra = {}) {
  await request(fake, 'POST', '/api/v1/namespaces/default/pods', { body: POD(name, 'default', extra) });
  await until(() => fake.store.get(fake.api.kindOf('pods'), 'default', name)?.status?.phase === 'Running');
}

// Keeps messages that arrive before a test attaches its handler (they can come with the
// handshake): ws.take(fn) replays them to fn and passes on the later ones.
function buffer(ws) {
  const early = [];
  let sink = null;
  ws.on('message', (d, isBinary) => (sink ? sink(d, isBinary) : early.push([d, isBinary])));
  ws.take = (fn) => { sink = fn; for (const [d, b] of early.splice(0)) fn(d, b); };
}

// Sends an upgrade by hand (the ws client refuses some sub-protocol names); resolves the status.
function rawUpgrade(fake, path, protocol) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: fake.port, path, headers: { Connection: 'Upgrade', Upgrade: 'websocket',
      'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', 'Sec-WebSocket-Protocol': protocol } });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end();
  });
}

// Opens a WebSocket; resolves {ws, protocol} on open, or {status} when the upgrade is refused.
function open(fake, path, { protocols = [], headers = {} } = {}) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${fake.port}${path}`, protocols, { headers });
    buffer(ws);
    ws.on('open', () => resolve({ ws, protocol: ws.protocol }));
    ws.on('unexpected-response', (req, res) => { let b = ''; res.on('data', (c) => { b += c; }); res.on('end', () => resolve({ status: res.statusCode, body: b })); });
    ws.on('error', () => {});
  });
}

// Runs an exec session to its end; returns {stdout, stderr, status, closeCode}.
function session(ws, { base64 = false, send = [] } = {}) {
  return new Promise((resolve) => {
    const out = { stdout: '', stderr: '', status: null };
    ws.take((data, isBinary) => {
      let b = Buffer.from(data);
      if (base64 && !isBinary) { const s = b.toString(); b = Buffer.concat([Buffer.from([s.charCodeAt(0) - 48]), Buffer.from(s.slice(1), 'base64')]); }
      const text = b.subarray(1).toString();
      if (b[0] === 1) out.stdout += text;
      if (b[0] === 2) out.stderr += text;
      if (b[0] === 3) out.status = JSON.parse(text);
    });
    ws.on('close', (code) => resolve({ ...out, closeCode: code }));
    for (const m of send) ws.send(m);
  });
}

const execPath = (cmd, extra = '') => `/api/v1/namespaces/default/pods/web-1/exec?${cmd.map((c) => `command=${encodeURIComponent(c)}`).join('&')}&container=main&stdout=true&stderr=true${extra}`;

test('exec over v5, v4 and v4.base64: output, exit codes, stdin, resize', () => withFake(async (fake) => {
  await runningPod(fake);
  const cases = [
    { protocol: 'v5.channel.k8s.io', cmd: ['echo', 'hi'], stdout: 'hi\n', code: 0 },
    { protocol: 'v4.channel.k8s.io', cmd: ['sh', '-c', 'echo a && false || echo b; printf "%s-%s\\n" x y'], stdout: 'a\nb\nx-y\n', code: 0 },
    { protocol: 'v4.base64.channel.k8s.io', cmd: ['sh', '-c', 'echo oops >&2; exit 7'], stderr: 'oops\n', code: 7 },
    { protocol: 'v5.channel.k8s.io', cmd: ['no-such-binary'], code: 126 },
  ];
  for (const c of cases) {
    const { ws, protocol } = await open(fake, execPath(c.cmd), { protocols: [c.protocol] });
    assert.equal(protocol, c.protocol);
    const r = await session(ws, { base64: c.protocol.includes('base64') });
    if (c.stdout !== undefined) assert.equal(r.stdout, c.stdout, c.cmd.join(' '));
    if (c.stderr !== undefined) assert.equal(r.stderr, c.stderr);
    assert.equal(r.closeCode, 1000);
    if (c.code === 0) assert.deepEqual(r.status, { metadata: {}, status: 'Success' });
    else {
      assert.equal(r.status.reason, 'NonZeroExitCode');
      assert.deepEqual(r.status.details.causes, [{ reason: 'ExitCode', message: String(c.code) }]);
    }
  }
  // stdin until the v5 close of stream 0
  let { ws } = await open(fake, execPath(['cat'], '&stdin=true'), { protocols: ['v5.channel.k8s.io'] });
  let r = await session(ws, { send: [Buffer.from('\x00hello '), Buffer.from('\x00world'), Buffer.from([255, 0])] });
  assert.equal(r.stdout, 'hello world');
  // a tty session: resize, then commands on stdin, \r\n line ends
  ({ ws } = await open(fake, execPath(['sh'], '&stdin=true&tty=true'), { protocols: ['v5.channel.k8s.io'] }));
  r = await session(ws, { send: [Buffer.from('\x04{"Width":100,"Height":30}\n'), Buffer.from('\x00stty size\r'), Buffer.from('\x00exit 2\r')] });
  assert.match(r.stdout, /30 100\r\n/);
  assert.equal(r.status.details.causes[0].message, '2');
  // refusals: unknown protocol (the client then falls back), pod not found, no command
  assert.equal(await rawUpgrade(fake, execPath(['echo']), 'SPDY/3.1+portforward.k8s.io'), 400);
  assert.equal((await open(fake, execPath(['echo']).replace('web-1', 'nope'), { protocols: ['v5.channel.k8s.io'] })).status, 404);
  assert.equal((await open(fake, '/api/v1/namespaces/default/pods/web-1/exec?container=main', { protocols: ['v5.channel.k8s.io'] })).status, 400);
  fake.setSwitches({ exec: false });
  assert.equal((await open(fake, execPath(['echo']), { protocols: ['v5.channel.k8s.io'] })).status, 400);
  const rec = fake.requests.find((q) => q.path.endsWith('/exec'));
  assert.deepEqual(rec.offeredProtocols, ['v5.channel.k8s.io']);
}));

test('port-forward over v4.channel.k8s.io: port headers, echo, and a local target', async () => {
  const target = net.createServer((s) => s.on('data', (d) => s.write(`got:${d}`)));
  await new Promise((r) => target.listen(0, '127.0.0.1', r));
  try {
    await withFake(async (fake) => {
      await runningPod(fake, 'web-1', { annotations: { 'fake.zx/port-9090': `127.0.0.1:${target.address().port}` } });
      const { ws, protocol } = await open(fake, '/api/v1/namespaces/default/pods/web-1/portforward?port=8080&port=9090', { protocols: ['v4.channel.k8s.io'] });
      assert.equal(protocol, 'v4.channel.k8s.io');
      const got = [];
      ws.take((d) => got.push(Buffer.from(d)));
      await until(() => got.length >= 4);
      assert.deepEqual(got.slice(0, 4).map((b) => [...b]), [[0, 0x90, 0x1f], [1, 0x90, 0x1f], [2, 0x82, 0x23], [3, 0x82, 0x23]]);
      ws.send(Buffer.concat([Buffer.from([0]), Buffer.from('ping')]));
      ws.send(Buffer.concat([Buffer.from([2]), Buffer.from('pong')]));
      await until(() => got.length >= 6);
      const data = got.slice(4).map((b) => `${b[0]}:${b.subarray(1)}`).sort();
      assert.deepEqual(data, ['0:ping', '2:got:pong']);
      ws.close();
      assert.equal((await open(fake, '/api/v1/namespaces/default/pods/web-1/portforward', { protocols: ['v4.channel.k8s.io'] })).status, 400);
    });
  } finally {
    target.close();
  }
});

test('WebSocket watch: Origin required, bearer sub-protocol accepted and not chosen', () => withFake(async (fake) => {
  const path = '/api/v1/namespaces/default/configmaps?watch=true';
  const token = Buffer.from('sekret-token').toString('base64url');
  const bearer = `base64url.bearer.authorization.k8s.io.${token}`;
  const fakeWs = (p, protocols, headers) => new Promise((resolve) => {
    const ws = new WebSocket(`wss://127.0.0.1:${fake.port}${p}`, protocols, { headers, ca: fake.options.tls.ca });
    buffer(ws);
    ws.on('open', () => resolve({ ws, protocol: ws.protocol }));
    ws.on('unexpected-response', (req, res) => resolve({ status: res.statusCode }));
    ws.on('error', (e) => resolve({ error: e.message }));
  });
  assert.equal((await fakeWs(path, [bearer, 'v4.channel.k8s.io'], {})).status, 403); // no Origin
  assert.equal((await fakeWs(path, ['v4.channel.k8s.io'], { origin: 'http://localhost:4688' })).status, 401); // no token
  const { ws, protocol } = await fakeWs(path, [bearer, 'v4.channel.k8s.io'], { origin: 'http://localhost:4688' });
  assert.equal(protocol, 'v4.channel.k8s.io');
  const events = [];
  ws.take((d, isBinary) => { assert.equal(isBinary, false); events.push(JSON.parse(d.toString())); });
  await until(() => fake.watches.size === 1);
  fake.api.create(fake.api.kindOf('configmaps'), 'default', { metadata: { name: 'b' } });
  await until(() => events.some((e) => e.object.metadata.name === 'b'));
  assert.equal(events.at(-1).type, 'ADDED');
  const rec = fake.requests.filter((q) => q.path === '/api/v1/namespaces/default/configmaps' && q.status === 101).at(-1);
  assert.equal(rec.user, 'token-user');
  assert.ok(rec.offeredProtocols.includes('base64url.bearer.authorization.k8s.io.***'));
  const closed = new Promise((r) => ws.on('close', r));
  fake.closeWatches();
  assert.equal(await closed, 1000);
  // exec upgrades are accepted without an Origin
  await runningPod(fake);
  const ex = await fakeWs(execPath(['echo', 'x']), ['v5.channel.k8s.io', bearer], {});
  assert.equal(ex.protocol, 'v5.channel.k8s.io');
  ex.ws.close();
}, 'token'));

test('logs: container choice, tailLines, timestamps, follow ended by pod deletion', () => withFake(async (fake) => {
  await request(fake, 'POST', '/api/v1/namespaces/default/pods', { body: { metadata: { name: 'two' }, spec: { containers: [{ name: 'a', image: 'x' }, { name: 'b', image: 'y' }] } } });
  await until(() => fake.store.get(fake.api.kindOf('pods'), 'default', 'two')?.status?.phase === 'Running');
  fake.streams.appendLog({ pod: 'two', container: 'b', text: 'l1\nl2\nl3\n' });
  let r = await request(fake, 'GET', '/api/v1/namespaces/default/pods/two/log');
  assert.equal(r.status, 400);
  assert.match(r.json().message, /a container name must be specified for pod two, choose one of: \[a b\]/);
  r = await request(fake, 'GET', '/api/v1/namespaces/default/pods/two/log?container=b&tailLines=2');
  assert.equal(r.headers['content-type'], 'text/plain');
  assert.equal(r.body, 'l2\nl3\n');
  r = await request(fake, 'GET', '/api/v1/namespaces/default/pods/two/log?container=b&tailLines=1&timestamps=true');
  assert.match(r.body, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z l3\n$/);
  assert.equal((await request(fake, 'GET', '/api/v1/namespaces/default/pods/two/log?container=zz')).status, 400);
  const follow = request(fake, 'GET', '/api/v1/namespaces/default/pods/two/log?container=b&follow=true&tailLines=0');
  await until(() => fake.streams.entry('default', 'two', 'b').followers.size === 1);
  fake.streams.appendLog({ pod: 'two', container: 'b', text: 'live' });
  fake.api.remove(fake.api.kindOf('pods'), 'default', 'two', { gracePeriodSeconds: 0 });
  assert.equal((await follow).body, 'live\n');
}));

test('logs: sinceSeconds keeps the recent lines, previous reads the terminated instance', () => withFake(async (fake) => {
  await request(fake, 'POST', '/api/v1/namespaces/default/pods', { body: { metadata: { name: 'p' }, spec: { containers: [{ name: 'a', image: 'x' }] } } });
  await until(() => fake.store.get(fake.api.kindOf('pods'), 'default', 'p')?.status?.phase === 'Running');
  const ago = (s) => new Date(Date.now() - s * 1000).toISOString();
  await request(fake, 'POST', '/__fake/logs', { body: { pod: 'p', text: 'old\n', at: ago(7200) } });
  await request(fake, 'POST', '/__fake/logs', { body: { pod: 'p', text: 'recent\n', at: ago(120) } });
  fake.streams.appendLog({ pod: 'p', text: 'now' });
  const read = async (q) => (await request(fake, 'GET', `/api/v1/namespaces/default/pods/p/log?${q}`));
  for (const [q, body] of [['sinceSeconds=600', 'recent\nnow\n'], ['sinceSeconds=60', 'now\n'], ['sinceSeconds=86400&tailLines=2', 'recent\nnow\n'], ['', 'old\nrecent\nnow\n']]) {
    assert.equal((await read(q)).body, body, q);
  }
  assert.match((await read('sinceSeconds=600&timestamps=true')).body, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z recent\n/);
  assert.equal((await read('sinceSeconds=0')).status, 400);
  let r = await read('previous=true');
  assert.equal(r.status, 400);
  assert.equal(r.json().message, 'previous terminated container "a" in pod "p" not found');
  await request(fake, 'POST', '/__fake/logs', { body: { pod: 'p', text: 'crashed\n', previous: true } });
  assert.equal((await read('previous=true')).body, 'crashed\n');
  assert.equal((await read('')).body, 'old\nrecent\nnow\n');
}));

test('logs: sinceTime from its whole second, refused with sinceSeconds or when it does not parse', () => withFake(async (fake) => {
  await request(fake, 'POST', '/api/v1/namespaces/default/pods', { body: { metadata: { name: 'p' }, spec: { containers: [{ name: 'a', image: 'x' }] } } });
  await until(() => fake.store.get(fake.api.kindOf('pods'), 'default', 'p')?.status?.phase === 'Running');
  fake.streams.appendLog({ pod: 'p', text: 'before', at: '2026-01-02T03:04:04.999Z' });
  fake.streams.appendLog({ pod: 'p', text: 'within\nafter', at: '2026-01-02T03:04:05.700Z' });
  const read = (q) => request(fake, 'GET', `/api/v1/namespaces/default/pods/p/log?${q}`);
  for (const [since, body] of [
    ['2026-01-02T03:04:05Z', 'within\nafter\n'],
    ['2026-01-02T03:04:05.900000000Z', 'within\nafter\n'],
    ['2026-01-02T05:04:05%2B02:00', 'within\nafter\n'],
    ['2026-01-02T03:04:06Z', ''],
    ['2026-01-02T03:04:04Z', 'before\nwithin\nafter\n'],
  ]) assert.equal((await read(`sinceTime=${since}`)).body, body, since);
  const stamped = (await read('sinceTime=2026-01-02T03:04:05Z&timestamps=true&tailLines=1')).body;
  assert.equal(stamped, '2026-01-02T03:04:05.700000000Z after\n');
  let r = await read('sinceTime=2026-01-02T03:04:05Z&sinceSeconds=10');
  assert.equal(r.status, 422);
  assert.match(r.json().message, /at most one of `sinceTime` or `sinceSeconds` may be specified/);
  r = await read('sinceTime=soon');
  assert.equal(r.status, 400);
  assert.match(r.json().message, /^parsing time "soon"/);
}));

test('logs: the fast writer numbers its lines; closeFollows and restart end a follow, the log goes on', () => withFake(async (fake) => {
  await request(fake, 'POST', '/api/v1/namespaces/default/pods', { body: { metadata: { name: 'w' }, spec: { containers: [{ name: 'a', image: 'x' }] } } });
  await until(() => fake.store.get(fake.api.kindOf('pods'), 'default', 'w')?.status?.phase === 'Running');
  const path = '/api/v1/namespaces/default/pods/w/log';
  const followers = () => fake.streams.entry('default', 'w', 'a').followers.size;
  // The server's own limit: the stream ends, the container and its log go on.
  let follow = request(fake, 'GET', `${path}?follow=true`);
  await until(() => followers() === 1);
  await request(fake, 'POST', '/__fake/log-writer', { body: { pod: 'w', container: 'a', rate: 500, width: 40 } });
  await until(async () => (await request(fake, 'GET', path)).body.split('\n').length > 50);
  await request(fake, 'POST', '/__fake/logs', { body: { pod: 'w', closeFollows: true } });
  const cut = (await follow).body;
  assert.ok(cut.length > 0);
  const { written } = (await request(fake, 'POST', '/__fake/log-writer', { body: { pod: 'w', container: 'a', stop: true } })).json();
  const lines = (await request(fake, 'GET', path)).body.replace(/\n$/, '').split('\n');
  assert.equal(lines.length, written);
  lines.forEach((l, i) => assert.equal(l, `seq ${String(i).padStart(6, '0')} `.padEnd(40, '.')));
  assert.ok(cut.startsWith(lines[0]) && lines.join('\n').startsWith(cut.replace(/\n$/, '')));
  // A container restart: the log so far becomes the previous instance's.
  follow = request(fake, 'GET', `${path}?follow=true&tailLines=0`);
  await until(() => followers() === 1);
  await request(fake, 'POST', '/__fake/logs', { body: { pod: 'w', restart: true, text: 'fresh start\n' } });
  assert.equal((await follow).body, '');
  assert.equal((await request(fake, 'GET', path)).body, 'fresh start\n');
  assert.equal((await request(fake, 'GET', `${path}?previous=true&tailLines=1`)).body, `${lines.at(-1)}\n`);
}));

test('service proxy: echo, and forwarding to a local target', async () => {
  const backend = http.createServer((req, res) => { res.writeHead(200, { 'content-type': 'text/plain' }); res.end(`backend ${req.method} ${req.url}`); });
  await new Promise((r) => backend.listen(0, '127.0.0.1', r));
  try {
    await withFake(async (fake) => {
      await request(fake, 'POST', '/api/v1/namespaces/monitoring/services', { body: { metadata: { name: 'x' } } }).then((r) => assert.equal(r.status, 404));
      await request(fake, 'POST', '/api/v1/namespaces', { body: { metadata: { name: 'monitoring' } } });
      await request(fake, 'POST', '/api/v1/namespaces/monitoring/services', { body: { metadata: { name: 'echo' }, spec: { ports: [{ port: 80 }] } } });
      await request(fake, 'POST', '/api/v1/namespaces/monitoring/services', { body: { metadata: { name: 'prometheus', annotations: { 'fake.zx/proxy-target': `http://127.0.0.1:${backend.address().port}` } }, spec: { ports: [{ port: 9090 }] } } });
      let r = await request(fake, 'GET', '/api/v1/namespaces/monitoring/services/echo:80/proxy/api/v1/query?query=up');
      assert.deepEqual(r.json(), { service: 'echo', namespace: 'monitoring', port: '80', method: 'GET', path: '/api/v1/query', query: 'query=up', body: '' });
      r = await request(fake, 'GET', '/api/v1/namespaces/monitoring/services/http:prometheus:9090/proxy/api/v1/query?query=up');
      assert.equal(r.body, 'backend GET /api/v1/query?query=up');
      assert.equal((await request(fake, 'GET', '/api/v1/namespaces/monitoring/services/none:80/proxy/')).status, 404);
    });
  } finally {
    backend.close();
  }
});

test('SPDY header blocks: the dictionary, and stored blocks that inflate in one stream', () => {
  assert.equal(DICTIONARY.length, 1423);
  const sent = [];
  const socket = { on() {}, write: (b) => sent.push(b), destroy() {}, end() {} };
  const conn = new SpdyConnection(socket, { onStream() {} });
  const a = conn.encodeHeaders({ streamtype: 'data', port: '8080' });
  const b = conn.encodeHeaders({});
  assert.deepEqual([...a.subarray(0, 6)], [0x78, 0x20, 0xe3, 0xc6, 0xa7, 0xc2]);
  for (const block of [a, b]) assert.deepEqual([...block.subarray(-5)], [0, 0, 0, 0xff, 0xff]);
  const out = zlib.inflateSync(Buffer.concat([a, b]), { dictionary: DICTIONARY, finishFlush: zlib.constants.Z_SYNC_FLUSH });
  assert.equal(out.readUInt32BE(0), 2);
  assert.match(out.toString('latin1'), /streamtype\0\0\0\x04data/);
  // The reader keeps one inflate stream across blocks, as the peer's compressor does.
  const deflate = zlib.createDeflate({ dictionary: DICTIONARY });
  const blocks = [];
  const block = (h) => new Promise((resolve) => {
    const raw = Buffer.concat([Buffer.from([0, 0, 0, Object.keys(h).length]), ...Object.entries(h).flatMap(([k, v]) => [Buffer.from([0, 0, 0, k.length]), Buffer.from(k), Buffer.from([0, 0, 0, v.length]), Buffer.from(v)])]);
    const chunks = [];
    const onData = (c) => chunks.push(c);
    deflate.on('data', onData);
    deflate.write(raw);
    deflate.flush(zlib.constants.Z_SYNC_FLUSH, () => { deflate.off('data', onData); resolve(Buffer.concat(chunks)); });
  });
  return (async () => {
    blocks.push(await block({ streamtype: 'error', port: '80' }), await block({ streamtype: 'data', port: '80' }));
    assert.deepEqual(conn.decodeHeaders(blocks[0]), { streamtype: 'error', port: '80' });
    assert.deepEqual(conn.decodeHeaders(blocks[1]), { streamtype: 'data', port: '80' });
    deflate.close();
  })();
});

test('raw frames and chosen close codes reach the WebSocket watches of a path', () => withFake(async (fake) => {
  const path = '/api/v1/namespaces/default/configmaps?watch=true';
  const { ws } = await open(fake, path, { headers: { origin: 'http://localhost' } });
  const got = [];
  const closed = new Promise((r) => ws.on('close', (code, reason) => r([code, String(reason)])));
  ws.take((d, isBinary) => got.push([String(d), isBinary]));
  const ctl = (p, body) => fetch(`http://127.0.0.1:${fake.port}/__fake/${p}`, { method: 'POST', body: JSON.stringify(body) }).then((r) => r.json());
  assert.equal((await ctl('ws-frames', { path: '/api/v1/namespaces/default/pods', text: 'x' })).delivered, 0);
  const coll = '/api/v1/namespaces/default/configmaps';
  assert.equal((await ctl('ws-frames', { path: coll, text: 'not json' })).delivered, 1);
  await ctl('ws-frames', { path: coll, base64: Buffer.from('{"b":1}').toString('base64'), binary: true });
  await ctl('ws-frames', { path: coll, close: 4001, reason: 'bye' });
  assert.deepEqual(await closed, [4001, 'bye']);
  assert.deepEqual(got, [['not json', false], ['{"b":1}', true]]);
}));

test('refusing connections keeps upgraded streams open and drops idle keep-alive ones', () => withFake(async (fake) => {
  const agent = new http.Agent({ keepAlive: true });
  const idle = await new Promise((resolve) => {
    http.get({ host: '127.0.0.1', port: fake.port, path: '/version', agent }, (res) => { const sock = res.socket; res.resume(); res.on('end', () => resolve(sock)); });
  });
  const idleClosed = new Promise((r) => idle.once('close', r));
  const { ws } = await open(fake, '/api/v1/namespaces/default/configmaps?watch=true', { headers: { origin: 'http://localhost' } });
  const got = [];
  ws.take((d) => got.push(JSON.parse(String(d))));
  const ctl = (body) => fetch(`http://127.0.0.1:${fake.controlPort}/__fake/connections`, { method: 'POST', body: JSON.stringify(body) });
  await ctl({ refuse: true });
  await idleClosed;
  const refused = await new Promise((r) => { const s = net.connect(fake.port, '127.0.0.1'); s.on('error', (e) => r(e.code)); s.on('connect', () => { s.destroy(); r('connected'); }); });
  assert.equal(refused, 'ECONNREFUSED');
  // The open watch still gets events.
  fake.api.create(fake.api.kindOf('configmaps'), 'default', { metadata: { name: 'late' } });
  await until(() => got.some((e) => e.object?.metadata?.name === 'late'));
  await ctl({ refuse: false });
  assert.equal((await request(fake, 'GET', '/version')).status, 200);
  ws.close();
  agent.destroy();
}));

// A keep-alive connection left idle past the idle time-out is closed by the server with a FIN
// (the client reads its end), over HTTP and TLS; one busy with a watch or a log follow stays
// open however long it lasts; the state reports both; and kubectl, whose own pool meets the
// closes between its requests, still gets its answers.
for (const mode of ['http', 'mtls']) {
  test(`idle keep-alive connections are closed after the idle time-out (${mode})`, () => withFake(async (fake, ctx) => {
    await runningPod(fake, 'web-1', { metadata: { annotations: { 'fake.zx/log': 'first' } } });
    const connect = () => (mode === 'mtls'
      ? tls.connect({ host: '127.0.0.1', port: fake.port, ca: fake.options.tls.ca, servername: 'localhost' })
      : net.connect(fake.port, '127.0.0.1'));
    const ask = (sock, p) => new Promise((resolve) => {
      let got = '';
      sock.on('data', (c) => { got += c; if (got.includes('\r\n\r\n')) resolve(got); });
      sock.write(`GET ${p} HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n`);
    });
    const idle = connect();
    const ended = new Promise((r) => idle.once('end', () => r(Date.now())));
    const askedAt = Date.now();
    assert.match(await ask(idle, '/version'), /^HTTP\/1.1 200/);
    const busy = connect();
    busy.on('end', () => assert.fail('a connection with a stream in flight was closed'));
    assert.match(await ask(busy, '/api/v1/namespaces/default/pods/web-1/log?follow=true'), /^HTTP\/1.1 200/);
    const limit = new Promise((resolve, reject) => setTimeout(() => reject(new Error('the idle connection was never closed')), 5000).unref());
    assert.ok((await Promise.race([ended, limit])) - askedAt >= 150, 'closed before its idle time');
    const state = () => fetch(`http://127.0.0.1:${fake.controlPort}/__fake/state`).then((r) => r.json());
    await until(async () => (await state()).idleClosed === 1);
    assert.equal((await state()).idleConnections, 0);
    // Longer than the idle time-out, the follow stream still delivers.
    await new Promise((r) => setTimeout(r, 200));
    const more = new Promise((r) => busy.on('data', (c) => { if (String(c).includes('second')) r(); }));
    fake.streams.appendLog({ namespace: 'default', pod: 'web-1', text: 'second' });
    await more;
    busy.destroy();
    const run = await ctx.kubectl('get', 'pods', '-A', '-o', 'name');
    assert.equal(run.code, 0, run.stderr);
    assert.match(run.stdout, /pod\/web-1/);
  }, mode, { idleTimeoutMs: 150 }));
}
