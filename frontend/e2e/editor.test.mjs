// The manifest editor screen and the floating editor through the real
// service: a template created where the cluster serves its kind (kubectl
// reads it back), the create refusals, the configuration scan against a
// local stand-in of the remote service, the remediation rendered inert, and
// "Apply Changes".
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { clearRequests, fakeRequests, kubectlJson, until } from './kube.mjs';
import { startStack } from './stack.mjs';

const REPORT = {
  Results: [
    {
      MisconfSummary: { Successes: 3, Failures: 1 },
      Misconfigurations: [
        {
          Title: 'Runs as root',
          Severity: 'HIGH',
          Description: 'The container may run as root.',
          PrimaryURL: 'https://docs.example/runs-as-root',
          CauseMetadata: { StartLine: 1, Code: { Lines: [{ Number: 1, Content: 'kind: Pod', IsCause: true }] } },
        },
      ],
    },
  ],
};

let stack;
let scanner;
const scans = [];
before(async () => {
  scanner = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      scans.push({ path: req.url, body: JSON.parse(body || '{}') });
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(REPORT));
    });
  });
  await new Promise((r) => scanner.listen(0, '127.0.0.1', r));
  stack = await startStack({ contexts: [{ name: 'dev-cluster' }], targets: { 'https://scan.zephranox.dev': `http://127.0.0.1:${scanner.address().port}` } });
});
after(async () => {
  await stack?.stop();
  await new Promise((r) => scanner?.close(r));
});

const open = (page, path) => page.goto(`${stack.relay.url}/index.html#${path}`);

async function typeInto(page, text) {
  await page.locator('.monaco-editor .view-lines').first().click();
  await page.keyboard.press('Control+A');
  await page.keyboard.insertText(text);
}

test('the "Priority Class" template is created where the cluster serves it; kubectl lists it', async () => {
  const { page, errors } = await stack.newPage();
  await open(page, '/dashboard/editor');
  await page.getByRole('tab', { name: 'resource1.yaml' }).waitFor();
  await page.getByRole('button', { name: 'Assist', exact: true }).click();
  await page.getByRole('textbox', { name: 'Search templates...' }).fill('priority');
  await page.getByRole('button', { name: /^Priority Class/ }).click();
  await page.getByText('Priority Class template applied to editor').waitFor();
  await page.getByRole('tab', { name: 'example-priority.yaml' }).waitFor();
  await clearRequests(stack);
  await page.locator('[data-screen=editor]').getByRole('button', { name: 'Create Resource' }).click();
  await page.getByText('Resource created successfully').waitFor();
  const posts = (await fakeRequests(stack)).filter((r) => r.method === 'POST').map((r) => r.path);
  assert.deepEqual(posts, ['/apis/scheduling.k8s.io/v1/priorityclasses']);
  const listed = await kubectlJson(stack, 'get', 'priorityclass');
  assert.ok(listed.items.some((p) => p.metadata.name === 'example-priority' && p.value === 1000));
  assert.deepEqual(errors, []);
  await page.close();
});

test('a namespaced kind without a namespace goes to the first selected one; read-only mode sends nothing', async () => {
  const { page, errors } = await stack.newPage();
  await open(page, '/dashboard/editor');
  await page.locator('.monaco-editor .view-lines').waitFor();
  await typeInto(page, '{"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "loose"}, "data": {"a": "b"}}');
  await page.getByRole('tab', { name: 'loose.yaml' }).waitFor();
  await clearRequests(stack);
  await page.locator('[data-screen=editor]').getByRole('button', { name: 'Create Resource' }).click();
  await page.getByText('Resource created successfully').waitFor();
  const post = (await fakeRequests(stack)).find((r) => r.method === 'POST');
  assert.match(post.path, /^\/api\/v1\/namespaces\/[^/]+\/configmaps$/);

  stack.orchestrator.state.settings.agents = { ...(stack.orchestrator.state.settings.agents ?? {}), recon: true };
  try {
    await page.reload();
    await page.getByText('RECON', { exact: true }).waitFor();
    await page.locator('.monaco-editor .view-lines').waitFor();
    await typeInto(page, '{"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "blocked", "namespace": "default"}}');
    await clearRequests(stack);
    await page.locator('[data-screen=editor]').getByRole('button', { name: 'Create Resource' }).click();
    await page.getByText("This action can't be performed while recon mode is on. Disable recon mode to proceed.").first().waitFor();
    assert.deepEqual((await fakeRequests(stack)).filter((r) => r.method === 'POST'), []);
  } finally {
    stack.orchestrator.state.settings.agents.recon = false;
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('the scan asks first, reaches the stand-in with Secret values redacted; a remediation with <img onerror> stays inert', async () => {
  stack.orchestrator.scriptStream('/api/security/chat', [
    'data: {"text": "Run it as a user. <img src=x onerror=\\"window.__pwned=1\\"> "}\n\n',
    'data: {"text": "```yaml\\nsecurityContext:\\n  runAsNonRoot: true\\n```"}\n\n',
    'data: {"done": true}\n\n',
  ]);
  const { page, errors } = await stack.newPage();
  await open(page, '/dashboard/editor');
  await page.locator('.monaco-editor .view-lines').waitFor();
  await typeInto(page, '{"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "creds", "namespace": "default"}, "data": {"password": "c2VjcmV0"}}');
  await page.getByRole('button', { name: 'Assist', exact: true }).click();
  await page.getByRole('tab', { name: 'Security' }).click();
  await page.getByRole('button', { name: 'Scan', exact: true }).click();
  const ask = page.getByRole('dialog', { name: 'Send this manifest for scanning?' });
  await ask.getByText(/scan\.zephranox\.dev/).waitFor();
  assert.equal(scans.length, 0);
  await ask.getByRole('button', { name: 'Scan' }).click();
  await page.locator('[data-finding="Runs as root"]').waitFor();
  assert.equal(scans.length, 1);
  assert.equal(scans[0].path, '/api/v1/scan/config');
  assert.doesNotMatch(scans[0].body.manifest, /c2VjcmV0/);
  assert.match(scans[0].body.manifest, /"password": "<redacted>"/);
  await page.getByText('4 Tests').waitFor();

  await page.getByRole('button', { name: 'View Remediation' }).click();
  const remediation = page.locator('[data-remediation]');
  await remediation.getByText('runAsNonRoot: true').waitFor();
  assert.equal(await remediation.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const sent = stack.orchestrator.requests.filter((r) => r.path === '/api/security/chat').at(-1);
  assert.doesNotMatch(JSON.stringify(sent?.body ?? {}), /c2VjcmV0/);

  // Re-scanning does not ask again.
  await page.getByRole('button', { name: 'Re-Run Scan' }).click();
  await until(() => scans.length === 2, 'the second scan');
  assert.equal(await ask.count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the floating editor\'s "Apply Changes" creates the document', async () => {
  const { page, errors } = await stack.newPage();
  await open(page, '/dashboard/explore/configmaps?namespace=default');
  await page.getByRole('button', { name: 'Create configmap' }).click();
  const editor = page.getByRole('region', { name: 'Editor' });
  await editor.getByRole('textbox').fill('apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: floated\n  namespace: default\ndata:\n  a: b\n');
  await clearRequests(stack);
  await editor.getByRole('button', { name: 'Apply Changes' }).click();
  await page.getByText('Resource created successfully').waitFor();
  assert.equal((await kubectlJson(stack, 'get', 'configmap', 'floated', '-n', 'default')).data.a, 'b');
  assert.deepEqual(errors, []);
  await page.close();
});
