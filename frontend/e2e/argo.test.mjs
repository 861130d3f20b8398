// The Argo CD page against the fake's argoproj.io custom resources.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { seed, until } from './kube.mjs';
import { startStack } from './stack.mjs';

let stack;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'dev' }] });
  await fetch(`${stack.orchestrator.url}/__fake/state`, {
    method: 'PATCH',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ clusters: { dev: { prometheus: { namespace: 'mon', service_address: 'prom:9090' }, argocd: { namespace: 'argocd', service_address: 'argocd-server:80', note: 'kept' } } } }),
  });
});
after(async () => stack?.stop());

const crd = (plural, kind) => `apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: ${plural}.argoproj.io}
spec:
  group: argoproj.io
  scope: Namespaced
  names: {plural: ${plural}, singular: ${kind.toLowerCase()}, kind: ${kind}, listKind: ${kind}List}
  versions: [{name: v1alpha1, served: true, storage: true, schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}}]
---
`;
const application = (name, project, repo, sync, health, resources = '[]', automated = false) => `apiVersion: argoproj.io/v1alpha1
kind: Application
metadata: {name: ${name}, namespace: argocd}
spec:
  project: ${project}
  source: {repoURL: "${repo}", targetRevision: main, path: deploy}
  destination: {server: "https://kubernetes.default.svc", namespace: ${name}}
${automated ? '  syncPolicy: {automated: {prune: true}}\n' : ''}status:
  sync: {status: ${sync}}
  health: {status: ${health}}
  reconciledAt: "2026-01-01T00:00:00Z"
  resources: ${resources}
  operationState: {phase: Succeeded, startedAt: "2026-01-01T00:00:00Z", finishedAt: "2026-01-01T00:01:00Z", message: done}
---
`;
const project = (name) => `apiVersion: argoproj.io/v1alpha1\nkind: AppProject\nmetadata: {name: ${name}, namespace: argocd}\nspec: {}\n---\n`;

test('cards, filters, the drawer, repository links and the connection', async () => {
  await seed(stack, crd('applications', 'Application') + crd('appprojects', 'AppProject'));
  await until(async () => (await fetch(`${stack.apiserver.url}/apis/argoproj.io/v1alpha1/applications`)).ok, 'the CRDs served');
  await seed(
    stack,
    project('shop') +
      project('ops') +
      application('web', 'shop', 'https://git.example/shop.git', 'Synced', 'Healthy', '[{kind: Deployment, name: web, namespace: web, status: Synced, health: {status: Healthy}}, {kind: ClusterRole, name: web-reader, status: Synced}]', true) +
      application('api', 'shop', 'https://git.example/shop.git', 'OutOfSync', 'Degraded') +
      application('jobs', 'ops', 'git@git.example:ops.git', 'OutOfSync', 'Progressing'),
  );
  const { page, errors } = await stack.newPage();
  await page.goto(`${stack.relay.url}/index.html#/dashboard/integrations/argo`);
  await until(async () => (await page.getByTestId('argo-app').count()) === 3, 'three applications');
  assert.match(await page.getByTestId('argo-stat-TOTAL APPLICATIONS').textContent(), /3/);
  assert.match(await page.getByTestId('argo-stat-SYNCED').textContent(), /1.*2 out of sync/);
  assert.match(await page.getByTestId('argo-stat-HEALTHY').textContent(), /1.*1 degraded/);
  assert.match(await page.getByTestId('argo-stat-PROJECTS').textContent(), /2.*1 progressing/);
  if (process.env.ZX_SCREENSHOT_DIR) await page.screenshot({ path: `${process.env.ZX_SCREENSHOT_DIR}/argo.png` });

  await page.getByLabel('Project').selectOption('shop');
  await page.getByLabel('Sync status').selectOption('OutOfSync');
  await until(async () => (await page.getByTestId('argo-app').allTextContents()).length === 1, 'one application');
  assert.match(await page.getByTestId('argo-app').textContent(), /api/);
  await page.getByLabel('Project').selectOption('All');
  await page.getByLabel('Sync status').selectOption('All');
  await page.getByPlaceholder('Search applications...').fill('OPS.GIT');
  await until(async () => (await page.getByTestId('argo-app').count()) === 1, 'the search');
  await page.getByPlaceholder('Search applications...').fill('');

  // The drawer; https opens, "git@…" is refused by the one opener.
  await page.getByTestId('argo-app').filter({ hasText: 'web' }).first().click();
  const drawer = page.getByRole('dialog');
  await drawer.getByText('Resources (2)').waitFor();
  await drawer.getByText('Automated', { exact: true }).waitFor();
  await drawer.getByRole('button', { name: 'https://git.example/shop.git' }).click();
  await page.getByText('Repository URL opened in external browser').waitFor();
  assert.ok(stack.relay.relayed.some((r) => r.url.includes('/externalUrl?url=https%3A%2F%2Fgit.example%2Fshop.git')));
  await drawer.getByRole('row').filter({ hasText: 'web-reader' }).click();
  await page.waitForURL(/#\/dashboard\/explore\/clusterroles\/web-reader$/);
  await page.goBack();
  await until(async () => (await page.getByTestId('argo-app').count()) === 3 && (await page.getByRole('dialog').count()) === 0, 'the page again, without the drawer');
  await page.getByTestId('argo-app').filter({ hasText: 'jobs' }).click();
  const before = stack.relay.relayed.length;
  await page.getByRole('dialog').getByRole('button', { name: 'git@git.example:ops.git' }).click();
  await page.getByText('Failed to open repository URL').waitFor();
  assert.ok(!stack.relay.relayed.slice(before).some((r) => r.url.includes('externalUrl')));
  await page.keyboard.press('Escape');

  // A saved connection keeps the double's other keys and members; an empty service is refused.
  await page.getByRole('button', { name: 'ArgoCD settings' }).click();
  const dialog = page.getByRole('dialog', { name: 'ArgoCD Proxy Settings' });
  await dialog.getByLabel('Service').fill('');
  await dialog.getByRole('button', { name: 'Save Settings' }).click();
  await dialog.getByText('Service cannot be empty').waitFor();
  await dialog.getByLabel('Service').fill('argocd-server:443');
  await dialog.getByRole('button', { name: 'Save Settings' }).click();
  await page.getByText('ArgoCD configuration saved for cluster dev').waitFor();
  const state = await (await fetch(`${stack.orchestrator.url}/__fake/state`)).json();
  assert.deepEqual(state.clusters.dev, {
    prometheus: { namespace: 'mon', service_address: 'prom:9090' },
    argocd: { namespace: 'argocd', service_address: 'argocd-server:443', note: 'kept' },
  });
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('dev.argocdConfig'))).externalConfig.argocd.service, 'argocd-server:443');
  assert.deepEqual(errors, []);
  await page.close();
});
