#!/usr/bin/env node
// The demo world for people trying the product without a cluster: the fake API server seeded
// with world.yaml, logs that keep coming, a Helm release made by the real helm, the metrics
// server's registration, and the Prometheus double behind the cluster's Prometheus Service,
// answering from the world as it is. It writes a kubeconfig with the context
// "zephranox-demo" into the demo home and prints one JSON line once everything answers:
//   {"event":"ready","server":URL,"kubeconfig":PATH,"context":"zephranox-demo","prometheus":URL}
// It runs until SIGINT, SIGTERM or the end of its standard input.
//
//   node tests/demo/demo.mjs --home DIR [--helm PATH]
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createFake } from '../fake-apiserver/src/server.js';
import { kubeconfig } from '../fake-apiserver/src/kubeconfig.js';
import { startFakePrometheus } from '../fake-prometheus/fake-prometheus.mjs';
import { proxiedService } from '../../frontend/e2e/monitoring-fixtures.mjs';
import { worldAnswers } from './prometheus-answers.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '../..');
export const CONTEXT = 'zephranox-demo';

// A chart of the shop's cache, installed with helm so that the Helm screens have a release.
const CHART = {
  'Chart.yaml': 'apiVersion: v2\nname: storefront-cache\ndescription: The storefront\'s cache\nversion: 1.4.0\nappVersion: "7.2"\n',
  'values.yaml': 'replicas: 1\nmaxMemory: 256mb\n',
  'templates/configmap.yaml': 'apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {{ .Release.Name }}-config\ndata:\n  maxmemory: {{ .Values.maxMemory | quote }}\n',
  'templates/deployment.yaml': `apiVersion: apps/v1
kind: Deployment
metadata:
  name: {{ .Release.Name }}
  labels: {app: {{ .Release.Name }}}
spec:
  replicas: {{ .Values.replicas }}
  selector:
    matchLabels: {app: {{ .Release.Name }}}
  template:
    metadata:
      labels: {app: {{ .Release.Name }}}
    spec:
      containers:
      - name: cache
        image: registry.example/shop/cache:7.2
        ports: [{containerPort: 6379, name: cache}]
`,
};

// Lines that the demo's pods keep writing, picked in turn.
const LINES = [
  'INFO GET /healthz 200 1ms',
  'INFO GET /api/products 200 14ms',
  'INFO POST /cart 201 22ms',
  'WARN slow upstream cart-api 640ms',
  'INFO GET /api/products/42 200 9ms',
  'ERROR GET /checkout 502 upstream reset',
];
const LOG_NAMESPACES = ['shop', 'payments'];

function parse(argv) {
  const o = { helm: process.env.ZX_HELM || path.join(ROOT, 'tools/bin/helm') };
  for (let i = 0; i < argv.length; i++) {
    const val = () => {
      if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
      return argv[++i];
    };
    switch (argv[i]) {
      case '--home': o.home = path.resolve(val()); break;
      case '--helm': o.helm = val(); break;
      default: throw new Error(`unknown option ${argv[i]}`);
    }
  }
  if (!o.home) throw new Error('--home DIR is required');
  return o;
}

function run(file, args, env) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env, timeout: 60000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${path.basename(file)} ${args.join(' ')}: ${stderr || err.message}`));
      else resolve(stdout);
    });
  });
}

function writePrivate(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  const tmp = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(tmp, text, { mode: 0o600 });
  fs.renameSync(tmp, file);
}

async function main() {
  const o = parse(process.argv.slice(2));
  const log = fs.createWriteStream(path.join(o.home, 'demo-world.log'));
  const note = (line) => log.write(`${new Date().toISOString()} ${line}\n`);

  const prom = await startFakePrometheus();
  prom.setMetadata({ up: [{}], node_cpu_seconds_total: [{}], container_memory_usage_bytes: [{}] });
  prom.setTargets({ activeTargets: [{ health: 'up' }, { health: 'up' }, { health: 'up' }] });

  const world = fs.readFileSync(path.join(HERE, 'world.yaml'), 'utf8');
  const fake = await createFake({
    port: 0,
    controlPort: -1,
    seed: [world, proxiedService('monitoring', 'kube-prometheus-stack-prometheus', 9090, prom.url)].join('\n---\n'),
    log: note,
  });

  // Prometheus answers from the world as it is, and follows it.
  const answer = () => prom.setAnswers(worldAnswers(fake, LINES));
  answer();
  const promTimer = setInterval(answer, 5000);

  const kc = path.join(o.home, '.kube', 'config');
  writePrivate(kc, kubeconfig({ url: fake.url, context: CONTEXT, namespace: 'shop' }));

  // helm keeps its settings inside the demo home too.
  const env = {
    ...process.env,
    HOME: o.home,
    KUBECONFIG: kc,
    HELM_CACHE_HOME: path.join(o.home, '.cache/helm'),
    HELM_CONFIG_HOME: path.join(o.home, '.config/helm'),
    HELM_DATA_HOME: path.join(o.home, '.local/share/helm'),
  };
  const chart = path.join(o.home, 'charts', 'storefront-cache');
  for (const [name, text] of Object.entries(CHART)) {
    fs.mkdirSync(path.dirname(path.join(chart, name)), { recursive: true });
    fs.writeFileSync(path.join(chart, name), text);
  }
  await run(o.helm, ['upgrade', '--install', 'storefront-cache', chart, '--namespace', 'shop', '--kube-context', CONTEXT], env);

  // Each running pod of the demo's namespaces writes a line now and then.
  const pods = fake.api.kindOf('pods');
  let n = 0;
  const timer = setInterval(() => {
    for (const ns of LOG_NAMESPACES) {
      for (const pod of fake.store.list(pods, ns)) {
        if (pod.status?.phase !== 'Running') continue;
        fake.streams.appendLog({ namespace: ns, pod: pod.metadata.name, text: LINES[n++ % LINES.length] });
      }
    }
  }, 2000);

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    clearInterval(timer);
    clearInterval(promTimer);
    await Promise.allSettled([fake.stop(), prom.close?.()]);
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  process.stdin.on('data', () => {});
  process.stdin.on('end', stop);

  process.stdout.write(`${JSON.stringify({ event: 'ready', server: fake.url, kubeconfig: kc, context: CONTEXT, prometheus: prom.url })}\n`);
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  main().catch((e) => {
    process.stderr.write(`demo world: ${e.message}\n`);
    process.exit(1);
  });
}
