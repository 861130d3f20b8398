// The audit report page against the real service: the operator's config audit reports read
// through the proxy, the drawer's checks, a hostile message that stays inert, and "Resolve".
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fakeRequests, seed, until } from './kube.mjs';
import { startStack } from './stack.mjs';

const CRDS = readFileSync(new URL('../../tests/fake-apiserver/fixtures/security-crds.yaml', import.meta.url), 'utf8');
const HOSTILE = [
  '<img src=x onerror="window.__auditRan=1">',
  '<script>window.__auditRan=2</script>',
  '[open me](javascript:window.__auditRan=3) and [the docs](https://avd.example.test/ksv014)',
  '**Set** `readOnlyRootFilesystem`',
].join(' ');
let stack;

function audit(name, namespace, resource, summary, checks) {
  return {
    apiVersion: 'aquasecurity.github.io/v1alpha1',
    kind: 'ConfigAuditReport',
    metadata: {
      name,
      namespace,
      labels: { 'trivy-operator.resource.name': resource.name, 'trivy-operator.resource.kind': resource.kind, 'trivy-operator.resource.namespace': namespace },
    },
    report: { summary, checks },
  };
}

before(async () => {
  stack = await startStack();
  await seed(stack, CRDS);
  await seed(
    stack,
    JSON.stringify({
      apiVersion: 'v1',
      kind: 'List',
      items: [
        // The operator runs: a labelled Deployment is what the status looks for.
        {
          apiVersion: 'apps/v1',
          kind: 'Deployment',
          metadata: { name: 'trivy-operator', namespace: 'trivy-system', labels: { 'app.kubernetes.io/name': 'trivy-operator' } },
          spec: { replicas: 0, selector: { matchLabels: { app: 'trivy' } }, template: { metadata: { labels: { app: 'trivy' } }, spec: { containers: [{ name: 'operator', image: 'registry.invalid/trivy:1' }] } } },
        },
        audit('replicaset-web-6d4cf56db6', 'shop', { kind: 'ReplicaSet', name: 'web-6d4cf56db6' }, { criticalCount: 0, highCount: 1, mediumCount: 1, lowCount: 0 }, [
          { checkID: 'KSV014', title: 'Root file system is not read-only', description: 'An immutable root file system keeps an attacker from writing to it.', severity: 'HIGH', success: false, category: 'Kubernetes Security Check', messages: [HOSTILE] },
          { checkID: 'KSV003', title: 'Default capabilities not dropped', description: 'Drop all capabilities and add only those needed.', severity: 'MEDIUM', success: false, category: 'Kubernetes Security Check', messages: ["Container 'web' should drop 'ALL'"] },
          { checkID: 'KSV001', title: 'Process can elevate its own privileges', description: 'Set allowPrivilegeEscalation to false.', severity: 'MEDIUM', success: true, category: 'Kubernetes Security Check', messages: [] },
        ]),
        audit('service-api', 'default', { kind: 'Service', name: 'api' }, { criticalCount: 0, highCount: 0, mediumCount: 0, lowCount: 1 }, [
          { checkID: 'KSV108', title: 'Service exposes a node port', description: 'Prefer a ClusterIP Service.', severity: 'LOW', success: false, category: 'Kubernetes Security Check', messages: ['Service api is of type NodePort'] },
        ]),
      ],
    }),
  );
});
after(async () => {
  await stack?.stop();
});

async function shot(page, name) {
  if (process.env.ZX_SCREENSHOT_DIR) await page.screenshot({ path: join(process.env.ZX_SCREENSHOT_DIR, `${name}.png`), fullPage: true });
}

test('the list through the proxy, the drawer\'s checks, an inert hostile message, and "Resolve"', async () => {
  const { page, errors } = await stack.newPage();
  await page.goto(`${stack.relay.url}/index.html#/dashboard/security/audit-report`);
  await page.getByRole('heading', { name: 'Audit Report' }).waitFor();
  const rows = page.getByTestId('audit-row');
  await until(async () => (await rows.count()) === 2, 'both audit reports');
  assert.equal(await page.getByTestId('audit-count').textContent(), '2 reports');
  assert.deepEqual(await Promise.all(['critical', 'high', 'medium', 'low'].map((k) => page.getByTestId(`audit-total-${k}`).textContent())), ['0', '1', '1', '1']);
  const listed = (await fakeRequests(stack)).filter((r) => r.method === 'GET' && r.path === '/apis/aquasecurity.github.io/v1alpha1/configauditreports');
  assert.ok(listed.length >= 1, 'the list came from the cluster');

  await page.getByRole('combobox', { name: 'Severity' }).selectOption('HIGH');
  await until(async () => (await rows.count()) === 1, 'only the report with a HIGH check');
  await page.getByRole('combobox', { name: 'Severity' }).selectOption('All');
  await shot(page, 'audit-report');

  await page.getByRole('cell', { name: 'web-6d4cf56db6' }).click();
  const drawer = page.getByRole('dialog', { name: 'web-6d4cf56db6' });
  await drawer.getByText('Root file system is not read-only').waitFor();
  await until(async () => (await drawer.getByTestId('audit-check').count()) === 3, 'the three checks');
  const again = (await fakeRequests(stack)).filter((r) => r.path === '/apis/aquasecurity.github.io/v1alpha1/namespaces/shop/configauditreports/replicaset-web-6d4cf56db6');
  assert.ok(again.length >= 1, 'the drawer read the report again');
  assert.deepEqual(await drawer.getByText(/^(PASS|FAIL)$/).allTextContents(), ['FAIL', 'FAIL', 'PASS']);

  const messages = drawer.getByTestId('audit-messages').first();
  assert.equal(await messages.locator('img, script, iframe, [onerror]').count(), 0);
  assert.equal(await messages.locator('strong').textContent(), 'Set');
  const hrefs = await messages.locator('a').evaluateAll((links) => links.map((a) => a.getAttribute('href')));
  assert.deepEqual(hrefs, ['https://avd.example.test/ksv014']);
  assert.equal(await page.evaluate(() => window.__auditRan), undefined);
  await shot(page, 'audit-report-drawer');

  await drawer.getByRole('button', { name: 'Resolve' }).first().click();
  await page.getByText('Added to chat', { exact: true }).waitFor();
  await page.getByText('Security issue added to chat context').waitFor();
  assert.equal(await page.evaluate(() => window.__auditRan), undefined);
  assert.deepEqual(errors, []);
  await page.close();
});
