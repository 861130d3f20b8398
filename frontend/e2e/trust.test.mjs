// What the page decides on the user's behalf, in Chromium against the real service, the fake API
// server and the orchestrator double: read-only mode on every road that runs a command, a typed
// changing command held for "Allow", approvals answered before the session is named and timed
// out, Secrets redacted at any depth before the editor's text leaves, and the image scan
// settings when their read fails.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { WRITES, clearRequests, fakeRequests, kubectlJson, seed, until } from './kube.mjs';
import { startStack } from './stack.mjs';

const data = (value) => `data: ${JSON.stringify(value)}\n\n`;
const DONE = 'data: [DONE]\n\n';
const SECRET = 'c2VjcmV0';

let stack;
let scanner;
const scans = [];

before(async () => {
  scanner = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      scans.push(JSON.parse(body || '{}'));
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(
        JSON.stringify({ Results: [{ MisconfSummary: { Successes: 1, Failures: 1 }, Misconfigurations: [{ Title: 'Secret in a list', Severity: 'LOW', Description: 'x' }] }] }),
      );
    });
  });
  await new Promise((r) => scanner.listen(0, '127.0.0.1', r));
  stack = await startStack({ contexts: [{ name: 'fake' }], targets: { 'https://scan.zephranox.dev': `http://127.0.0.1:${scanner.address().port}` } });
  await seed(stack, 'apiVersion: v1\nkind: Pod\nmetadata: {name: web-1, namespace: default}\nspec:\n  containers: [{name: main, image: nginx:1.25}]\n');
});
after(async () => {
  await stack?.stop();
  await new Promise((r) => scanner?.close(r));
});
beforeEach(async () => {
  await fetch(`${stack.orchestrator.url}/__fake/reset`, { method: 'POST' });
});

async function orchestratorRequests(path) {
  const all = await (await fetch(`${stack.orchestrator.url}/__fake/requests`)).json();
  return all.filter((r) => r.path === `/orchestrator/api${path}`);
}
const executed = async () => (await orchestratorRequests('/execute')).map((r) => r.body.command);

async function setRecon(on) {
  await fetch(`${stack.orchestrator.url}/orchestrator/api/config`, { method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ config: { agents: { recon: on } } }) });
}

async function screenshot(page, name) {
  const dir = process.env.ZX_SCREENSHOT_DIR;
  if (!dir) return;
  await mkdir(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `trust-${name}.png`) });
}

async function openDrawer() {
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'fake' } });
  await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/pods`);
  const drawer = page.locator('aside[aria-label="Assistant"]');
  await until(async () => {
    if ((await drawer.getAttribute('data-state')) === 'open') return true;
    await page.keyboard.press('Control+l');
    return false;
  }, 'the drawer to open');
  const input = drawer.getByRole('textbox', { name: 'Message' });
  const ask = async (text) => {
    await input.fill(text);
    await input.press('Enter');
  };
  return { page, errors, drawer, ask };
}

const answer = (text) => [data({ type: 'session', session_id: 's-t', trace_id: 't-t' }), data({ type: 'text', content: text }), data({ type: 'done' }), DONE];

test('read-only: typed text, a code block\'s "Run" and an approval let through only reading commands', async () => {
  await setRecon(true);
  stack.orchestrator.scriptStream('/api/chat', answer('Noted.'));
  stack.orchestrator.scriptStream('/api/chat', answer('Listing.'));
  stack.orchestrator.scriptStream('/api/chat', answer('Try:\n\n```bash\nkubectl --request-timeout 5s delete pod web-1\n```\n'));
  stack.orchestrator.scriptStream('/api/chat', [
    data({ type: 'session', session_id: 's-r', trace_id: 't-r' }),
    data({ type: 'tool_approval_request', tool: 'shell', arguments: { command: 'kubectl uncordon fake-node-1' }, call_id: 'c-r', message: 'Uncordon?' }),
    { awaitApproval: 'c-r' },
    data({ type: 'done' }),
    DONE,
  ]);
  // A tool that acts by its name, whatever reading command its arguments carry.
  stack.orchestrator.scriptStream('/api/chat', [
    data({ type: 'session', session_id: 's-r', trace_id: 't-r' }),
    data({ type: 'tool_approval_request', tool: 'delete_resource', arguments: { command: 'kubectl get pods', name: 'web-1' }, call_id: 'c-d', message: 'Delete?' }),
    { awaitApproval: 'c-d' },
    data({ type: 'done' }),
    DONE,
  ]);
  stack.orchestrator.scriptStream('/api/chat', answer('Profiling.'));
  const { page, errors, drawer, ask } = await openDrawer();
  await page.getByText('RECON', { exact: true }).waitFor();

  await ask('kubectl -v 0 delete pod web-1');
  await page.getByText("This action can't be performed while recon mode is on. Disable recon mode to proceed.").first().waitFor();
  await ask('kubectl -n default get pods');
  await drawer.getByText('ran: kubectl -n default get pods').waitFor();

  await ask('how do I remove it?');
  const block = drawer.getByTestId('code-block').last();
  await block.getByRole('button', { name: 'Run (⌘ + Enter)' }).click();
  await block.getByText('Recon Mode').waitFor();

  await ask('make the node schedulable');
  const card = drawer.getByTestId('approval-card');
  await card.getByText('Recon mode is on: only a call that runs a reading command can be allowed.').waitFor();
  await screenshot(page, 'recon-approval');
  await card.getByRole('button', { name: 'Allow', exact: true }).click();
  // "Allow Always" would let later calls of the tool run unasked: not offered in read-only mode.
  assert.equal(await card.getByRole('button', { name: 'Allow Always' }).count(), 0);
  assert.deepEqual(await orchestratorRequests('/chat/tool-approval'), []);
  await card.getByRole('button', { name: 'Deny' }).click();
  await card.waitFor({ state: 'detached' });
  assert.deepEqual((await orchestratorRequests('/chat/tool-approval')).map((r) => r.body.decision), ['deny']);

  await ask('remove web-1');
  await card.getByText('The assistant wants to execute delete_resource').waitFor();
  await card.getByText('Recon mode is on: only a call that runs a reading command can be allowed.').waitFor();
  await card.getByRole('button', { name: 'Allow', exact: true }).click();
  assert.deepEqual((await orchestratorRequests('/chat/tool-approval')).map((r) => r.body.decision), ['deny']);
  await card.getByRole('button', { name: 'Deny' }).click();
  await card.waitFor({ state: 'detached' });

  // A reading verb with a flag that writes a local file.
  await ask('kubectl --profile=cpu --profile-output=/tmp/zx-profile get pods');
  await page.getByText("This action can't be performed while recon mode is on. Disable recon mode to proceed.").first().waitFor();

  assert.deepEqual(await executed(), ['kubectl -n default get pods']);
  // In read-only mode the orchestrator is never told to approve on its own.
  assert.ok((await orchestratorRequests('/chat')).every((r) => r.body.auto_approve === undefined));
  assert.deepEqual(errors, []);
  await page.close();
});

// Spellings that kubectl and helm read as flags that do more than read, each refused in read-only
// mode on the typed road and on an approval card.
const FLAG_SPELLINGS = [
  'kubectl get pods -As https://127.0.0.2:6443',
  'kubectl get pods -Af https://127.0.0.2/x.yaml',
  'kubectl get pods -Ak ./overlay',
  'kubectl get pods -wAshttps://127.0.0.2',
  'kubectl get pods -l app=web --insecure-skip-tls-verify=1',
  'kubectl get pods {-s,https://127.0.0.2}',
  'kubectl get --raw /api/v1/namespaces/default/services/web:80/proxy/',
  'kubectl ge pods',
];

test('read-only: grouped short flags and other spellings are refused when typed and on the card', async () => {
  await setRecon(true);
  const approvals = [FLAG_SPELLINGS[0], FLAG_SPELLINGS[1], 'helm list -n default --kube-apiserver=https://127.0.0.2'];
  for (const [i, command] of approvals.entries()) {
    stack.orchestrator.scriptStream('/api/chat', [
      data({ type: 'session', session_id: 's-f', trace_id: 't-f' }),
      data({ type: 'tool_approval_request', tool: i === 2 ? 'helm' : 'shell', arguments: { command }, call_id: `c-f${i}`, message: 'Run?' }),
      { awaitApproval: `c-f${i}` },
      data({ type: 'done' }),
      DONE,
    ]);
  }
  const { page, errors, drawer, ask } = await openDrawer();
  await page.getByText('RECON', { exact: true }).waitFor();
  const card = drawer.getByTestId('approval-card');
  for (const command of approvals) {
    await ask(`please run ${command}`);
    await card.getByText(command).waitFor();
    await card.getByText('Recon mode is on: only a call that runs a reading command can be allowed.').waitFor();
    await card.getByRole('button', { name: 'Allow', exact: true }).click();
    await card.getByRole('button', { name: 'Deny' }).click();
    await card.waitFor({ state: 'detached' });
  }
  assert.deepEqual((await orchestratorRequests('/chat/tool-approval')).map((r) => r.body.decision), ['deny', 'deny', 'deny']);

  for (const command of FLAG_SPELLINGS) await ask(command);
  // The refusals come at once; a reading command typed after them runs, and alone.
  await ask('kubectl get pods -A');
  await drawer.getByText('ran: kubectl get pods -A').waitFor();
  assert.deepEqual(await executed(), ['kubectl get pods -A']);
  assert.deepEqual(errors, []);
  await page.close();
});

// Read-only mode whose first read fails: the mode stays on and a delete is refused.
for (const [failure, answer] of [
  ['a 503', (route) => route.fulfill({ status: 503, body: 'starting' })],
  ['no answer', () => new Promise(() => {})],
  ['a refused connection', (route) => route.abort('connectionrefused')],
]) {
  test(`read-only: after ${failure} to the first read of the setting, RECON stays and a delete is refused`, async () => {
    await setRecon(false);
    const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'fake' } });
    await page.route(
      (url) => decodeURIComponent(url.href).includes('127.0.0.1:4689/orchestrator/api/config'),
      (route) => (route.request().method() === 'GET' ? answer(route) : route.fallback()),
    );
    await clearRequests(stack);
    await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/pods?namespace=default`);
    await page.getByText('RECON', { exact: true }).waitFor();
    const row = page.locator('tr[data-row$="/web-1"]');
    await row.getByRole('button', { name: 'Row actions' }).click();
    await page.getByRole('menuitem', { name: 'Delete', exact: true }).click();
    // Said once the read has failed; a read that hangs keeps the mode on meanwhile.
    if (failure !== 'no answer') await page.locator('label[data-recon-unread]').getByText('RECON', { exact: true }).waitFor();
    await page.getByText("This action can't be performed while recon mode is on. Disable recon mode to proceed.").first().waitFor();
    await screenshot(page, `recon-unread-${failure.replaceAll(' ', '-')}`);
    assert.deepEqual((await fakeRequests(stack)).filter((r) => WRITES.has(r.method)), []);
    assert.equal((await kubectlJson(stack, 'get', 'pod', 'web-1', '-n', 'default')).metadata.name, 'web-1');
    assert.equal(await page.getByText('AGENT', { exact: true }).count(), 0);
    assert.deepEqual(errors.filter((e) => !e.includes('recon')), []);
    await page.close();
  });
}

test('a typed changing command waits on its card for "Allow", naming the cluster and the words taken as names', async () => {
  stack.orchestrator.scriptStream('/api/chat', answer('It would delete the pod.'));
  stack.orchestrator.scriptStream('/api/chat', answer('Profiling.'));
  stack.orchestrator.scriptStream('/api/chat', answer('Deleting.'));
  const { page, errors, drawer, ask } = await openDrawer();
  const typed = 'kubectl delete pod web-1 what would this do to my app';
  await ask(typed);
  await drawer.getByText('It would delete the pod.').waitFor();
  const card = drawer.getByTestId('approval-card');
  await card.getByText('Run this command on cluster fake?').waitFor();
  await card.getByText(typed).waitFor();
  await card.getByText('kubectl takes every word after the type as a name: web-1, what, would, this, do, to, my, app.', { exact: false }).waitFor();
  assert.equal(await card.getByRole('button', { name: 'Allow Always' }).count(), 0);
  await screenshot(page, 'typed-command');
  assert.deepEqual(await executed(), []);
  await card.getByRole('button', { name: 'Deny' }).click();
  await card.waitFor({ state: 'detached' });
  assert.deepEqual(await executed(), []);

  // A reading verb that writes a local file is confirmed like a changing one, and says why.
  await ask('kubectl --profile=cpu --profile-output=/tmp/zx-profile get pods');
  await card.getByText('Run this command on cluster fake?').waitFor();
  await card.getByText('Beyond the cluster: --profile writes a profile to a local file (--profile-output).').waitFor();
  await card.getByRole('button', { name: 'Deny' }).click();
  await card.waitFor({ state: 'detached' });
  assert.deepEqual(await executed(), []);

  await ask('kubectl delete pod web-1');
  await card.getByText('Run this command on cluster fake?').waitFor();
  assert.equal(await card.getByText(/takes every word/).count(), 0);
  await card.getByRole('button', { name: 'Allow', exact: true }).click();
  await drawer.getByText('ran: kubectl delete pod web-1').waitFor();
  await drawer.getByText('Execute: kubectl delete pod web-1').waitFor();
  assert.deepEqual(await orchestratorRequests('/execute').then((l) => l.map((r) => r.body)), [{ command: 'kubectl delete pod web-1', kubecontext: 'fake' }]);
  assert.deepEqual(errors, []);
  await page.close();
});

test('an approval asked before the session is named is answered at once; a time-out says so', async () => {
  stack.orchestrator.scriptStream('/api/chat', [
    data({ type: 'tool_approval_request', tool: 'shell', arguments: { command: 'kubectl get pods' }, call_id: 'c9', message: 'List?' }),
    { awaitApproval: 'c9', timeoutMs: 30_000 },
    data({ type: 'text', content: 'Listed them.' }),
    data({ type: 'done' }),
    DONE,
  ]);
  stack.orchestrator.scriptStream('/api/chat', [
    data({ type: 'session', session_id: 's-w', trace_id: 't-w' }),
    data({ type: 'tool_approval_request', tool: 'shell', arguments: { command: 'kubectl get nodes' }, call_id: 'c10', message: 'Nodes?' }),
    { awaitApproval: 'c10', timeoutMs: 1000 },
    { text: data({ type: 'text', content: 'Gave up waiting.' }), delayMs: 1500 },
    data({ type: 'done' }),
    DONE,
  ]);
  const { page, errors, drawer, ask } = await openDrawer();
  await ask('list the pods');
  const card = drawer.getByTestId('approval-card');
  await card.getByRole('button', { name: 'Allow', exact: true }).click();
  await drawer.getByText('Listed them.').waitFor();
  assert.deepEqual((await orchestratorRequests('/chat/tool-approval')).map((r) => r.body), [{ trace_id: '', call_id: 'c9', decision: 'approve' }]);

  await ask('and the nodes?');
  await card.getByText('The assistant stopped waiting for an answer: Approval timed out').waitFor();
  assert.equal(await card.getByRole('button', { name: 'Allow', exact: true }).isDisabled(), true);
  await screenshot(page, 'approval-timed-out');
  await drawer.getByText('Gave up waiting.').waitFor();
  await drawer.getByTestId('tool-card').getByText('Timed out: Approval timed out').last().waitFor();
  assert.equal((await orchestratorRequests('/chat/tool-approval')).length, 1);
  assert.deepEqual(errors, []);
  await page.close();
});

async function typeInto(page, text) {
  await page.locator('.monaco-editor .view-lines').first().click();
  await page.keyboard.press('Control+A');
  await page.keyboard.insertText(text);
}

test('the scan, its remediation and a chat selection send Secrets redacted at any depth; unreadable text is not sent', async () => {
  stack.orchestrator.scriptStream('/api/security/chat', ['data: {"text": "Drop the list."}\n\n', 'data: {"done": true}\n\n']);
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'fake', config_scan_consent: 'true' } });
  await page.goto(`${stack.relay.url}/index.html#/dashboard/editor`);
  await page.locator('.monaco-editor .view-lines').waitFor();
  await typeInto(page, `{"apiVersion":"v1","kind":"List","items":[{"apiVersion":"v1","kind":"Secret","metadata":{"name":"x"},"data":{"password":"${SECRET}"}}]}`);
  await page.getByRole('button', { name: 'Assist', exact: true }).click();
  await page.getByRole('tab', { name: 'Security' }).click();
  await page.getByRole('button', { name: 'Scan', exact: true }).click();
  await page.locator('[data-finding="Secret in a list"]').waitFor();
  assert.equal(scans.length, 1);
  assert.doesNotMatch(scans[0].manifest, new RegExp(SECRET));
  assert.match(scans[0].manifest, /"password":"<redacted>"/);
  await page.getByRole('button', { name: 'View Remediation' }).click();
  await page.locator('[data-remediation]').getByText('Drop the list.').waitFor();
  const remediation = await orchestratorRequests('/security/chat');
  assert.equal(remediation.length, 1);
  assert.doesNotMatch(JSON.stringify(remediation[0].body), new RegExp(SECRET));

  // A YAML error anywhere: nothing leaves, and the screen says why.
  await typeInto(page, `kind: Secret\ndata:\n  password: ${SECRET}\n---\nkind: ConfigMap\ndata: [\n`);
  await page.getByRole('button', { name: 'Re-Run Scan' }).click();
  await page.getByRole('alert').filter({ hasText: 'The manifest was not sent: it is not valid YAML' }).waitFor();
  await screenshot(page, 'scan-not-sent');
  assert.equal(scans.length, 1);

  // Ctrl+K on a SecretList: the selection goes line by line redacted.
  await typeInto(page, `apiVersion: v1\nkind: SecretList\nitems:\n- metadata:\n    name: db\n  data:\n    password: ${SECRET}\n`);
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Control+K');
  const drawer = page.locator('aside[aria-label="Assistant"]');
  await until(async () => (await drawer.getAttribute('data-state')) === 'open', 'the drawer to open');
  await drawer.getByTestId('content-chip').getByText('Code Selection').waitFor();
  stack.orchestrator.scriptStream('/api/chat', answer('Seen.'));
  const input = drawer.getByRole('textbox', { name: 'Message' });
  await input.fill('what is this?');
  await input.press('Enter');
  await drawer.getByText('Seen.').waitFor();
  const [chat] = await orchestratorRequests('/chat');
  const files = JSON.stringify(chat.body.files);
  assert.doesNotMatch(files, new RegExp(SECRET));
  assert.match(files, /password: <redacted>/);

  // A selection whose lines cannot be told apart is not sent.
  await page.keyboard.press('Escape');
  await until(async () => (await drawer.getAttribute('data-state')) === 'closed', 'the drawer to close');
  await typeInto(page, `{"kind":"Secret","data":{"password":"${SECRET}"}}`);
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Control+K');
  await page.getByText('Selection not sent').first().waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

const HIDDEN = 'aHVudGVyMg==';
// What a YAML reader resolves to a Secret's values: merge keys at the Secret's level, merges of
// merges, a kind through a merge or an alias, names in another case, a manifest in a string.
const YAML_SPELLINGS = [
  `kind: List\nitems:\n- &cm {kind: ConfigMap, data: {password: ${HIDDEN}}}\n- {<<: *cm, kind: Secret}\n`,
  `kind: List\nitems:\n- &a {data: {p: ${HIDDEN}}}\n- &b {stringData: {q: x}}\n- {<<: [*a, *b], kind: Secret}\n`,
  `kind: List\nitems:\n- &base {kind: Secret}\n- {<<: *base, data: {password: ${HIDDEN}}}\n`,
  `kind: List\nitems:\n- {kind: ConfigMap, metadata: {name: &k Secret}}\n- {kind: *k, data: {password: ${HIDDEN}}}\n`,
  `KIND: secret\nStringData:\n  password: ${HIDDEN}\n`,
  `kind: ConfigMap\ndata:\n  s.json: '{"kind":"Secret","data":{"password":"${HIDDEN}"}}'\n`,
];

test('the scan, its remediation and a selection of the merged map send no Secret value, whatever YAML spelling carries it', async () => {
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'fake', config_scan_consent: 'true' } });
  await page.goto(`${stack.relay.url}/index.html#/dashboard/editor`);
  await page.locator('.monaco-editor .view-lines').waitFor();
  await typeInto(page, 'kind: ConfigMap\n');
  await page.getByRole('button', { name: 'Assist', exact: true }).click();
  await page.getByRole('tab', { name: 'Security' }).click();
  const before = scans.length;
  for (const [i, text] of YAML_SPELLINGS.entries()) {
    await typeInto(page, text);
    await page.getByRole('button', { name: i === 0 ? 'Scan' : 'Re-Run Scan', exact: true }).click();
    await until(() => scans.length === before + i + 1, `scan ${i + 1}`);
    assert.doesNotMatch(scans.at(-1).manifest, /aHVud|hunter2/, `scan ${i + 1} sent: ${scans.at(-1).manifest}`);
  }
  stack.orchestrator.scriptStream('/api/security/chat', ['data: {"text": "Fine."}\n\n', 'data: {"done": true}\n\n']);
  await page.getByRole('button', { name: 'View Remediation' }).click();
  await page.locator('[data-remediation]').getByText('Fine.').waitFor();
  assert.doesNotMatch(JSON.stringify((await orchestratorRequests('/security/chat')).map((r) => r.body)), /aHVud|hunter2/);

  // Ctrl+K on the map the Secret merges in, alone.
  await typeInto(page, `kind: List\nitems:\n- &cm\n  kind: ConfigMap\n  data:\n    password: ${HIDDEN}\n- <<: *cm\n  kind: Secret\n`);
  await page.keyboard.press('Control+Home');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Home');
  for (let i = 0; i < 4; i++) await page.keyboard.press('Shift+ArrowDown');
  await page.keyboard.press('Control+K');
  const drawer = page.locator('aside[aria-label="Assistant"]');
  await until(async () => (await drawer.getAttribute('data-state')) === 'open', 'the drawer to open');
  stack.orchestrator.scriptStream('/api/chat', answer('Seen.'));
  const input = drawer.getByRole('textbox', { name: 'Message' });
  await input.fill('what is this?');
  await input.press('Enter');
  await drawer.getByText('Seen.').waitFor();
  const files = JSON.stringify((await orchestratorRequests('/chat')).at(-1).body.files);
  assert.match(files, /password: <redacted>/);
  assert.doesNotMatch(files, /aHVud|hunter2/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a failed read of the image scan settings offers a retry and nothing to save; once read, Save keeps what is stored', async () => {
  await fetch(`${stack.orchestrator.url}/orchestrator/api/config`, {
    method: 'PATCH',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ config: { imageScans: { enable: true, exclusions: { namespaces: ['kube-system'], labels: {} } } } }),
  });
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'fake' } });
  await page.goto(`${stack.relay.url}/index.html#/settings`);
  await page.getByText('General Settings').waitFor();
  // From here the orchestrator answers every read of the settings document with 503.
  let failing = true;
  await page.route(
    (url) => decodeURIComponent(url.href).includes('127.0.0.1:4689/orchestrator/api/config'),
    (route) => (failing && route.request().method() === 'GET' ? route.fulfill({ status: 503, body: 'busy' }) : route.fallback()),
  );
  // The screen is reached within the page, so that only its own read meets the failure.
  await page.evaluate(() => {
    window.location.hash = '#/settings/imagescans';
  });
  await page.getByText('Failed to load image scan settings').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Save Changes' }).isDisabled(), true);
  await screenshot(page, 'image-scans-failed');
  const patches = async () => (await orchestratorRequests('/config')).filter((r) => r.method === 'PATCH').slice(1);
  assert.deepEqual(await patches(), []);

  failing = false;
  await page.getByRole('button', { name: 'Retry' }).click();
  await page.getByRole('button', { name: 'Remove kube-system' }).waitFor();
  assert.equal(await page.getByRole('switch', { name: 'Enable Image Scans' }).getAttribute('aria-checked'), 'true');
  await page.getByRole('button', { name: 'Save Changes' }).click();
  await page.getByText('Settings saved').first().waitFor();
  const [patch] = await patches();
  assert.deepEqual(patch.body.config.imageScans, { enable: true, exclusions: { namespaces: ['kube-system'], labels: {} } });
  assert.deepEqual(errors.filter((e) => !/503/.test(e)), []);
  await page.close();
});
