// The lists' views against the real service: the older API versions, the
// column set and "Table Management", the event list with its export and
// analysis, the custom-resource browser and the error view.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { clearRequests, fake, fakeRequests, kubectlJson, pod, seed, until } from './kube.mjs';
import { startStack } from './stack.mjs';

let stack;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'dev-cluster' }] });
});
after(async () => stack?.stop());

const shots = process.env.ZX_SCREENSHOT_DIR;
async function shot(page, name) {
  if (!shots) return;
  await mkdir(shots, { recursive: true });
  await page.screenshot({ path: `${shots}/${name}.png` });
}

const rowOf = (page, name) => page.locator(`tr[data-row$="${name}"]`);
const open = (page, address) => page.goto(`${stack.relay.url}/index.html#/dashboard/explore/${address}`);

test('fallbacks: v1beta1-only cron jobs load and suspend at the v1beta1 address; absent webhooks say so', async () => {
  await fake(stack, 'switches', { fallbackVersions: true, disabledGroupVersions: 'batch/v1,admissionregistration.k8s.io/v1' });
  try {
    await seed(stack, `apiVersion: batch/v1beta1
kind: CronJob
metadata: {name: legacy, namespace: old}
spec:
  schedule: "*/5 * * * *"
  jobTemplate:
    spec:
      template:
        spec: {restartPolicy: OnFailure, containers: [{name: main, image: busybox}]}
`);
    const { page, errors } = await stack.newPage();
    await open(page, 'cronjobs?namespace=old');
    await rowOf(page, '/legacy').waitFor();
    await clearRequests(stack);
    await rowOf(page, '/legacy').getByRole('button', { name: 'Row actions' }).click();
    await page.getByRole('menuitem', { name: 'Suspend', exact: true }).click();
    const patch = await until(async () => (await fakeRequests(stack)).find((r) => r.method === 'PATCH'), 'the suspend');
    assert.equal(patch.path, '/apis/batch/v1beta1/namespaces/old/cronjobs/legacy');
    await until(async () => (await kubectlJson(stack, 'get', 'cronjobs.v1beta1.batch', 'legacy', '-n', 'old')).spec.suspend === true, 'suspended');

    // v1beta1 answers for the webhooks while v1 is gone; then neither does.
    await seed(stack, 'apiVersion: admissionregistration.k8s.io/v1beta1\nkind: ValidatingWebhookConfiguration\nmetadata: {name: guard}\nwebhooks: []\n');
    await open(page, 'validatingwebhookconfigurations');
    await rowOf(page, 'guard').waitFor();
    await fake(stack, 'switches', { fallbackVersions: false });
    await open(page, 'mutatingwebhookconfigurations');
    await page.getByText('Failed to fetch MutatingWebhookConfigurations. Your cluster may not support this resource type.').waitFor();
    await page.getByText('No mutating webhook configurations found in the cluster. These are typically created by admission controller extensions.').waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await fake(stack, 'switches', { fallbackVersions: false, disabledGroupVersions: '' });
  }
});

test('columns: a hidden column stays hidden after a reload; keyboard reorder; "Restore default"', async () => {
  await seed(stack, pod('col-1', 'cols'));
  const { page, errors } = await stack.newPage();
  await open(page, 'pods?namespace=cols');
  await rowOf(page, '/col-1').waitFor();
  const headers = () => page.locator('thead th').allTextContents();
  assert.ok((await headers()).some((h) => h.startsWith('IP')));
  await page.getByRole('button', { name: 'Columns' }).click();
  const panel = page.getByRole('dialog', { name: 'Table Management' });
  await panel.getByText('10 of 10 columns visible').waitFor();
  await panel.getByRole('checkbox', { name: 'IP', exact: true }).uncheck();
  await panel.getByText('9 of 10 columns visible').waitFor();
  assert.equal(await panel.getByRole('checkbox', { name: 'Name', exact: true }).isDisabled(), true);
  await shot(page, 'table-management');
  await page.keyboard.press('Escape');
  await panel.waitFor({ state: 'detached' });

  await page.reload();
  await rowOf(page, '/col-1').waitFor();
  assert.ok(!(await headers()).some((h) => h.startsWith('IP')), 'IP stays hidden');

  await page.getByRole('button', { name: 'Columns' }).click();
  const grip = panel.getByRole('button', { name: 'Reorder Namespace' });
  await grip.focus();
  // The grip reads pressed while it carries its row; the sortable list announces each move.
  await page.keyboard.press('Space');
  await until(async () => (await grip.getAttribute('aria-pressed')) === 'true', 'the row picked up');
  // The sortable list starts hearing the arrow keys on the task after the pick-up.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  await page.keyboard.press('ArrowDown');
  await page.getByText(/was moved over droppable area status/).waitFor({ state: 'attached' });
  await page.keyboard.press('Space');
  await until(async () => {
    const order = (await headers()).map((h) => h.replace(/[↕↑↓]/g, '').trim());
    return order.indexOf('Status') < order.indexOf('Namespace');
  }, 'Namespace after Status');
  await panel.getByRole('button', { name: 'Restore default' }).click();
  await panel.getByText('10 of 10 columns visible').waitFor();
  const order = (await headers()).map((h) => h.replace(/[↕↑↓]/g, '').trim());
  assert.deepEqual(order.slice(0, 5), ['Name', 'Namespace', 'Status', 'Ready', 'Restarts']);
  assert.ok(order.includes('IP'));
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('zephranox_column_config')).pods), undefined);
  assert.deepEqual(errors, []);
  await page.close();
});

const now = () => new Date().toISOString().replace(/\.\d+Z$/, 'Z');
const event = (name, type, reason, kind, object, message, apiVersion) => `apiVersion: v1
kind: Event
metadata: {name: ${name}, namespace: ev}
type: ${type}
reason: ${reason}
message: ${JSON.stringify(message)}
count: 3
lastTimestamp: "${now()}"
source: {component: kubelet, host: fake-node-1}
involvedObject: {kind: ${kind}, name: ${object}, namespace: ev${apiVersion ? `, apiVersion: ${apiVersion}` : ''}}
---
`;

test('events: filters, export through the save dialog, and the analysis of a warning about a deployment', async () => {
  await seed(
    stack,
    `apiVersion: apps/v1
kind: Deployment
metadata: {name: api, namespace: ev}
spec:
  replicas: 1
  selector: {matchLabels: {app: api}}
  template:
    metadata: {labels: {app: api}}
    spec: {containers: [{name: main, image: nginx:1.25}]}
---
` +
      event('api.1', 'Warning', 'ProgressDeadlineExceeded', 'Deployment', 'api', 'Deployment <img src=x onerror="window.__pwned=1"> stalled', 'apps/v1') +
      event('pod.1', 'Normal', 'Pulled', 'Pod', 'api-1', 'Pulled the image'),
  );
  stack.orchestrator.scriptStream('/api/analyze/events', [
    'data: {"text": "The rollout is stuck. <img src=x onerror=\\"window.__pwned=2\\"> "}\n\n',
    'data: {"text": "Check the image."}\n\n',
    'data: {"done": true}\n\n',
  ]);
  const { page, errors } = await stack.newPage({ commands: { 'plugin:dialog|save': '/tmp/events-export.json', 'plugin:fs|write_text_file': null } });
  await open(page, 'events?namespace=ev');
  await rowOf(page, '/api.1').waitFor();
  await rowOf(page, '/pod.1').waitFor();
  await page.getByText('50.0% of total').first().waitFor();

  await page.getByRole('button', { name: 'Filters' }).click();
  const filters = page.getByRole('dialog', { name: 'Event Filters' });
  await filters.getByRole('checkbox', { name: 'Warning' }).check();
  await filters.getByRole('button', { name: 'Apply' }).click();
  await rowOf(page, '/pod.1').waitFor({ state: 'detached' });
  await page.getByText('Type: Warning').waitFor();
  await page.getByText('Showing 1 filtered').waitFor();

  await page.getByRole('button', { name: 'Export' }).click();
  const calls = await until(async () => {
    const all = await page.evaluate(() => window.__ZX_STANDIN_CALLS__ ?? []);
    return all.some((c) => c.command === 'plugin:fs|write_text_file') ? all : null;
  }, 'the file write');
  const save = calls.find((c) => c.command === 'plugin:dialog|save');
  assert.match(save.args.options.defaultPath, /^kubernetes-events-\d{4}-\d\d-\d\d\.json$/);
  const write = calls.find((c) => c.command === 'plugin:fs|write_text_file');
  assert.equal(write.args.path, '/tmp/events-export.json');
  assert.deepEqual(JSON.parse(write.args.data).map((e) => e.metadata.name), ['api.1']);
  assert.match(write.args.data, /^\[\n {2}\{\n {4}"/, 'two-space JSON');
  await page.getByRole('button', { name: 'Clear All' }).click();
  await rowOf(page, '/pod.1').waitFor();

  await clearRequests(stack);
  await rowOf(page, '/api.1').getByRole('button', { name: 'AI Analysis' }).click();
  const panel = page.getByRole('dialog', { name: 'Event Analysis' });
  await panel.getByText('Ready to analyze this event').waitFor();
  await panel.getByRole('button', { name: 'Start Analysis' }).click();
  await panel.getByText('Check the image.').waitFor();
  const sent = stack.orchestrator.requests.filter((r) => r.path === '/orchestrator/api/analyze/events').at(-1);
  assert.equal(sent.body.cluster_name, 'dev-cluster');
  assert.equal(sent.body.kubecontext, 'dev-cluster');
  assert.match(sent.body.resource_yaml, /kind: Deployment/);
  assert.match(sent.body.resource_yaml, /name: api/);
  assert.ok((await fakeRequests(stack)).some((r) => r.method === 'GET' && r.path === '/apis/apps/v1/namespaces/ev/deployments/api'), 'the deployment is read from apis/apps/v1');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test('custom resources: group, kind, and a confirmed delete', async () => {
  await seed(stack, `apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
spec:
  group: example.com
  scope: Namespaced
  names: {kind: Widget, plural: widgets, singular: widget, shortNames: [wd]}
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
`);
  await until(async () => (await kubectlJson(stack, 'get', 'crd', 'widgets.example.com')).status?.conditions?.some((c) => c.type === 'Established' && c.status === 'True'), 'the CRD established');
  await seed(stack, 'apiVersion: example.com/v1\nkind: Widget\nmetadata: {name: left, namespace: crd, labels: {size: s}}\n---\napiVersion: example.com/v1\nkind: Widget\nmetadata: {name: right, namespace: crd}\n');
  const { page, errors } = await stack.newPage();
  await open(page, 'customresources?namespace=crd');
  const groups = page.getByRole('navigation', { name: 'API groups' });
  await groups.getByRole('button', { name: /example\.com/ }).waitFor();
  await groups.getByRole('button', { name: /Widget/ }).click();
  await rowOf(page, '/left').waitFor();
  await rowOf(page, '/left').getByText('size: s').waitFor();
  await rowOf(page, '/right').getByText('No labels').waitFor();
  await rowOf(page, '/left').getByRole('button', { name: 'Row actions' }).click();
  await page.getByRole('menuitem', { name: 'Delete', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Confirm Widget Deletion' });
  await dialog.getByText('Are you sure you want to delete "left"?').waitFor();
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await rowOf(page, '/left').waitFor({ state: 'detached' });
  await until(async () => (await kubectlJson(stack, 'get', 'widgets', '-n', 'crd')).items.map((w) => w.metadata.name).join() === 'right', 'kubectl sees one widget');
  assert.deepEqual(errors, []);
  await page.close();
});

test('error view: a 500 that lasts past the retries shows it, and "Try again" reloads', async () => {
  await seed(stack, pod('fine', 'broken'));
  // The first read and its three retries.
  await fake(stack, 'faults', { method: 'GET', path: '^/api/v1/namespaces/broken/pods$', status: 500, times: 4 });
  const { page } = await stack.newPage();
  await open(page, 'pods?namespace=broken');
  await page.getByText('Oups! Something went wrong!').waitFor();
  await page.getByText('Will you please try one more time? Pretty please? 🥺').waitFor();
  await page.getByRole('button', { name: 'Try again' }).click();
  await rowOf(page, '/fine').waitFor();
  await page.close();
});
