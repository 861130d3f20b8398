// One port forward of the service against `kubectl port-forward`, to the same echo pod of the
// fake API server in one run: time from the start to the first echo, and MB/s of one TCP stream
// (64 MiB written and echoed back). Usage: node portforward.mjs <service binary>
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createFake } from '../../tests/fake-apiserver/src/index.js';

const binary = process.argv[2];
const home = mkdtempSync(join(tmpdir(), 'zx-bench-pf-'));
const TOTAL = 64 << 20;

const fake = await createFake({ controllerDelayMs: 5 });
fake.api.seed('apiVersion: v1\nkind: Pod\nmetadata: {name: echo-1, namespace: default}\nspec: {containers: [{name: c, image: echo}]}\n');
for (let i = 0; i < 200 && fake.store.get(fake.api.kindOf('pods'), 'default', 'echo-1')?.status?.phase !== 'Running'; i++) await new Promise((r) => setTimeout(r, 20));
const kubeconfig = join(home, 'kubeconfig');
writeFileSync(kubeconfig, `apiVersion: v1\nkind: Config\nclusters:\n- name: f\n  cluster: {server: '${fake.url}'}\nusers:\n- name: f\n  user: {}\ncontexts:\n- name: fake\n  context: {cluster: f, user: f}\ncurrent-context: fake\n`);

const child = spawn(binary, ['-port', '0', '-kubeconfig', kubeconfig], { env: { PATH: process.env.PATH, HOME: home }, stdio: ['ignore', 'ignore', 'pipe'] });
const port = await new Promise((resolve, reject) => {
  let buf = '';
  child.stderr.on('data', (d) => {
    buf += d;
    const m = /"address":"127\.0\.0\.1:(\d+)[^"]*".*"Server starting"/.exec(buf);
    if (m) resolve(Number(m[1]));
  });
  child.once('exit', () => reject(new Error(buf)));
});

const now = () => Number(process.hrtime.bigint()) / 1e6;

// Connects (retrying while refused) and waits for the first echo.
async function firstEcho(localPort, deadline = now() + 20000) {
  for (;;) {
    try {
      return await new Promise((resolve, reject) => {
        const s = net.connect(localPort, '127.0.0.1');
        s.once('error', reject);
        s.once('connect', () => s.write('ping'));
        s.once('data', () => {
          s.destroy();
          resolve();
        });
      });
    } catch (e) {
      if (now() > deadline) throw e;
      await new Promise((r) => setTimeout(r, 5));
    }
  }
}

// MB/s of one stream: TOTAL bytes written, all echoed back.
function throughput(localPort) {
  return new Promise((resolve, reject) => {
    const s = net.connect(localPort, '127.0.0.1');
    const chunk = Buffer.alloc(256 << 10, 7);
    let got = 0;
    let sent = 0;
    let t0 = 0;
    s.once('error', reject);
    s.on('data', (d) => {
      got += d.length;
      if (got >= TOTAL) {
        const ms = now() - t0;
        s.destroy();
        resolve(TOTAL / (1 << 20) / (ms / 1000));
      }
    });
    const pump = () => {
      while (sent < TOTAL) {
        sent += chunk.length;
        if (!s.write(chunk)) return s.once('drain', pump);
      }
    };
    s.once('connect', () => {
      t0 = now();
      pump();
    });
  });
}

// The service.
let t = now();
const started = await (await fetch(`http://127.0.0.1:${port}/api/v1/portforward/start`, {
  method: 'POST',
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ namespace: 'default', pod: 'echo-1', targetPort: '80', cluster: 'fake' }),
})).json();
await firstEcho(Number(started.port));
const serviceFirst = now() - t;
const serviceMBs = await throughput(Number(started.port));

// kubectl, on a free port it picks.
t = now();
const kubectl = spawn('kubectl', ['--kubeconfig', kubeconfig, `--cache-dir=${join(home, 'cache')}`, 'port-forward', 'pod/echo-1', ':80'], { stdio: ['ignore', 'pipe', 'pipe'] });
const kubectlPort = await new Promise((resolve, reject) => {
  let buf = '';
  kubectl.stdout.on('data', (d) => {
    buf += d;
    const m = /Forwarding from 127\.0\.0\.1:(\d+)/.exec(buf);
    if (m) resolve(Number(m[1]));
  });
  kubectl.once('exit', (code) => reject(new Error(`kubectl ended with ${code}`)));
});
await firstEcho(kubectlPort);
const kubectlFirst = now() - t;
const kubectlMBs = await throughput(kubectlPort);

console.log(`port forward to an echo pod, one TCP stream of ${TOTAL >> 20} MiB`);
console.log(`service          first echo ${serviceFirst.toFixed(1)} ms   ${serviceMBs.toFixed(1)} MB/s`);
console.log(`kubectl          first echo ${kubectlFirst.toFixed(1)} ms   ${kubectlMBs.toFixed(1)} MB/s`);
console.log(`service / kubectl throughput: ${(serviceMBs / kubectlMBs).toFixed(2)}x (target >= 1x)`);

kubectl.kill('SIGTERM');
child.kill('SIGTERM');
await fake.stop();
rmSync(home, { recursive: true, force: true });
process.exit(0);
