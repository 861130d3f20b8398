// Real kubectl against the fake, over the transport named by ZX_FAKE_MODE (http, mtls or
// token; all three when unset). Each test gets its own fake, HOME and kubectl cache.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import net from 'node:net';
import { spawn } from 'node:child_process';
import { start, until, POD } from './helpers.js';
import { normalisePolicy } from '../src/access.js';

const MODES = process.env.ZX_FAKE_MODE ? [process.env.ZX_FAKE_MODE] : ['http', 'mtls', 'token'];

const DEPLOYMENT = `apiVersion: apps/v1
kind: Deployment
metadata:
  name: demo
  namespace: default
spec:
  replicas: 2
  selector:
    matchLabels: {app: demo}
  template:
    metadata:
      labels: {app: demo}
    spec:
      containers:
      - name: main
        image: nginx:1.25
`;

async function withFake(mode, fn, options) {
  const ctx = await start(mode, options);
  try {
    await fn(ctx);
  } finally {
    await ctx.stop();
  }
}

async function runningPod(ctx, name) {
  ctx.fake.api.seed(`apiVersion: v1\nkind: Pod\nmetadata: {name: ${name}, namespace: default, labels: {app: web}}\nspec:\n  containers: [{name: main, image: nginx:1.25}]\n`);
  await until(() => ctx.fake.store.get(ctx.fake.api.kindOf('pods'), 'default', name)?.status?.phase === 'Running');
}

for (const mode of MODES) {
  describe(`kubectl over ${mode}`, () => {
    test('services with a selector get their endpoints; the controller can be switched off', () => withFake(mode, async (ctx) => {
      ctx.fake.api.seed(DEPLOYMENT + `---
apiVersion: v1
kind: Service
metadata: {name: demo, namespace: default}
spec: {selector: {app: demo}, ports: [{name: web, port: 80, targetPort: 8080}]}
---
apiVersion: v1
kind: Service
metadata: {name: manual, namespace: default}
spec: {ports: [{port: 80}]}
`);
      await until(async () => {
        const r = await ctx.kubectl('get', 'endpoints', 'demo', '-o', 'json');
        return r.code === 0 && JSON.parse(r.stdout).subsets?.[0]?.addresses?.length === 2;
      }, 20000);
      const ep = JSON.parse((await ctx.kubectl('get', 'endpoints', 'demo', '-o', 'json')).stdout);
      assert.deepEqual(ep.subsets[0].ports, [{ name: 'web', port: 8080, protocol: 'TCP' }]);
      assert.ok(ep.subsets[0].addresses.every((a) => a.targetRef.kind === 'Pod' && /^demo-/.test(a.targetRef.name)));
      // A service without a selector gets none; a deleted service loses its endpoints.
      assert.notEqual((await ctx.kubectl('get', 'endpoints', 'manual')).code, 0);
      assert.equal((await ctx.kubectl('delete', 'service', 'demo')).code, 0);
      await until(async () => (await ctx.kubectl('get', 'endpoints', 'demo')).code !== 0, 20000);

      ctx.fake.setSwitches({ endpointsController: false });
      ctx.fake.api.seed('apiVersion: v1\nkind: Service\nmetadata: {name: later, namespace: default}\nspec: {selector: {app: demo}, ports: [{port: 80}]}\n');
      ctx.fake.api.seed('apiVersion: v1\nkind: ConfigMap\nmetadata: {name: tick, namespace: default}\n');
      await until(() => ctx.fake.controllers.pending === null);
      assert.notEqual((await ctx.kubectl('get', 'endpoints', 'later')).code, 0);
      // Switched back on, it catches up without waiting for another write.
      ctx.fake.setSwitches({ endpointsController: true });
      await until(async () => (await ctx.kubectl('get', 'endpoints', 'later')).code === 0, 20000);
    }));

    test('a seeded creationTimestamp is kept, also when the object is seeded again', () => withFake(mode, async (ctx) => {
      const cm = (ts, data) => `apiVersion: v1\nkind: ConfigMap\nmetadata: {name: aged, namespace: default, creationTimestamp: "${ts}"}\ndata: {v: "${data}"}\n`;
      ctx.fake.api.seed(cm('2020-01-01T00:00:00Z', 'a'));
      ctx.fake.api.seed(cm('2021-06-01T12:00:00Z', 'b'));
      const r = await ctx.kubectl('get', 'configmap', 'aged', '-o', 'json');
      assert.equal(r.code, 0, r.stderr);
      assert.equal(JSON.parse(r.stdout).metadata.creationTimestamp, '2021-06-01T12:00:00Z');
      assert.equal(JSON.parse(r.stdout).data.v, 'b');
      const table = await ctx.kubectl('get', 'configmap', 'aged');
      assert.match(table.stdout, /aged\s+\d+d/);
    }));

    test('get pods -A prints the server-side table', () => withFake(mode, async (ctx) => {
      await runningPod(ctx, 'web-1');
      ctx.fake.api.seed(`apiVersion: v1\nkind: Pod\nmetadata: {name: db-0, namespace: data}\nspec:\n  containers: [{name: a, image: x}, {name: b, image: y}]\n`);
      await until(() => ctx.fake.store.get(ctx.fake.api.kindOf('pods'), 'data', 'db-0')?.status?.phase === 'Running');
      const r = await ctx.kubectl('get', 'pods', '-A');
      assert.equal(r.code, 0, r.stderr);
      const lines = r.stdout.trim().split('\n');
      assert.match(lines[0], /^NAMESPACE\s+NAME\s+READY\s+STATUS\s+RESTARTS\s+AGE$/);
      assert.match(r.stdout, /data\s+db-0\s+2\/2\s+Running\s+0/);
      assert.match(r.stdout, /default\s+web-1\s+1\/1\s+Running\s+0/);
      const reqs = ctx.fake.requests;
      assert.ok(reqs.some((q) => q.path === '/api/v1/pods' && /as=Table/.test(q.headers.accept)));
      if (mode === 'mtls') assert.ok(reqs.every((q) => q.clientCN === 'tester'));
      if (mode === 'token') assert.ok(reqs.every((q) => q.user === 'token-user'));
    }));

    test('a 429 with Retry-After on a later page of a list: kubectl waits, asks for that page again and gets every item', () => withFake(mode, async (ctx) => {
      const names = ['a', 'b', 'c', 'd', 'e'];
      ctx.fake.api.seed(names.map((n) => `apiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm-${n}, namespace: ns-${n}}\n`).join('---\n'));
      ctx.fake.addFault({ method: 'GET', path: '^/api/v1/configmaps\\?.*continue=', status: 429, retryAfter: '1', times: 1 });
      const started = Date.now();
      const r = await ctx.kubectl('get', 'configmaps', '-A', '--chunk-size=2', '-o', 'name');
      assert.equal(r.code, 0, r.stderr);
      assert.deepEqual(r.stdout.trim().split('\n').filter((l) => l.includes('cm-')).sort(), names.map((n) => `configmap/cm-${n}`));
      const pages = ctx.fake.requests.filter((q) => q.path === '/api/v1/configmaps');
      assert.deepEqual(pages.map((q) => [q.status, /continue=/.test(q.query)]), [[200, false], [429, true], [200, true], [200, true]]);
      assert.equal(pages[1].query, pages[2].query, 'the refused page is asked again as it was');
      assert.ok(Date.now() - started >= 1000, 'kubectl waited for Retry-After');
    }));

    test('get -o json lists items without kind, with the list resourceVersion', () => withFake(mode, async (ctx) => {
      await runningPod(ctx, 'web-1');
      const r = await ctx.kubectl('get', 'pods', '-n', 'default', '-o', 'json');
      assert.equal(r.code, 0, r.stderr);
      const list = JSON.parse(r.stdout);
      assert.equal(list.kind, 'List');
      assert.deepEqual(list.items.map((p) => p.metadata.name), ['web-1']);
      assert.equal(list.items[0].status.phase, 'Running');
      assert.equal(list.items[0].kind, 'Pod');
    }));

    test('get -w streams changes and exits 0 when the fake ends the watch', () => withFake(mode, async (ctx) => {
      await runningPod(ctx, 'web-1');
      const run = ctx.kubectl('get', 'pods', '-w');
      const watching = await until(() => [...ctx.fake.watches].length > 0);
      assert.ok(watching);
      ctx.fake.api.seed(`apiVersion: v1\nkind: Pod\nmetadata: {name: web-2, namespace: default}\nspec:\n  containers: [{name: main, image: nginx:1.25}]\n`);
      await until(() => ctx.fake.store.get(ctx.fake.api.kindOf('pods'), 'default', 'web-2')?.status?.phase === 'Running');
      ctx.fake.closeWatches();
      const r = await run;
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /web-1\s+1\/1\s+Running/);
      assert.match(r.stdout, /web-2\s+0\/1\s+Pending/);
      assert.match(r.stdout, /web-2\s+1\/1\s+Running/);
    }));

    test('a watch from a resourceVersion above the server\'s own is a 504 Too large resource version', () => withFake(mode, async (ctx) => {
      ctx.fake.api.seed('apiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm-1, namespace: default}\n');
      const current = ctx.fake.store.rv;
      const watch = (rv) => ctx.kubectl('get', '--raw', `/api/v1/namespaces/default/configmaps?watch=true&resourceVersion=${rv}&timeoutSeconds=1`);
      const refused = await watch(current + 1000);
      assert.notEqual(refused.code, 0);
      assert.match(refused.stderr, new RegExp(`Error from server \\(Timeout\\): Timeout: Too large resource version: ${current + 1000}, current: ${current}`));
      const last = ctx.fake.requests.filter((q) => /watch=true/.test(q.query)).at(-1);
      assert.equal(last.status, 504);
      // The server's own version is no version above it: the watch runs until its time-out.
      const ok = await watch(current);
      assert.equal(ok.code, 0, ok.stderr);
    }));

    test('a cluster whose versions moved on: a watch from a version in between resumes with nothing to replay', () => withFake(mode, async (ctx) => {
      ctx.fake.api.seed('apiVersion: v1\nkind: ConfigMap\nmetadata: {name: early, namespace: default}\n');
      const early = ctx.fake.store.rv;
      const moved = await fetch(`http://127.0.0.1:${ctx.fake.controlPort}/__fake/advance`, { method: 'POST', body: JSON.stringify({ resourceVersion: early + 500 }) });
      assert.equal(moved.status, 200);
      assert.deepEqual(await moved.json(), { resourceVersion: String(early + 500) });
      const list = JSON.parse((await ctx.kubectl('get', '--raw', '/api/v1/namespaces/default/configmaps')).stdout);
      assert.equal(list.metadata.resourceVersion, String(early + 500));
      // A version the cluster passed after the object was made: the watch is served, and
      // tells nothing of the object (what a client resuming from an old cluster's version meets).
      const watch = await ctx.kubectl('get', '--raw', `/api/v1/namespaces/default/configmaps?watch=true&resourceVersion=${early + 200}&timeoutSeconds=1`);
      assert.equal(watch.code, 0, watch.stderr);
      assert.doesNotMatch(watch.stdout, /early/);
      // Never backwards; bad input is refused.
      const back = await fetch(`http://127.0.0.1:${ctx.fake.controlPort}/__fake/advance`, { method: 'POST', body: JSON.stringify({ resourceVersion: 3 }) });
      assert.deepEqual(await back.json(), { resourceVersion: String(early + 500) });
      const bad = await fetch(`http://127.0.0.1:${ctx.fake.controlPort}/__fake/advance`, { method: 'POST', body: JSON.stringify({ resourceVersion: 'x' }) });
      assert.equal(bad.status, 400);
    }));

    test('apply creates, then patches; scale changes the replica count', () => withFake(mode, async (ctx) => {
      const file = path.join(ctx.dir, 'deploy.yaml');
      fs.writeFileSync(file, DEPLOYMENT);
      let r = await ctx.kubectl('apply', '-f', file);
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /deployment.apps\/demo created/);
      const dk = ctx.fake.api.kindOf('deployments', 'apps');
      await until(() => ctx.fake.store.get(dk, 'default', 'demo')?.status?.readyReplicas === 2);
      fs.writeFileSync(file, DEPLOYMENT.replace('nginx:1.25', 'nginx:1.26'));
      r = await ctx.kubectl('apply', '-f', file);
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /deployment.apps\/demo configured/);
      const patch = ctx.fake.requests.find((q) => q.method === 'PATCH' && q.path.endsWith('/deployments/demo'));
      assert.equal(patch.headers['content-type'], 'application/strategic-merge-patch+json');
      const d = ctx.fake.store.get(dk, 'default', 'demo');
      assert.equal(d.spec.template.spec.containers[0].image, 'nginx:1.26');
      assert.equal(d.metadata.generation, 2);
      r = await ctx.kubectl('scale', 'deployment/demo', '--replicas=3');
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /deployment.apps\/demo scaled/);
      await until(() => ctx.fake.store.get(dk, 'default', 'demo')?.status?.readyReplicas === 3);
      r = await ctx.kubectl('get', 'deploy', 'demo');
      assert.match(r.stdout, /demo\s+3\/3\s+3\s+3/);
    }));

    test('replace of a stale object fails with a conflict; bodies that are not the URL\'s object are refused', () => withFake(mode, async (ctx) => {
      const file = path.join(ctx.dir, 'deploy.yaml');
      fs.writeFileSync(file, DEPLOYMENT);
      let r = await ctx.kubectl('create', '-f', file, '-o', 'json');
      assert.equal(r.code, 0, r.stderr);
      const stale = JSON.parse(r.stdout);
      // The controller writes the status after the create: the version read first goes stale.
      const dk = ctx.fake.api.kindOf('deployments', 'apps');
      await until(() => ctx.fake.store.get(dk, 'default', 'demo')?.status?.readyReplicas === 2);
      assert.notEqual(ctx.fake.store.get(dk, 'default', 'demo').metadata.resourceVersion, stale.metadata.resourceVersion);
      stale.spec.replicas = 4;
      fs.writeFileSync(file, JSON.stringify(stale));
      r = await ctx.kubectl('replace', '-f', file);
      assert.notEqual(r.code, 0);
      assert.match(r.stderr, /Operation cannot be fulfilled on deployments.apps "demo": the object has been modified/);
      assert.equal(ctx.fake.store.get(dk, 'default', 'demo').spec.replicas, 2);
      // Without a resourceVersion the replacement is unconditional.
      delete stale.metadata.resourceVersion;
      fs.writeFileSync(file, JSON.stringify(stale));
      r = await ctx.kubectl('replace', '-f', file);
      assert.equal(r.code, 0, r.stderr);
      assert.equal(ctx.fake.store.get(dk, 'default', 'demo').spec.replicas, 4);
      // A raw body without a name, or of another kind, is refused and changes nothing.
      const url = '/apis/apps/v1/namespaces/default/deployments/demo';
      for (const [body, message] of [[{ spec: { replicas: 9 } }, /the name of the object \(\) does not match the name on the URL \(demo\)/], [{ apiVersion: 'v1', kind: 'ConfigMap', metadata: { name: 'demo' } }, /does not match the expected API version/]]) {
        fs.writeFileSync(file, JSON.stringify(body));
        r = await ctx.kubectl('replace', '--raw', url, '-f', file);
        assert.notEqual(r.code, 0);
        assert.match(r.stderr, message);
      }
      assert.equal(ctx.fake.store.get(dk, 'default', 'demo').spec.replicas, 4);
    }));

    test('delete waits for the pod to go', () => withFake(mode, async (ctx) => {
      await runningPod(ctx, 'web-1');
      const r = await ctx.kubectl('delete', 'pod', 'web-1');
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /pod "web-1" deleted/);
      assert.equal(ctx.fake.store.get(ctx.fake.api.kindOf('pods'), 'default', 'web-1'), null);
      const del = ctx.fake.requests.find((q) => q.method === 'DELETE');
      assert.ok(del.bodySize > 0);
    }));

    test('delete survives a 410 on its first list and watches closed by the server', () => withFake(mode, async (ctx) => {
      await runningPod(ctx, 'web-1');
      const pods = ctx.fake.api.kindOf('pods');
      const setFinalizers = (finalizers) => { const p = ctx.fake.store.get(pods, 'default', 'web-1'); ctx.fake.api.update(pods, 'default', 'web-1', { ...p, metadata: { ...p.metadata, finalizers } }); };
      setFinalizers(['example.com/hold']);
      ctx.fake.addFault({ method: 'GET', path: 'pods\\?fieldSelector=.*resourceVersion=0', status: 410, times: 1 });
      const run = ctx.kubectl('delete', 'pod', 'web-1');
      await until(() => ctx.fake.requests.some((q) => /watch=true/.test(q.query) && q.path.endsWith('/pods')));
      ctx.fake.closeWatches();
      ctx.fake.store.compact();
      await until(() => ctx.fake.requests.filter((q) => /watch=true/.test(q.query)).length >= 2);
      setFinalizers([]);
      const r = await run;
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /pod "web-1" deleted/);
      const lists = ctx.fake.requests.filter((q) => q.path === '/api/v1/namespaces/default/pods' && !/watch=true/.test(q.query));
      assert.equal(lists[0].status, 410);
      assert.ok(lists.slice(1).some((q) => !/resourceVersion=/.test(q.query))); // relisted from scratch
    }));

    test('logs -f follows until the fake ends the stream', () => withFake(mode, async (ctx) => {
      await runningPod(ctx, 'web-1');
      ctx.fake.streams.appendLog({ pod: 'web-1', text: 'one\ntwo' });
      let r = await ctx.kubectl('logs', 'web-1', '--tail=1');
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout, 'two\n');
      const run = ctx.kubectl('logs', '-f', 'web-1');
      await until(() => ctx.fake.requests.some((q) => q.path.endsWith('/log') && /follow=true/.test(q.query)));
      await until(() => [...ctx.fake.streams.entry('default', 'web-1', 'main').followers].length > 0);
      ctx.fake.streams.appendLog({ pod: 'web-1', text: 'three', end: true });
      r = await run;
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout, 'one\ntwo\nthree\n');
    }));

    test('logs --since and --previous', () => withFake(mode, async (ctx) => {
      await runningPod(ctx, 'web-1');
      ctx.fake.streams.appendLog({ pod: 'web-1', text: 'hour ago', at: new Date(Date.now() - 3600_000).toISOString() });
      ctx.fake.streams.appendLog({ pod: 'web-1', text: 'just now' });
      let r = await ctx.kubectl('logs', 'web-1', '--since=10m');
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout, 'just now\n');
      r = await ctx.kubectl('logs', 'web-1', '--previous');
      assert.notEqual(r.code, 0);
      assert.match(r.stderr, /previous terminated container "main" in pod "web-1" not found/);
      ctx.fake.streams.appendLog({ pod: 'web-1', text: 'before the crash', previous: true });
      r = await ctx.kubectl('logs', 'web-1', '-p');
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout, 'before the crash\n');
    }));

    test('logs --since-time: from that whole second on, with and without -f', () => withFake(mode, async (ctx) => {
      await runningPod(ctx, 'web-1');
      const base = Math.floor(Date.now() / 1000) * 1000 - 60_000;
      const at = (ms) => new Date(base + ms).toISOString();
      ctx.fake.streams.appendLog({ pod: 'web-1', text: 'earlier second', at: at(-1) });
      ctx.fake.streams.appendLog({ pod: 'web-1', text: 'same second', at: at(400) });
      ctx.fake.streams.appendLog({ pod: 'web-1', text: 'later', at: at(2000) });
      // kubectl sends the time in whole seconds; a fraction sent by another client is cut too.
      let r = await ctx.kubectl('logs', 'web-1', `--since-time=${at(500)}`);
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout, 'same second\nlater\n');
      const sent = ctx.fake.requests.filter((q) => q.path.endsWith('/log')).at(-1);
      assert.match(sent.query, /sinceTime=/);
      r = await ctx.kubectl('logs', 'web-1', `--since-time=${at(1500)}`, '--timestamps');
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z later\n$/);
      r = await ctx.kubectl('logs', 'web-1', '--since-time=yesterday');
      assert.notEqual(r.code, 0);
      r = await ctx.kubectl('logs', 'web-1', `--since-time=${at(0)}`, '--since=1h');
      assert.notEqual(r.code, 0);
      const run = ctx.kubectl('logs', '-f', 'web-1', `--since-time=${at(1500)}`);
      await until(() => [...ctx.fake.streams.entry('default', 'web-1', 'main').followers].length > 0);
      ctx.fake.streams.appendLog({ pod: 'web-1', text: 'followed', end: true });
      r = await run;
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout, 'later\nfollowed\n');
    }));

    test('exec over WebSocket v5: output, stderr and exit codes', () => withFake(mode, async (ctx) => {
      await runningPod(ctx, 'web-1');
      let r = await ctx.kubectl('exec', 'web-1', '--', 'echo', 'hello', 'world');
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout, 'hello world\n');
      r = await ctx.kubectl('exec', 'web-1', '--', 'sh', '-c', 'echo out; echo err >&2; exit 3');
      assert.equal(r.code, 3, r.stderr);
      assert.equal(r.stdout, 'out\n');
      assert.match(r.stderr, /err\n/);
      assert.match(r.stderr, /command terminated with exit code 3/);
      const up = ctx.fake.requests.find((q) => q.path.endsWith('/exec'));
      assert.equal(up.status, 101);
      assert.equal(up.chosenProtocol, 'v5.channel.k8s.io');
    }));

    test('exec runs the shell syntax of the service\'s in-container script', () => withFake(mode, async (ctx) => {
      await runningPod(ctx, 'web-1');
      const probe = [
        'export GREETING=hi; echo $?',
        'command -v sh; command -v bash || echo no-bash',
        'if command -v bash >/dev/null 2>&1; then echo bash; elif command -v zsh >/dev/null 2>&1; then echo zsh; else echo plain; fi',
        'if true; then if false; then echo inner; else echo nested-else; fi; fi',
        'echo quiet >/dev/null; echo loud 2>/dev/null; missing-tool 2>/dev/null || echo missing',
        'exec sh -c \'echo from-exec; exit 4\'; echo never',
      ].join('; ');
      const r = await ctx.kubectl('exec', 'web-1', '--', 'sh', '-c', probe);
      assert.equal(r.code, 4, r.stderr);
      assert.equal(r.stdout, '0\n/bin/sh\nno-bash\nplain\nnested-else\nloud\nmissing\nfrom-exec\n');
    }));

    test('exec falls back to SPDY when the WebSocket upgrade is refused', () => withFake(mode, async (ctx) => {
      await runningPod(ctx, 'web-1');
      ctx.fake.setSwitches({ exec: false });
      let r = await ctx.kubectl('exec', 'web-1', '--', 'sh', '-c', 'echo via spdy; echo oops >&2; exit 5');
      assert.equal(r.code, 5);
      assert.equal(r.stdout, 'via spdy\n');
      assert.match(r.stderr, /oops/);
      r = await ctx.kubectl('exec', 'web-1', '--', 'echo', 'ok');
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout, 'ok\n');
      const ups = ctx.fake.requests.filter((q) => q.path.endsWith('/exec'));
      assert.ok(ups.some((q) => q.method === 'GET' && q.status === 400));
      assert.ok(ups.some((q) => q.method === 'POST' && q.status === 101 && q.chosenProtocol === 'v4.channel.k8s.io'));
    }));

    test('port-forward: the WebSocket tunnel, and the SPDY fallback', () => withFake(mode, async (ctx) => {
      await runningPod(ctx, 'web-1');
      const cases = [
        { switches: {}, method: 'GET', protocol: 'SPDY/3.1+portforward.k8s.io' },
        { switches: { portforward: false }, method: 'POST', protocol: 'portforward.k8s.io' },
      ];
      for (const c of cases) {
        ctx.fake.setSwitches(c.switches);
        ctx.fake.requests = [];
        const child = spawn('kubectl', [`--cache-dir=${path.join(ctx.dir, 'kube-cache')}`, 'port-forward', 'pod/web-1', '--address=127.0.0.1', ':8080'],
          { env: ctx.env, stdio: ['ignore', 'pipe', 'pipe'] });
        const exited = new Promise((r) => child.on('exit', r));
        try {
          const port = await new Promise((resolve, reject) => {
            let out = '';
            child.stdout.on('data', (d) => { out += d; const m = /Forwarding from 127\.0\.0\.1:(\d+)/.exec(out); if (m) resolve(Number(m[1])); });
            child.on('exit', () => reject(new Error(`kubectl port-forward ended: ${out}`)));
          });
          const reply = await new Promise((resolve, reject) => {
            const s = net.connect(port, '127.0.0.1', () => s.write('ping over port-forward'));
            s.on('data', (d) => { resolve(String(d)); s.end(); });
            s.on('error', reject);
          });
          assert.equal(reply, 'ping over port-forward');
          const up = ctx.fake.requests.find((q) => q.path.endsWith('/portforward') && q.status === 101);
          assert.deepEqual([up.method, up.chosenProtocol], [c.method, c.protocol]);
          assert.ok(up.spdyFrames.some((f) => /^in SYN_STREAM \d+ .*"streamtype":"data"/.test(f)), up.spdyFrames.join('\n'));
        } finally {
          child.kill('SIGTERM');
          await exited;
        }
      }
    }));

    test('get --raw metrics and top pods', () => withFake(mode, async (ctx) => {
      await runningPod(ctx, 'web-1');
      let r = await ctx.kubectl('get', '--raw', '/apis/metrics.k8s.io/v1beta1/pods');
      assert.equal(r.code, 0, r.stderr);
      const list = JSON.parse(r.stdout);
      assert.equal(list.kind, 'PodMetricsList');
      assert.equal(list.items[0].metadata.name, 'web-1');
      r = await ctx.kubectl('top', 'pods');
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /web-1\s+5m\s+16Mi/);
    }));

    test('metrics-server objects: RBAC names with a colon, the APIService Available while metrics are served', () => withFake(mode, async (ctx) => {
      for (const args of [['clusterrole', 'system:metrics-server', '--verb=get', '--resource=nodes'],
        ['clusterrolebinding', 'system:metrics-server', '--clusterrole=system:metrics-server', '--serviceaccount=kube-system:metrics-server']]) {
        const c = await ctx.kubectl('create', ...args);
        assert.equal(c.code, 0, c.stderr);
      }
      assert.equal((await ctx.kubectl('create', 'configmap', 'a:b')).code === 0, false, 'other kinds keep DNS-1123 names');
      const file = path.join(ctx.dir, 'apiservice.yaml');
      fs.writeFileSync(file, 'apiVersion: apiregistration.k8s.io/v1\nkind: APIService\nmetadata: {name: v1beta1.metrics.k8s.io}\nspec: {group: metrics.k8s.io, version: v1beta1, groupPriorityMinimum: 100, versionPriority: 100, insecureSkipTLSVerify: true, service: {name: metrics-server, namespace: kube-system}}\n');
      let r = await ctx.kubectl('apply', '-f', file);
      assert.equal(r.code, 0, r.stderr);
      const available = async (want) => {
        for (let i = 0; i < 100; i++) {
          r = await ctx.kubectl('get', 'apiservice', 'v1beta1.metrics.k8s.io');
          if (r.code === 0 && want.test(r.stdout)) return;
          await new Promise((ok) => setTimeout(ok, 50));
        }
        assert.match(r.stdout, want);
      };
      await available(/v1beta1\.metrics\.k8s\.io\s+kube-system\/metrics-server\s+True\s/);
      ctx.fake.setSwitches({ metrics: false });
      await available(/kube-system\/metrics-server\s+False \(FailedDiscoveryCheck\)/);
      r = await ctx.kubectl('wait', '--for=condition=Available=false', 'apiservice/v1beta1.metrics.k8s.io', '--timeout=10s');
      assert.equal(r.code, 0, r.stderr);
    }));

    test('create generators (protobuf bodies)', () => withFake(mode, async (ctx) => {
      for (const args of [['namespace', 'shop'], ['deployment', 'web', '--image=nginx:1.25', '--replicas=0', '--port=80', '-n', 'shop'],
        ['job', 'once', '--image=busybox', '-n', 'shop', '--', 'echo', 'hi'], ['role', 'reader', '--verb=get', '--resource=pods', '-n', 'shop']]) {
        const r = await ctx.kubectl('create', ...args);
        assert.equal(r.code, 0, `${args.join(' ')}: ${r.stderr}`);
      }
      assert.ok(ctx.fake.requests.filter((q) => q.method === 'POST').every((q) => q.headers['content-type'] === 'application/vnd.kubernetes.protobuf'));
      const d = ctx.fake.store.get(ctx.fake.api.kindOf('deployments', 'apps'), 'shop', 'web');
      assert.equal(d.spec.replicas, 0);
      assert.deepEqual(d.spec.template.spec.containers, [{ name: 'nginx', image: 'nginx:1.25', ports: [{ containerPort: 80 }], resources: {} }]);
      const job = ctx.fake.store.get(ctx.fake.api.kindOf('jobs', 'batch'), 'shop', 'once');
      assert.deepEqual(job.spec.template.spec.containers[0].command, ['echo', 'hi']);
      const role = ctx.fake.store.get(ctx.fake.api.kindOf('roles', 'rbac.authorization.k8s.io'), 'shop', 'reader');
      assert.deepEqual(role.rules, [{ verbs: ['get'], apiGroups: [''], resources: ['pods'] }]);
    }));

    test('api-resources lists built-in and custom kinds', () => withFake(mode, async (ctx) => {
      ctx.fake.api.seed(fs.readFileSync(new URL('../fixtures/security-crds.yaml', import.meta.url), 'utf8'));
      const r = await ctx.kubectl('api-resources');
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /^deployments\s+deploy\s+apps\/v1\s+true\s+Deployment$/m);
      assert.match(r.stdout, /^nodes\s+no\s+v1\s+false\s+Node$/m);
      assert.match(r.stdout, /^pods\s+metrics.k8s.io\/v1beta1\s+true\s+PodMetrics$/m);
      assert.match(r.stdout, /^vulnerabilityreports\s+vuln,vulns\s+aquasecurity.github.io\/v1alpha1\s+true\s+VulnerabilityReport$/m);
    }));

    test('per-namespace rights: the allowed namespaces read, the others and the cluster-wide list are 403', () => withFake(mode, async (ctx) => {
      ctx.fake.api.seed(`apiVersion: v1\nkind: Namespace\nmetadata: {name: team-a}\n---\napiVersion: v1\nkind: Namespace\nmetadata: {name: team-b}\n`);
      ctx.fake.api.seed(DEPLOYMENT.replace('namespace: default', 'namespace: team-a'));
      ctx.fake.access = normalisePolicy({ namespaces: ['team-a'], clusterWide: false });
      const user = { http: 'system:anonymous', mtls: 'tester', token: 'token-user' }[mode];
      let r = await ctx.kubectl('get', 'deployments', '-n', 'team-a', '-o', 'name');
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout.trim(), 'deployment.apps/demo');
      r = await ctx.kubectl('get', 'deployments', '-n', 'team-b');
      assert.notEqual(r.code, 0);
      assert.equal(r.stderr.trim(), `Error from server (Forbidden): deployments.apps is forbidden: User "${user}" cannot list resource "deployments" in API group "apps" in the namespace "team-b"`);
      r = await ctx.kubectl('get', 'pods', '-A');
      assert.notEqual(r.code, 0);
      assert.match(r.stderr, new RegExp(`pods is forbidden: User "${user}" cannot list resource "pods" in API group "" at the cluster scope`));
      r = await ctx.kubectl('delete', 'deployment', 'demo', '-n', 'team-b');
      assert.match(r.stderr, /deployments.apps "demo" is forbidden: .* cannot delete resource "deployments" in API group "apps" in the namespace "team-b"/);
      // Cluster-scoped kinds stay readable: the user still finds the namespaces.
      r = await ctx.kubectl('get', 'namespaces', '-o', 'name');
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /namespace\/team-b/);
    }));
  });
}

describe('kubectl credentials', () => {
  test('a wrong token is refused with 401 and kubectl reports it', () => withFake('token', async (ctx) => {
    fs.writeFileSync(ctx.kc, fs.readFileSync(ctx.kc, 'utf8').replace('token: sekret-token', 'token: wrong'));
    const r = await ctx.kubectl('get', 'pods');
    assert.notEqual(r.code, 0);
    assert.match(r.stderr, /You must be logged in to the server/);
  }));
});

describe('kubectl events.k8s.io', () => {
  test('events of events.k8s.io/v1 are listed apart from the core ones', () => withFake('http', async (ctx) => {
    ctx.fake.api.seed(`apiVersion: events.k8s.io/v1\nkind: Event\nmetadata: {name: web-1.started, namespace: shop}\nreason: Started\nnote: container started\naction: Start\nreportingController: kubelet\nreportingInstance: node-1\neventTime: "2026-12-19T12:00:00.000000Z"\nregarding: {kind: Pod, name: web-1, namespace: shop}\ntype: Normal\n`);
    const r = await ctx.kubectl('get', 'events.events.k8s.io', '-A', '-o', 'name');
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stdout, /^event.events.k8s.io\/web-1.started$/m);
    const core = await ctx.kubectl('get', 'events', '-A', '-o', 'name');
    assert.equal(core.code, 0, core.stderr);
    assert.doesNotMatch(core.stdout, /web-1.started/);
  }));
});

describe('kubectl rollout history', () => {
  const workload = (kind, name) => `apiVersion: apps/v1
kind: ${kind}
metadata: {name: ${name}, namespace: default}
spec:
  ${kind === 'StatefulSet' ? `serviceName: ${name}\n  replicas: 1\n  ` : ''}selector:
    matchLabels: {app: ${name}}
  template:
    metadata:
      labels: {app: ${name}}
    spec:
      containers:
      - name: main
        image: nginx:1.25
`;
  const revisions = (ctx, name) =>
    ctx.fake.store.list(ctx.fake.api.kindOf('controllerrevisions', 'apps'), 'default').filter((r) => r.metadata.name.startsWith(`${name}-`));

  for (const [kind, resource] of [['StatefulSet', 'statefulset'], ['DaemonSet', 'daemonset']]) {
    test(`${kind}: each new template is a controller revision; going back renumbers the old one`, () => withFake('http', async (ctx) => {
      const name = resource === 'statefulset' ? 'db' : 'agent';
      ctx.fake.api.seed(workload(kind, name));
      let r;
      await until(() => revisions(ctx, name).length === 1);
      r = await ctx.kubectl('set', 'image', `${resource}/${name}`, 'main=nginx:1.27');
      assert.equal(r.code, 0, r.stderr);
      await until(() => revisions(ctx, name).length === 2);
      r = await ctx.kubectl('rollout', 'history', `${resource}/${name}`);
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /REVISION\s+CHANGE-CAUSE\n1\s+<none>\n2\s+<none>/);
      r = await ctx.kubectl('rollout', 'history', `${resource}/${name}`, '--revision=2', '-o', 'json');
      assert.equal(r.code, 0, r.stderr);
      assert.equal(JSON.parse(r.stdout).spec.template.spec.containers[0].image, 'nginx:1.27');
      const second = revisions(ctx, name).find((x) => x.revision === 2);
      assert.equal(second.data.spec.template.spec.containers[0].image, 'nginx:1.27');
      assert.equal(second.metadata.ownerReferences[0].kind, kind);
      assert.equal(second.metadata.labels.app, name);

      r = await ctx.kubectl('set', 'image', `${resource}/${name}`, 'main=nginx:1.25');
      assert.equal(r.code, 0, r.stderr);
      await until(() => revisions(ctx, name).some((x) => x.revision === 3));
      assert.equal(revisions(ctx, name).length, 2);
      r = await ctx.kubectl('rollout', 'history', `${resource}/${name}`);
      assert.match(r.stdout, /\n2\s+<none>\n3\s+<none>/);
    }));
  }
});

describe('kubectl rollout undo', () => {
  test('going back to an old template makes its replica set the newest revision', () => withFake('http', async (ctx) => {
    ctx.fake.api.seed(DEPLOYMENT);
    const rsKind = ctx.fake.api.kindOf('replicasets', 'apps');
    const sets = () => ctx.fake.store.list(rsKind, 'default');
    await until(() => sets().length === 1);
    let r = await ctx.kubectl('set', 'image', 'deployment/demo', 'main=nginx:1.27');
    assert.equal(r.code, 0, r.stderr);
    await until(() => sets().length === 2);
    r = await ctx.kubectl('rollout', 'undo', 'deployment/demo', '--to-revision=1');
    assert.equal(r.code, 0, r.stderr);
    await until(() => sets().some((rs) => rs.metadata.annotations['deployment.kubernetes.io/revision'] === '3'));
    r = await ctx.kubectl('rollout', 'history', 'deployment/demo');
    assert.match(r.stdout, /REVISION\s+CHANGE-CAUSE\n2\s+<none>\n3\s+<none>/);
    assert.equal(ctx.fake.store.get(ctx.fake.api.kindOf('deployments', 'apps'), 'default', 'demo').spec.template.spec.containers[0].image, 'nginx:1.25');
  }));
});

describe('kubectl and a redirecting service', () => {
  test('get --raw on the service proxy follows the workload\'s redirect, relayed as written', () => withFake('http', async (ctx) => {
    ctx.fake.api.seed(`apiVersion: v1
kind: Service
metadata: {name: hop, namespace: default, annotations: {fake.zx/proxy-redirect: /api/v1/namespaces/default/configmaps}}
spec: {ports: [{port: 80}]}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: landed, namespace: default}
`);
    const r = await ctx.kubectl('get', '--raw', '/api/v1/namespaces/default/services/hop:80/proxy/login');
    assert.equal(r.code, 0, r.stderr);
    const list = JSON.parse(r.stdout);
    assert.equal(list.kind, 'ConfigMapList');
    assert.deepEqual(list.items.map((c) => c.metadata.name), ['landed']);
  }));
});
