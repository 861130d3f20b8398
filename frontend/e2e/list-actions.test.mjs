// Row actions through the real service, each read back with kubectl:
// deployment scale, pause and restart; the replication controller's scale
// dialog; job re-run and terminate; cron job trigger and suspend; "Set as
// Default" over two storage classes; a replica set deleted with Orphan.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { fake, kubectlJson, kubectlOk, seed, until } from './kube.mjs';
import { startStack } from './stack.mjs';

let stack;
let page;
let errors;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'dev-cluster' }] });
  ({ page, errors } = await stack.newPage());
});
after(async () => {
  await page?.close();
  await stack?.stop();
});

const rowOf = (name) => page.locator(`tr[data-row$="${name}"]`);

async function openList(kind, namespace = 'act') {
  await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/${kind}?namespace=${namespace}`);
  await page.locator(`[data-list="${kind}"]`).waitFor();
}

async function rowMenu(name, entry) {
  await rowOf(name).getByRole('button', { name: 'Row actions' }).click();
  await page.getByRole('menuitem', { name: entry, exact: true }).click();
}

async function contextMenu(name, entry) {
  await rowOf(name).click({ button: 'right' });
  await page.getByRole('menu', { name: 'Context menu' }).getByRole('menuitem', { name: entry, exact: true }).click();
}

const get = (...args) => kubectlJson(stack, 'get', ...args);
const settle = (what, read) => until(read, what);

const cronJob = (name, schedule) => `apiVersion: batch/v1
kind: CronJob
metadata: {name: ${name}, namespace: act}
spec:
  schedule: "${schedule}"
  jobTemplate:
    spec:
      template:
        spec: {restartPolicy: OnFailure, containers: [{name: main, image: busybox}]}
`;

const DEPLOYMENT = `apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: act}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}, annotations: {team: blue}}
    spec: {containers: [{name: main, image: nginx:1.25}]}
`;

test('deployments: scale, pause and restart', async () => {
  await seed(stack, DEPLOYMENT);
  await openList('deployments');
  await rowOf('/web').waitFor();
  await rowMenu('/web', 'Scale');
  const dialog = page.getByRole('dialog', { name: 'Scale Deployments' });
  await dialog.getByText('Adjust the number of replicas for web').waitFor();
  await dialog.getByRole('button', { name: 'Increase replicas' }).click();
  await dialog.getByRole('button', { name: 'Increase replicas' }).click();
  await dialog.getByRole('button', { name: 'Scale', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
  await settle('3 replicas', async () => (await get('deployment', 'web', '-n', 'act')).spec.replicas === 3);

  await rowMenu('/web', 'Pause');
  await settle('paused', async () => (await get('deployment', 'web', '-n', 'act')).spec.paused === true);
  await rowOf('/web').getByRole('button', { name: 'Row actions' }).click();
  await page.getByRole('menuitem', { name: 'Resume', exact: true }).waitFor();
  await page.keyboard.press('Escape');

  await rowMenu('/web', 'Restart');
  const annotations = await settle('the restart annotation', async () => {
    const a = (await get('deployment', 'web', '-n', 'act')).spec.template.metadata.annotations ?? {};
    return a['kubectl.kubernetes.io/restartedAt'] ? a : null;
  });
  assert.match(annotations['kubectl.kubernetes.io/restartedAt'], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.equal(annotations.team, 'blue');
});

test('deployments: a scale of several rows that is refused on one says which were scaled and which not', async () => {
  const deployment = (name) => DEPLOYMENT.replace('name: web,', `name: ${name},`).replaceAll('app: web', `app: ${name}`);
  await seed(stack, ['many-a', 'many-b', 'many-c'].map(deployment).join('---\n'));
  await openList('deployments');
  for (const name of ['many-a', 'many-b', 'many-c']) await rowOf(`/${name}`).waitFor();
  await fake(stack, 'faults', { method: 'PATCH', path: '^/apis/apps/v1/namespaces/act/deployments/many-b', status: 403, times: 1 });
  for (const name of ['many-a', 'many-b', 'many-c']) await rowOf(`/${name}`).click({ modifiers: ['Control'] });
  assert.equal(await page.locator('tr[aria-selected="true"]').count(), 3);
  await contextMenu('/many-a', 'Scale (3)');
  const dialog = page.getByRole('dialog', { name: 'Scale Deployments' });
  await dialog.getByText('Set replica count for 3 selected deployments').waitFor();
  await dialog.getByRole('textbox', { name: 'Replicas' }).fill('4');
  await dialog.getByRole('button', { name: 'Scale', exact: true }).click();
  const outcome = dialog.getByRole('alert');
  await outcome.getByText(/^Scaled many-a, many-c\. Not scaled: many-b \(.+\)$/).waitFor();
  const replicas = async (name) => (await get('deployment', name, '-n', 'act')).spec.replicas;
  await settle('the two scaled', async () => (await replicas('many-a')) === 4 && (await replicas('many-c')) === 4);
  assert.equal(await replicas('many-b'), 1);
  // The rows scaled show their count behind the dialog, which stays open for another try.
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.getByText('Oups! Something went wrong!').count(), 0);
  assert.deepEqual(errors, []);
});

test('replication controllers: the in-app scale dialog', async () => {
  await seed(stack, `apiVersion: v1
kind: ReplicationController
metadata: {name: legacy, namespace: act}
spec:
  replicas: 1
  selector: {app: legacy}
  template:
    metadata: {labels: {app: legacy}}
    spec: {containers: [{name: main, image: nginx:1.25}]}
`);
  await openList('replicationcontrollers');
  await rowOf('/legacy').waitFor();
  await contextMenu('/legacy', 'Scale');
  const field = page.getByRole('textbox', { name: 'Enter new replica count (current: 1):' });
  assert.equal(await field.inputValue(), '1');
  // Counts the API would refuse or misread are refused in the dialog, with a message.
  for (const typed of ['99999999999', '1e3', '-1', '']) {
    await field.fill(typed);
    await page.getByRole('alert').filter({ hasText: typed ? 'Replicas must be a whole number from 0 to 2,147,483,647.' : 'Enter a number of replicas.' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'OK' }).isDisabled(), true, `"${typed}" is refused`);
  }
  await field.fill('4');
  await page.getByRole('button', { name: 'OK' }).click();
  await settle('4 replicas', async () => (await get('rc', 'legacy', '-n', 'act')).spec.replicas === 4);
  // 0 scales only once the question that names the workload is answered.
  await contextMenu('/legacy', 'Scale');
  await page.getByRole('textbox', { name: 'Enter new replica count (current: 4):' }).fill('0');
  await page.getByRole('button', { name: 'OK' }).click();
  await page.getByText('Scale legacy to 0 replicas? Every pod of it stops.').waitFor();
  await page.getByRole('button', { name: 'Cancel' }).click();
  await page.getByRole('button', { name: 'Cancel' }).waitFor({ state: 'detached' });
  assert.equal((await get('rc', 'legacy', '-n', 'act')).spec.replicas, 4);
  await contextMenu('/legacy', 'Scale');
  await page.getByRole('textbox', { name: 'Enter new replica count (current: 4):' }).fill('0');
  await page.getByRole('button', { name: 'OK' }).click();
  await page.getByText('Scale legacy to 0 replicas? Every pod of it stops.').waitFor();
  await page.getByRole('button', { name: 'OK' }).click();
  await settle('0 replicas', async () => (await get('rc', 'legacy', '-n', 'act')).spec.replicas === 0);
});

test('jobs: re-run a finished job, terminate a running one', async () => {
  await seed(stack, `apiVersion: batch/v1
kind: Job
metadata: {name: backup, namespace: act, labels: {app: backup}}
spec:
  template:
    spec: {restartPolicy: Never, containers: [{name: main, image: busybox}]}
`);
  await settle('the job completing', async () => (await get('job', 'backup', '-n', 'act')).status?.succeeded === 1);
  await fake(stack, 'switches', { workloadController: false });
  try {
    await seed(stack, `apiVersion: batch/v1
kind: Job
metadata: {name: long, namespace: act}
spec:
  parallelism: 2
  template:
    spec: {restartPolicy: Never, containers: [{name: main, image: busybox}]}
`);
    await kubectlOk(stack, 'patch', 'job', 'long', '-n', 'act', '--subresource=status', '--type=merge', '-p', `{"status":{"active":2,"startTime":"${new Date().toISOString().replace(/\.\d+Z$/, 'Z')}"}}`);
    await openList('jobs');
    await rowOf('/long').getByText('Running').waitFor();
    await rowOf('/backup').getByText('Completed').waitFor();

    await contextMenu('/long', 'Terminate');
    await settle('parallelism 0', async () => (await get('job', 'long', '-n', 'act')).spec.parallelism === 0);

    await rowMenu('/backup', 'Re-run');
    const rerun = await settle('the re-run job', async () => (await get('jobs', '-n', 'act')).items.find((j) => /^backup-rerun-\d+$/.test(j.metadata.name)));
    assert.deepEqual(rerun.metadata.labels, { app: 'backup' });
    await rowOf(`/${rerun.metadata.name}`).waitFor();
  } finally {
    await fake(stack, 'switches', { workloadController: true });
  }
});

test('cron jobs: trigger one owned and annotated run, then suspend', async () => {
  await seed(stack, cronJob('nightly', '0 1 * * *'));
  const cron = await get('cronjob', 'nightly', '-n', 'act');
  await openList('cronjobs');
  await rowOf('/nightly').waitFor();
  await contextMenu('/nightly', 'Trigger Job Now');
  const job = await settle('the manual job', async () => (await get('jobs', '-n', 'act')).items.find((j) => /^nightly-manual-\d+$/.test(j.metadata.name)));
  assert.equal(job.metadata.annotations['cronjob.kubernetes.io/instantiate'], 'manual');
  assert.deepEqual(job.metadata.ownerReferences, [{ apiVersion: 'batch/v1', kind: 'CronJob', name: 'nightly', uid: cron.metadata.uid, controller: true, blockOwnerDeletion: true }]);

  await rowMenu('/nightly', 'Suspend');
  await settle('suspended', async () => (await get('cronjob', 'nightly', '-n', 'act')).spec.suspend === true);
  await rowOf('/nightly').getByText('Suspended').waitFor();
});

test('deployments: a restart of several rows refused on one restarts the others and names both', async () => {
  const deployment = (name) => DEPLOYMENT.replace('name: web,', `name: ${name},`).replaceAll('app: web', `app: ${name}`);
  await seed(stack, ['again-a', 'again-b', 'again-c'].map(deployment).join('---\n'));
  await openList('deployments');
  for (const name of ['again-a', 'again-b', 'again-c']) await rowOf(`/${name}`).waitFor();
  await fake(stack, 'faults', { method: 'PATCH', path: '^/apis/apps/v1/namespaces/act/deployments/again-a', status: 403, times: 1 });
  for (const name of ['again-a', 'again-b', 'again-c']) await rowOf(`/${name}`).click({ modifiers: ['Control'] });
  await contextMenu('/again-b', 'Restart (3)');
  const notice = page.getByRole('status').filter({ hasText: /Failed to restart/ });
  await notice.getByText(/^Done: again-b, again-c\. Failed: again-a \(.*forbidden.*\)$/).waitFor();
  const restarted = async (name) => Object.keys((await get('deployment', name, '-n', 'act')).spec.template.metadata.annotations ?? {}).some((k) => /restartedAt/.test(k));
  await settle('the two restarted', async () => (await restarted('again-b')) && (await restarted('again-c')));
  assert.equal(await restarted('again-a'), false);
  assert.equal(await page.getByText('Oups! Something went wrong!').count(), 0);
  assert.deepEqual(errors, []);
});

test('a failed row action keeps the list and says what failed and why', async () => {
  await seed(stack, cronJob('weekly', '0 1 * * 0'));
  await openList('cronjobs');
  await rowOf('/weekly').waitFor();
  await fake(stack, 'faults', { method: 'POST', path: '^/apis/batch/v1/namespaces/act/jobs', status: 404, times: 1 });
  await contextMenu('/weekly', 'Trigger Job Now');
  const notice = page.getByRole('status').filter({ hasText: 'Failed to trigger cronJob(s)' });
  await notice.waitFor();
  assert.match(await notice.textContent(), /the server could not find the requested resource/);
  // The list stays and goes on following the cluster.
  await seed(stack, cronJob('after-failure', '0 2 * * *'));
  await rowOf('/after-failure').waitFor();
  await rowOf('/weekly').waitFor();
  assert.equal(await page.getByText('Oups! Something went wrong!').count(), 0);
});

test('storage classes: "Set as Default" leaves exactly one default', async () => {
  await seed(stack, `apiVersion: storage.k8s.io/v1
kind: StorageClass
metadata: {name: standard, annotations: {storageclass.kubernetes.io/is-default-class: "true"}}
provisioner: example.com/disk
---
apiVersion: storage.k8s.io/v1
kind: StorageClass
metadata: {name: fast, annotations: {tier: ssd}}
provisioner: example.com/ssd
`);
  await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/storageclasses`);
  await rowOf('fast').waitFor();
  await contextMenu('fast', 'Set as Default');
  const defaults = await settle('one default', async () => {
    const all = (await get('storageclasses')).items;
    const marked = all.filter((c) => c.metadata.annotations?.['storageclass.kubernetes.io/is-default-class'] === 'true').map((c) => c.metadata.name);
    return marked.length === 1 && marked[0] === 'fast' ? all : null;
  });
  assert.equal(defaults.find((c) => c.metadata.name === 'fast').metadata.annotations.tier, 'ssd');
  await rowOf('fast').getByText('Default').waitFor();

  // A press outside the table clears the selection; with both rows selected the entry only says so.
  await page.getByRole('heading', { name: 'Storage Classes' }).click();
  assert.equal(await page.locator('tr[aria-selected="true"]').count(), 0);
  await rowOf('standard').click({ modifiers: ['Control'] });
  await rowOf('fast').click({ modifiers: ['Control'] });
  assert.equal(await page.locator('tr[aria-selected="true"]').count(), 2);
  await contextMenu('standard', 'Set as Default');
  await page.getByText('Please select only one StorageClass to set as default.').waitFor();
  await page.getByRole('button', { name: 'OK' }).click();
});

test('replica sets: a delete with Orphan keeps the pods', async () => {
  await seed(stack, `apiVersion: apps/v1
kind: ReplicaSet
metadata: {name: loose, namespace: act}
spec:
  replicas: 2
  selector: {matchLabels: {app: loose}}
  template:
    metadata: {labels: {app: loose}}
    spec: {containers: [{name: main, image: nginx:1.25}]}
`);
  const owned = async () => (await get('pods', '-n', 'act', '-l', 'app=loose')).items;
  await settle('two pods', async () => (await owned()).length === 2);
  await openList('replicasets');
  await rowOf('/loose').waitFor();
  await contextMenu('/loose', 'Delete');
  const dialog = page.getByRole('dialog', { name: 'Confirm ReplicaSet Deletion' });
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await rowOf('/loose').waitFor({ state: 'detached' });
  await settle('the replica set gone', async () => (await get('replicasets', '-n', 'act')).items.every((r) => r.metadata.name !== 'loose'));
  const pods = await owned();
  assert.equal(pods.length, 2);
  assert.ok(pods.every((p) => !p.metadata.deletionTimestamp));
  assert.deepEqual(errors, []);
});

test('pods: "Restart" recreates a pod its controller owns, and stops with its failure on a pod of its own', async () => {
  await seed(stack, `apiVersion: apps/v1
kind: ReplicaSet
metadata: {name: keeper, namespace: act}
spec:
  replicas: 1
  selector: {matchLabels: {app: keeper}}
  template:
    metadata: {labels: {app: keeper}}
    spec: {containers: [{name: main, image: nginx:1.25}]}
---
apiVersion: v1
kind: Pod
metadata: {name: loner, namespace: act}
spec: {containers: [{name: main, image: nginx:1.25}]}
`);
  const keeperPods = async () => (await get('pods', '-n', 'act', '-l', 'app=keeper')).items.filter((p) => !p.metadata.deletionTimestamp);
  const [first] = await settle('the owned pod', async () => ((await keeperPods()).length === 1 ? keeperPods() : null));
  await openList('pods');
  await rowOf(`/${first.metadata.name}`).waitFor();
  await contextMenu(`/${first.metadata.name}`, 'Restart');
  await settle('a new pod in its place', async () => {
    const now = await keeperPods();
    return now.length === 1 && now[0].metadata.name !== first.metadata.name;
  });
  await contextMenu('/loner', 'Restart');
  await page.getByText('Failed to restart pod(s)').waitFor();
  assert.ok((await get('pod', 'loner', '-n', 'act')).metadata.uid);
});
