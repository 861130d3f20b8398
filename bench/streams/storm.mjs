// Memory after a watch storm: rounds of 500 WebSocket watches through the proxy route that carry
// events (each stream 40 events of about 4 KiB), then all close. The service's resident size is
// read before the first round and once each round's sockets have all closed (and a second has
// passed): a service that gives back what the storm took stays near where it started, round
// after round. Usage: node storm.mjs <service binary> [rounds, default 10]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../tests/fake-apiserver/package.json', import.meta.url));
const { WebSocketServer, WebSocket } = require('ws');

const STREAMS = 500;
const EVENTS = 40;
const rounds = Number(process.argv[3] ?? 10);
const binary = process.argv[2];
const home = mkdtempSync(join(tmpdir(), 'zx-bench-storm-'));

// The upstream: every upgraded socket is a watch, fed when the bench says.
const server = http.createServer((req, res) => res.end('{}'));
const wss = new WebSocketServer({ server });
const sockets = new Set();
wss.on('connection', (ws) => {
  sockets.add(ws);
  ws.on('close', () => sockets.delete(ws));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
writeFileSync(
  join(home, 'kubeconfig'),
  `apiVersion: v1\nkind: Config\nclusters:\n- name: b\n  cluster: {server: 'http://127.0.0.1:${server.address().port}'}\nusers:\n- name: b\n  user: {}\ncontexts:\n- name: bench\n  context: {cluster: b, user: b}\ncurrent-context: bench\n`,
);
const child = spawn(binary, ['-port', '0', '-kubeconfig', join(home, 'kubeconfig')], {
  env: { PATH: process.env.PATH, HOME: home },
  stdio: ['ignore', 'ignore', 'pipe'],
});
const port = await new Promise((resolve, reject) => {
  let buf = '';
  child.stderr.on('data', (d) => {
    buf += d;
    const m = /"address":"127\.0\.0\.1:(\d+)[^"]*".*"Server starting"/.exec(buf);
    if (m) resolve(Number(m[1]));
  });
  child.once('exit', () => reject(new Error(buf)));
});
const rssMiB = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]) / 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(test, what) {
  for (let i = 0; i < 3000; i++) {
    if (test()) return;
    await sleep(10);
  }
  throw new Error(`never: ${what}`);
}

const padding = 'x'.repeat(4000);
const event = (i, rv) => JSON.stringify({ type: 'MODIFIED', object: { kind: 'ConfigMap', metadata: { name: `cm-${i}`, resourceVersion: String(rv) }, data: { padding } } });

async function round() {
  let received = 0;
  const clients = await Promise.all(
    [...Array(STREAMS).keys()].map(
      (i) =>
        new Promise((resolve, reject) => {
          const ws = new WebSocket(`ws://127.0.0.1:${port}/api/v1/clusters/bench/api/v1/namespaces/n${i}/configmaps?watch=true`);
          ws.on('message', () => (received += 1));
          ws.once('open', () => resolve(ws));
          ws.once('error', reject);
        }),
    ),
  );
  await until(() => sockets.size >= STREAMS, `${STREAMS} upstream sockets`);
  for (let k = 0; k < EVENTS; k++) for (const ws of sockets) ws.send(event(k, k + 1));
  await until(() => received >= STREAMS * EVENTS, 'every event delivered');
  const open = rssMiB();
  for (const ws of clients) ws.close();
  await until(() => sockets.size === 0, 'every upstream socket closed');
  await sleep(1000);
  return { open, closed: rssMiB() };
}

await sleep(500);
const before = rssMiB();
console.log(`watch storm: ${rounds} rounds of ${STREAMS} proxied WebSocket watches, ${EVENTS} events of ~4 KiB each`);
console.log(`service RSS before: ${before.toFixed(1)} MiB`);
const after = [];
for (let r = 1; r <= rounds; r++) {
  const { open, closed } = await round();
  after.push(closed);
  console.log(`round ${r}: ${open.toFixed(1)} MiB with ${STREAMS} open, ${closed.toFixed(1)} MiB once all closed`);
}
console.log(`service RSS after the storm, none open: ${after.at(-1).toFixed(1)} MiB (before: ${before.toFixed(1)} MiB; most after any round: ${Math.max(...after).toFixed(1)} MiB)`);
child.kill('SIGTERM');
server.close();
for (const ws of sockets) ws.terminate();
rmSync(home, { recursive: true, force: true });
process.exit(0);
