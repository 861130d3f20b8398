// The pod detail screen's Logs and Metrics tabs and the shell hand-over,
// against the real service, the fake API server and the orchestrator double.
import assert from 'node:assert/strict';
import { chmod, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { clearRequests, fake, fakeRequests, kubectlOk, seed, until } from './kube.mjs';
import { startStack } from './stack.mjs';

let stack;
let stub;
let page;
let errors;

before(async () => {
  // The desktop's terminal program: records what the node shell runs.
  stub = await mkdtemp(join(tmpdir(), 'zx-term-'));
  await writeFile(join(stub, 'x-terminal-emulator'), `#!/bin/sh\nprintf '%s\\n' "$*" >> "${stub}/opened"\n`);
  await chmod(join(stub, 'x-terminal-emulator'), 0o755);
  stack = await startStack({ contexts: [{ name: 'dev-cluster' }], serviceEnv: { PATH: `${stub}:${process.env.PATH}` } });
  await seed(
    stack,
    `apiVersion: v1
kind: Namespace
metadata: {name: shop}
---
apiVersion: v1
kind: Pod
metadata: {name: web-1, namespace: shop, annotations: {fake.zx/cpu: 250m, fake.zx/memory: 64Mi}}
spec:
  containers:
  - {name: app, image: nginx:1.25}
  - {name: side, image: busybox:1.36}
`,
  );
  await kubectlOk(stack, 'wait', '--for=jsonpath={.status.phase}=Running', 'pod/web-1', '-n', 'shop');
  await fake(stack, 'logs', { namespace: 'shop', pod: 'web-1', container: 'app', text: 'starting a.b\nserving axb\nready\n' });
  ({ page, errors } = await stack.newPage());
});
after(async () => {
  await stack?.stop();
  await rm(stub, { recursive: true, force: true });
});

const logReads = async () => (await fakeRequests(stack)).filter((r) => r.method === 'GET' && r.path === '/api/v1/namespaces/shop/pods/web-1/log');

async function openPod(tab) {
  await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/pods/shop/web-1?tab=${tab}`);
}

test('logs: the first read and its parameters in order, ranges, search, and the live refresh', async () => {
  await clearRequests(stack);
  await openPod('logs');
  const view = page.getByTestId('log-view');
  await view.getByText('serving axb').waitFor();
  await page.getByText('3 lines').waitFor();
  let reads = await logReads();
  assert.equal(reads[0].query, 'container=app&tailLines=100&sinceSeconds=600&timestamps=true');

  const range = page.getByLabel('Time Range');
  for (const [label, query] of [
    ['7d ago', 'container=app&tailLines=100&sinceSeconds=604800&timestamps=true'],
    ['Terminated', 'container=app&tailLines=100&previous=true&timestamps=true'],
    ['All Logs', 'container=app&tailLines=100&timestamps=true'],
  ]) {
    await clearRequests(stack);
    await range.selectOption({ label });
    await until(async () => (await logReads()).some((r) => r.query === query), `the ${label} read`);
  }
  // "Terminated" on a container that never restarted is the API server's refusal; earlier lines stay.
  await range.selectOption({ label: 'Terminated' });
  await page.getByText(/^Failed to fetch logs: /).waitFor();
  await view.getByText('serving axb').waitFor();
  await range.selectOption({ label: 'All Logs' });
  await page.getByText(/^Failed to fetch logs: /).waitFor({ state: 'detached' });

  await view.click();
  await page.keyboard.press('Control+f');
  const search = page.getByPlaceholder('Search logs...');
  await search.fill('a.b');
  await page.getByTestId('log-match-counter').filter({ hasText: '1/1' }).waitFor();
  assert.equal(await view.locator('mark').count(), 1);
  await search.fill('zzz');
  await page.getByTestId('log-match-counter').filter({ hasText: 'No matches' }).waitFor();
  await search.press('Escape');
  await search.waitFor({ state: 'detached' });

  // Live follows the log: after a fresh read, one follow stream from its end
  // (the read had no line, so from the start of its range: "All Logs"). A burst of 3,000
  // lines reaches the view whole (a tail read would keep 100), and a single
  // line shows up at once rather than at the next read. On the second
  // container, so that the first keeps its three lines.
  await page.getByLabel('Select container').selectOption('side');
  await page.getByText('0 lines').waitFor();
  await clearRequests(stack);
  await page.getByLabel('Auto Refresh').check();
  await page.getByText('Live', { exact: true }).waitFor();
  await until(async () => (await logReads()).some((r) => r.query === 'container=side&timestamps=true&follow=true'), 'the follow stream');
  const burst = Array.from({ length: 3000 }, (_, i) => `burst ${i}`).join('\n') + '\n';
  await fake(stack, 'logs', { namespace: 'shop', pod: 'web-1', container: 'side', text: burst });
  await page.getByText('3000 lines').waitFor();
  await view.getByText('burst 2999', { exact: true }).waitFor();
  await fake(stack, 'logs', { namespace: 'shop', pod: 'web-1', container: 'side', text: 'later line\n' });
  await view.getByText('later line').waitFor({ timeout: 1_000 });
  await page.getByText('3001 lines').waitFor();
  await page.getByLabel('Auto Refresh').uncheck();
  await page.getByText('Live', { exact: true }).waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
});

test('logs: selection to chat, download through the save dialog, and a streamed analysis shown as text', async () => {
  const saving = await stack.newPage({ commands: { 'plugin:dialog|save': '/home/u/web-1_app_logs.txt', 'plugin:fs|write_text_file': null } });
  await page.close();
  ({ page, errors } = saving);
  await openPod('logs');
  const view = page.getByTestId('log-view');
  const line = view.getByText('serving axb');
  await line.waitFor();
  const box = await line.boundingBox();
  await page.mouse.move(box.x + 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width - 2, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  await page.getByRole('button', { name: 'Add to Chat' }).click();
  await page.getByText('Selected log content added to chat context').waitFor();

  await page.getByRole('button', { name: 'Download' }).click();
  await until(async () => (await page.evaluate(() => (window.__ZX_STANDIN_CALLS__ ?? []).map((c) => c.command))).includes('plugin:fs|write_text_file'), 'the file write');
  const calls = await page.evaluate(() => window.__ZX_STANDIN_CALLS__);
  assert.equal(calls.find((c) => c.command === 'plugin:dialog|save').args.options.defaultPath, 'web-1_app_logs.txt');
  const write = calls.find((c) => c.command === 'plugin:fs|write_text_file');
  assert.equal(write.args.path, '/home/u/web-1_app_logs.txt');
  assert.match(write.args.data, /serving axb/);

  await fetch(`${stack.orchestrator.url}/__fake/stream`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: '/api/analyze/logs', chunks: ['data: {"text":"**Cause:** "}\n\n', 'data: {"text":"<script>window.__pwned=1</script> restart"}\n\n', 'data: {"done":true}\n\n'] }),
  });
  await page.getByRole('button', { name: 'AI Analysis' }).click();
  const panel = page.getByTestId('log-analysis');
  await panel.getByText('Cause:').waitFor();
  await panel.getByText(/restart/).waitFor();
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await panel.locator('script').count(), 0);
  // What is not Markdown is shown as the text it is.
  assert.match(await panel.textContent(), /Cause: <script>window\.__pwned=1<\/script> restart/);
  const sent = (await (await fetch(`${stack.orchestrator.url}/__fake/requests`)).json()).filter((r) => r.path.endsWith('/api/analyze/logs'));
  const body = sent.at(-1).body;
  assert.equal(body.pod_name, 'web-1');
  assert.equal(body.container_name, 'app');
  assert.equal(body.cluster_name, 'dev-cluster');
  assert.match(body.logs, /serving axb/);
  assert.match(body.pod_yaml, /name: web-1/);
  assert.deepEqual(errors, []);
});

test('logs: the fast writer across stream ends leaves every numbered line in the view once, in order', async () => {
  await seed(stack, 'apiVersion: v1\nkind: Pod\nmetadata: {name: fast-1, namespace: shop}\nspec:\n  containers:\n  - {name: app, image: nginx:1.25}\n');
  await kubectlOk(stack, 'wait', '--for=jsonpath={.status.phase}=Running', 'pod/fast-1', '-n', 'shop');
  const at = { namespace: 'shop', pod: 'fast-1', container: 'app' };
  await fake(stack, 'logs', { ...at, text: 'before the writer\n' });
  const saving = await stack.newPage({ commands: { 'plugin:dialog|save': '/home/u/fast.txt', 'plugin:fs|write_text_file': null } });
  await page.close();
  ({ page, errors } = saving);
  await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/pods/shop/fast-1?tab=logs`);
  await page.getByTestId('log-view').getByText('before the writer').waitFor();
  await page.getByLabel('Auto Refresh').check();
  await page.getByText('Live', { exact: true }).waitFor();
  const follows = async () => (await fakeRequests(stack)).filter((r) => r.path === '/api/v1/namespaces/shop/pods/fast-1/log' && /follow=true/.test(r.query));
  const shownLines = async () => Number((await page.getByText(/^\d+ lines$/).textContent()).split(' ')[0]);
  await fake(stack, 'log-writer', { ...at, rate: 500 });
  // Each way a stream ends, with the writer running: the server's own limit,
  // a connection dropped mid-line, and a container restart.
  const ends = [
    ['the server\'s limit', async () => fake(stack, 'logs', { ...at, closeFollows: true }), 1],
    ['a dropped connection', async () => {
      await fake(stack, 'faults', { method: 'GET', path: 'pods/fast-1/log\\?.*follow=true', reset: true, resetAfterBytes: 2001, times: 1 });
      await fake(stack, 'logs', { ...at, closeFollows: true });
    }, 2],
    ['a container restart', async () => fake(stack, 'logs', { ...at, restart: true }), 1],
  ];
  for (const [what, end, streams] of ends) {
    const lines = await shownLines();
    await until(async () => (await shownLines()) > lines + 200, `lines before ${what}`);
    const before = (await follows()).length;
    await end();
    await until(async () => (await follows()).length >= before + streams && (await page.getByText('Live', { exact: true }).count()) === 1, `the stream after ${what}`);
  }
  await until(async () => (await shownLines()) > 1500, 'more lines');
  const { written } = await fake(stack, 'log-writer', { ...at, stop: true });
  await page.getByText(`${written + 1} lines`).waitFor({ timeout: 10_000 });
  await page.getByRole('button', { name: 'Download' }).click();
  await until(async () => (await page.evaluate(() => (window.__ZX_STANDIN_CALLS__ ?? []).map((c) => c.command))).includes('plugin:fs|write_text_file'), 'the file write');
  const saved = (await page.evaluate(() => window.__ZX_STANDIN_CALLS__)).find((c) => c.command === 'plugin:fs|write_text_file').args.data;
  const rows = saved.replace(/\n$/, '').split('\n');
  assert.match(rows[0], /before the writer$/);
  const seqs = rows.slice(1).map((r) => Number(/ seq (\d{6}) $/.exec(r)?.[1]));
  assert.deepEqual(seqs, Array.from({ length: written }, (_, i) => i));
  assert.deepEqual(errors, []);
});

test('metrics: totals and containers, and the metrics server switched off', async () => {
  await openPod('metrics');
  const tab = page.getByTestId('pod-metrics');
  await tab.getByText('Container Metrics').waitFor();
  await tab.getByText('0.50').first().waitFor(); // two containers at 250m
  await tab.getByText('128Mi').first().waitFor();
  await tab.getByRole('button', { name: 'side' }).click();
  await tab.getByText('Container CPU consumption').waitFor();

  // Switched off while the screen is open: the tab's failure reaches the screen's alert.
  await page.getByRole('tab', { name: 'Overview' }).click();
  await page.getByText('Metrics Unavailable').waitFor({ state: 'detached' });
  await fake(stack, 'switches', { metrics: false });
  try {
    await page.getByRole('tab', { name: 'Metrics' }).click();
    await page.getByText('Metrics server not installed or pod metrics not available').waitFor();
    await page.getByText('No pod metrics available').waitFor();
    await page.getByRole('tab', { name: 'Overview' }).click();
    await page.getByText('Metrics Unavailable').waitFor();
    await page.getByRole('button', { name: 'Install Metrics Server' }).click();
    await page.getByRole('dialog', { name: 'Metrics Server Installation' }).waitFor();
    await page.keyboard.press('Escape');
  } finally {
    await fake(stack, 'switches', { metrics: true });
  }
  assert.deepEqual(errors, []);
});

test('shells: the pod shell opens a terminal tab, the node shell asks the service, read-only refuses both', async () => {
  // The desktop's terminal sessions, recorded; the desktop runs a session's first command.
  const shells = [];
  const shelled = await stack.newPage({
    functions: {
      get_available_profiles: () => [{ id: 'sh', name: 'sh', shell_path: '/bin/sh', icon: 'bash', is_default: true }],
      create_local_shell: (args) => {
        shells.push({ args });
        return { id: `s-${shells.length}`, session_type: 'Local', name: args.name ?? 'Terminal', created_at: Math.floor(Date.now() / 1000) };
      },
      read_from_pty: () => '',
      write_to_pty: () => null,
      resize_pty: () => null,
      close_session: () => null,
      close_all_sessions: () => null,
      rename_session: () => null,
    },
  });
  await page.close();
  ({ page, errors } = shelled);
  await openPod('overview');
  await page.getByRole('button', { name: 'Shell', exact: true }).click();
  await until(async () => shells.some((c) => c.args.name === 'Shell: web-1'), 'the shell tab');
  const shell = shells.find((c) => c.args.name === 'Shell: web-1');
  // The desktop starts the shell on the pod's cluster with a kubeconfig of its own.
  assert.equal(shell.args.initialCommand, 'command kubectl exec -i -t -n shop web-1 -c app -- sh');
  assert.ok(shell.args.kubeconfig && shell.args.context, JSON.stringify(shell.args));

  const node = (await (await fetch(`${stack.apiserver.url}/api/v1/nodes`)).json()).items[0].metadata.name;
  await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/nodes/${node}`);
  await page.getByRole('button', { name: 'Shell', exact: true }).click();
  await until(async () => (await readFile(join(stub, 'opened'), 'utf8').catch(() => '')).includes(`kubectl debug node/${node} -it --image=busybox`), 'the node shell');

  stack.orchestrator.state.settings.agents = { ...(stack.orchestrator.state.settings.agents ?? {}), recon: true };
  try {
    await page.reload();
    await page.getByRole('button', { name: 'Shell', exact: true }).click();
    await page.getByText("This action can't be performed while recon mode is on. Disable recon mode to proceed.").first().waitFor();
    await openPod('overview');
    await page.getByRole('button', { name: 'Shell', exact: true }).click();
    await page.getByText("This action can't be performed while recon mode is on. Disable recon mode to proceed.").first().waitFor();
    const opened = (await readFile(join(stub, 'opened'), 'utf8')).trim().split('\n');
    assert.equal(opened.length, 1, 'read-only mode opened no second shell');
  } finally {
    stack.orchestrator.state.settings.agents.recon = false;
  }
  assert.deepEqual(errors, []);
});
