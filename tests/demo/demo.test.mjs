// `make demo` as a user starts it, without a display: the world comes up, the service answers
// for it on its fixed port with metrics, Prometheus figures and an assistant that talk about the
// world, the user's own files are left alone, the demo's home is kept, and Ctrl+C stops everything.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const BUILD = process.env.ZX_BUILD_DIR || path.join(ROOT, 'build');
const API = 'http://127.0.0.1:4688/api/v1';
const CTX = 'zephranox-demo';

async function until(what, fn, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

async function json(url, init) {
  const r = await fetch(url, init);
  if (!r.ok) throw new Error(`${url}: ${r.status} ${await r.text()}`);
  return r.json();
}

const listening = (port) => fetch(`http://127.0.0.1:${port}/`).then(() => true, () => false);

test('make demo starts a world that answers through the service, and stops on Ctrl+C', async () => {
  // The user's own home, with a kubeconfig of their own that the demo must not touch.
  const userHome = fs.mkdtempSync(path.join(os.tmpdir(), 'zx-demo-user-'));
  const userConfig = path.join(userHome, '.kube', 'config');
  fs.mkdirSync(path.dirname(userConfig), { recursive: true });
  fs.writeFileSync(userConfig, 'apiVersion: v1\nkind: Config\ncurrent-context: mine\n');
  const before = fs.readFileSync(userConfig);

  // What the app kept in the demo's home last time stays there.
  const kept = path.join(BUILD, 'demo', 'home', '.zephranox', 'kept-from-last-run');
  fs.mkdirSync(path.dirname(kept), { recursive: true });
  fs.writeFileSync(kept, 'x');

  const env = { ...process.env, HOME: userHome, KUBECONFIG: userConfig };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const demo = spawn('bash', [path.join(ROOT, 'scripts/demo.sh'), BUILD], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  demo.stdout.on('data', (d) => { out += d; });
  demo.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => demo.on('exit', (code, signal) => resolve({ code, signal })));
  try {
    await until('the service line', () => out.includes('the service listens on http://127.0.0.1:4688'), 120000);

    const contexts = await json(`${API}/contexts`);
    assert.ok(contexts.some((c) => c.name === CTX), JSON.stringify(contexts));

    const pods = await until('running pods in the shop', async () => {
      const list = await json(`${API}/clusters/${CTX}/api/v1/namespaces/shop/pods`);
      const running = list.items.filter((p) => p.status?.phase === 'Running');
      return running.length > 0 && running;
    });

    // The seeded log, and then lines that keep coming.
    const pod = pods[0].metadata.name;
    const logUrl = `${API}/clusters/${CTX}/api/v1/namespaces/shop/pods/${pod}/log`;
    const first = await (await fetch(logUrl)).text();
    await until('a new log line', async () => (await (await fetch(logUrl)).text()).length > first.length);

    const releases = await json(`${API}/cluster/${CTX}/helm/releases?allNamespaces=true`);
    assert.ok(releases.releases.some((r) => r.name === 'storefront-cache'), JSON.stringify(releases));

    // The metrics API is served as a real cluster serves it: registered, Available, by the
    // metrics server's deployment.
    const registration = await until('the metrics registration Available', async () => {
      const a = await json(`${API}/clusters/${CTX}/apis/apiregistration.k8s.io/v1/apiservices/v1beta1.metrics.k8s.io`);
      return (a.status?.conditions ?? []).some((c) => c.type === 'Available' && c.status === 'True') && a;
    });
    assert.deepEqual(registration.spec.service, { name: 'metrics-server', namespace: 'kube-system', port: 443 });
    await json(`${API}/clusters/${CTX}/apis/apps/v1/namespaces/kube-system/deployments/metrics-server`);
    const usage = await json(`${API}/clusters/${CTX}/apis/metrics.k8s.io/v1beta1/namespaces/shop/pods`);
    assert.ok(usage.items.length > 0, JSON.stringify(usage));

    // Prometheus answers from the world: its running pods, as the cluster lists them.
    const all = await json(`${API}/clusters/${CTX}/api/v1/pods`);
    const runningNow = all.items.filter((p) => p.status?.phase === 'Running').length;
    const query = encodeURIComponent('sum(count(kube_pod_status_phase{phase="Running"}) by (namespace))');
    const promUrl = `${API}/clusters/${CTX}/api/v1/namespaces/monitoring/services/kube-prometheus-stack-prometheus:9090/proxy/api/v1/query?query=${query}`;
    await until('Prometheus counting the running pods', async () => {
      const prom = await json(promUrl);
      return prom.status === 'success' && prom.data.result[0].value[1] === String(runningNow);
    });

    // The assistant talks about the demo world: an answer, a tool call behind its approval
    // card, the pods as the cluster has them, and a plan.
    const chat = await fetch('http://127.0.0.1:4689/orchestrator/api/chat', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ message: 'How is the shop doing?' }),
    });
    assert.equal(chat.status, 200);
    const reader = chat.body.getReader();
    let events = [];
    let text = '';
    const readUntil = async (type) => {
      while (!events.some((e) => e.type === type)) {
        const { value, done } = await reader.read();
        if (done) throw new Error(`the chat ended before "${type}": ${JSON.stringify(events)}`);
        text += Buffer.from(value).toString();
        events = text.split('\n').filter((l) => l.startsWith('data: {')).map((l) => JSON.parse(l.slice(6)));
      }
      return events.find((e) => e.type === type);
    };
    const ask = await readUntil('tool_approval_request');
    assert.deepEqual(ask.arguments, { command: 'kubectl get pods -n shop' });
    const approved = await fetch('http://127.0.0.1:4689/orchestrator/api/chat/tool-approval', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ call_id: ask.call_id, decision: 'approve' }),
    });
    assert.equal(approved.status, 200);
    const result = await readUntil('tool_call_end');
    assert.ok(JSON.parse(result.result).output.includes(pods[0].metadata.name.split('-')[0]), result.result);
    const plan = await readUntil('plan_created');
    assert.equal(plan.todos.length, 3);
    await readUntil('done');
    assert.ok(!text.includes('You said'), text);
    assert.match(events.filter((e) => e.type === 'text').map((e) => e.content).join(''), /zephranox-demo/);
  } finally {
    demo.kill('SIGINT');
  }
  const end = await exited;
  assert.ok(end.code !== null || end.signal !== null);
  await until('the ports to close', async () => !(await listening(4688)) && !(await listening(4689)), 20000);

  assert.deepEqual(fs.readFileSync(userConfig), before, 'the user kubeconfig is unchanged');
  assert.ok(!fs.existsSync(path.join(userHome, '.zephranox')), 'nothing written to the user settings folder');
  assert.ok(fs.existsSync(path.join(BUILD, 'demo', 'home', '.zephranox')), 'the service kept its settings in the demo home');
  assert.ok(fs.existsSync(kept), 'the demo home is kept between runs');
  fs.rmSync(userHome, { recursive: true, force: true });
});
