// The multiplexer against the proxy route, in one run: a loopback event pusher (an API server
// stand-in that pushes watch events with a send time) feeds 200 watch streams, (1) over direct
// sockets, (2) over 200 WebSocket watches through the proxy route, (3) over one multiplexer
// socket. Figures: events/s delivered, the p50 and p99 latency added over the direct sockets,
// and the service's memory per multiplexed stream. Usage: node mux.mjs <service binary>
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../tests/fake-apiserver/package.json', import.meta.url));
const { WebSocketServer, WebSocket } = require('ws');

const STREAMS = 200;
const BURST = 200; // events per stream in the throughput phase
const RATE_MS = 50; // one event per stream every 50 ms in the latency phase
const LATENCY_EVENTS = 40;

const binary = process.argv[2];
const home = mkdtempSync(join(tmpdir(), 'zx-bench-mux-'));

// The pusher: every upgraded socket is a watch; the bench tells all sockets what to send.
const server = http.createServer((req, res) => res.end('{}'));
const wss = new WebSocketServer({ server });
const sockets = new Set();
wss.on('connection', (ws) => {
  sockets.add(ws);
  ws.on('close', () => sockets.delete(ws));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const upstream = `http://127.0.0.1:${server.address().port}`;
// Four contexts on the one pusher: a cluster carries at most 51 multiplexed streams.
const CLUSTERS = 4;
const clusterOf = (i) => `bench-${i % CLUSTERS}`;
const names = [...Array(CLUSTERS).keys()].map((i) => `bench-${i}`);
writeFileSync(
  join(home, 'kubeconfig'),
  `apiVersion: v1\nkind: Config\nclusters:\n- name: b\n  cluster: {server: '${upstream}'}\nusers:\n- name: b\n  user: {}\ncontexts:\n${names.map((n) => `- name: ${n}\n  context: {cluster: b, user: b}\n`).join('')}current-context: bench-0\n`,
);

const child = spawn(binary, ['-port', '0', '-kubeconfig', join(home, 'kubeconfig')], { env: { PATH: process.env.PATH, HOME: home }, stdio: ['ignore', 'ignore', 'pipe'] });
const port = await new Promise((resolve, reject) => {
  let buf = '';
  child.stderr.on('data', (d) => {
    buf += d;
    const m = /"address":"127\.0\.0\.1:(\d+)[^"]*".*"Server starting"/.exec(buf);
    if (m) resolve(Number(m[1]));
  });
  child.once('exit', () => reject(new Error(buf)));
});
const rssKiB = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]);

const event = (i, rv) => JSON.stringify({ type: 'MODIFIED', object: { kind: 'ConfigMap', metadata: { name: `cm-${i}`, resourceVersion: String(rv) }, data: { sent: String(Number(process.hrtime.bigint() / 1000n)) } } });
const nowUs = () => Number(process.hrtime.bigint() / 1000n);

// Waits until the pusher holds `n` sockets.
async function upstreams(n) {
  for (let i = 0; i < 2000 && sockets.size < n; i++) await new Promise((r) => setTimeout(r, 5));
  if (sockets.size < n) throw new Error(`only ${sockets.size} of ${n} upstream sockets`);
}

// One phase: `deliver(onEvent)` opens the client side; returns events/s and latencies (us).
async function phase(name, open) {
  const latencies = [];
  let received = 0;
  const onEvent = (text) => {
    const sent = Number(/sent\\?":\\?"(\d+)/.exec(text)?.[1]);
    if (sent) latencies.push(nowUs() - sent);
    received += 1;
  };
  const close = await open(onEvent);
  await upstreams(STREAMS);
  await new Promise((r) => setTimeout(r, 200));
  const opened = rssKiB();
  // Throughput: BURST events per stream as fast as the sockets take them.
  const all = [...sockets];
  const t0 = nowUs();
  for (let k = 0; k < BURST; k++) for (const ws of all) ws.send(event(k, k + 1));
  const want = STREAMS * BURST;
  while (received < want && nowUs() - t0 < 60e6) await new Promise((r) => setTimeout(r, 2));
  const seconds = (nowUs() - t0) / 1e6;
  const eps = received / seconds;
  // Latency: a steady trickle.
  latencies.length = 0;
  received = 0;
  for (let k = 0; k < LATENCY_EVENTS; k++) {
    for (const ws of all) ws.send(event(k, 100000 + k));
    await new Promise((r) => setTimeout(r, RATE_MS));
  }
  while (received < STREAMS * LATENCY_EVENTS && latencies.length < STREAMS * LATENCY_EVENTS) await new Promise((r) => setTimeout(r, 5));
  latencies.sort((a, b) => a - b);
  const pct = (p) => latencies[Math.min(latencies.length - 1, Math.floor((p / 100) * latencies.length))];
  const rss = rssKiB();
  await close();
  for (let i = 0; i < 400 && sockets.size; i++) await new Promise((r) => setTimeout(r, 5));
  return { name, eps, p50: pct(50), p99: pct(99), rss, opened };
}

const open = (url, headers = {}) =>
  new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { headers });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });

const direct = await phase('direct', async (onEvent) => {
  const list = [];
  for (let i = 0; i < STREAMS; i++) {
    const ws = await open(`${upstream.replace('http', 'ws')}/api/v1/namespaces/n${i}/configmaps?watch=true`);
    ws.on('message', (d) => onEvent(String(d)));
    list.push(ws);
  }
  return async () => list.forEach((ws) => ws.close());
});

const rssBefore = rssKiB();
const proxy = await phase('proxy route', async (onEvent) => {
  const list = [];
  for (let i = 0; i < STREAMS; i++) {
    const ws = await open(`ws://127.0.0.1:${port}/api/v1/clusters/${clusterOf(i)}/api/v1/namespaces/n${i}/configmaps?watch=true`);
    ws.on('message', (d) => onEvent(String(d)));
    list.push(ws);
  }
  return async () => list.forEach((ws) => ws.close());
});

const rssIdle = rssKiB();
const mux = await phase('multiplexer', async (onEvent) => {
  const ws = await open(`ws://127.0.0.1:${port}/wsMultiplexer`);
  ws.on('message', (d) => {
    const text = String(d);
    if (text.includes('"type":"DATA"')) onEvent(text);
  });
  for (let i = 0; i < STREAMS; i++) ws.send(JSON.stringify({ clusterId: clusterOf(i), path: `/api/v1/namespaces/n${i}/configmaps`, query: 'watch=true', userId: 'u', type: 'REQUEST' }));
  return async () => ws.close();
});

const fmt = (r) => `${r.name.padEnd(12)} ${Math.round(r.eps).toString().padStart(8)} events/s  p50 ${(r.p50 / 1000).toFixed(2)} ms  p99 ${(r.p99 / 1000).toFixed(2)} ms`;
console.log(`${STREAMS} watch streams of ${CLUSTERS} contexts, ${BURST} events each, then ${LATENCY_EVENTS} every ${RATE_MS} ms`);
for (const r of [direct, proxy, mux]) console.log(fmt(r));
const added = (r, p) => (r[p] - direct[p]) / 1000;
console.log(`added over direct: proxy p50 ${added(proxy, 'p50').toFixed(2)} ms, p99 ${added(proxy, 'p99').toFixed(2)} ms; multiplexer p50 ${added(mux, 'p50').toFixed(2)} ms, p99 ${added(mux, 'p99').toFixed(2)} ms`);
console.log(`multiplexer / proxy events/s: ${(mux.eps / proxy.eps).toFixed(2)}x (target >= 0.5x); added p99 ratio: ${(added(mux, 'p99') / Math.max(0.001, added(proxy, 'p99'))).toFixed(2)}x (target <= 2x)`);
const per = (r, base) => (((r.opened - base) / STREAMS).toFixed(1));
console.log(`service memory per open stream: proxy ${per(proxy, rssBefore)} KiB, multiplexer ${per(mux, rssIdle)} KiB (target < 64 KiB); after the bursts: proxy ${((proxy.rss - rssBefore) / STREAMS).toFixed(1)} KiB, multiplexer ${((mux.rss - rssIdle) / STREAMS).toFixed(1)} KiB`);

child.kill('SIGTERM');
wss.close();
server.close();
rmSync(home, { recursive: true, force: true });
process.exit(0);
