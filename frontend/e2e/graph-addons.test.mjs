// The graph view's elements that read the routes of the metrics add-ons and
// the security operator: a pod's metrics in the details panel (the fake's
// metrics API on and off) and a deployment's resource analysis (without the
// operator's report kinds, then with them and a seeded audit report).
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { CLUSTER, card, clickCard, graphAddress, isKind, newGraphPage } from './graph-steps.mjs';
import { fake, kubectlOk, seed } from './kube.mjs';
import { startStack } from './stack.mjs';

let stack;
const WEB = { resourceType: 'deployments', namespace: 'shop', group: 'apps', version: 'v1', name: 'web' };

before(async () => {
  stack = await startStack({ contexts: [{ name: CLUSTER }] });
  await seed(
    stack,
    `apiVersion: v1
kind: Namespace
metadata: {name: shop}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: shop}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}, annotations: {fake.zx/cpu: 40m, fake.zx/memory: 48Mi}}
    spec: {containers: [{name: main, image: nginx:1.25, resources: {requests: {cpu: 100m, memory: 64Mi}, limits: {cpu: 200m, memory: 128Mi}}}]}
`,
  );
  await kubectlOk(stack, 'rollout', 'status', 'deployment/web', '-n', 'shop', '--timeout=60s');
});
after(async () => stack?.stop());

test('the pod panel shows CPU and Memory with the metrics API on, and "Metrics Not Available" with it off', async () => {
  const { page, errors } = await newGraphPage(stack);
  await page.goto(graphAddress(stack, WEB));
  await clickCard(page, await card(page, isKind('pods'), 'pod'));
  const panel = page.getByTestId('details-panel');
  await panel.getByTestId('metric-CPU').waitFor();
  await panel.getByTestId('metric-Memory').waitFor();
  assert.match(await panel.getByTestId('metric-CPU').textContent(), /Requested: 100m/);

  await fake(stack, 'switches', { metrics: false });
  await page.reload();
  await clickCard(page, await card(page, isKind('pods'), 'pod'));
  await panel.getByText('Metrics Not Available').waitFor();
  await panel.getByText('Metrics server is not setup or metrics data is not available for this resource.').waitFor();
  await fake(stack, 'switches', { metrics: true });
  assert.deepEqual(errors, []);
  await page.close();
});

test('a Ctrl-click on the deployment: "Trivy Not Installed", then the audit checks once the report kinds and a report exist', async () => {
  const { page, errors } = await newGraphPage(stack);
  await page.goto(graphAddress(stack, WEB));
  await clickCard(page, await card(page, isKind('deployments'), 'deployment'), { modifier: true });
  const drawer = page.getByTestId('security-drawer');
  await drawer.getByText('Trivy Not Installed').waitFor();
  await drawer.getByText('Trivy Operator is required for security audit reports.').waitFor();
  await page.keyboard.press('Escape');

  await seed(stack, await readFile(new URL('../../tests/fake-apiserver/fixtures/security-crds.yaml', import.meta.url), 'utf8'));
  await seed(
    stack,
    `apiVersion: aquasecurity.github.io/v1alpha1
kind: ConfigAuditReport
metadata:
  name: replicaset-web
  namespace: shop
  labels: {trivy-operator.resource.kind: Deployment, trivy-operator.resource.name: web, trivy-operator.resource.namespace: shop}
report:
  summary: {criticalCount: 0, highCount: 1, mediumCount: 1, lowCount: 0}
  checks:
  - {checkID: KSV001, title: Process can elevate its own privileges, description: A program inside the container can elevate its own privileges., severity: HIGH, category: Kubernetes Security Check, success: false, messages: ["Container 'main' should set 'securityContext.allowPrivilegeEscalation' to false"]}
  - {checkID: KSV011, title: CPU not limited, description: Enforcing CPU limits prevents DoS via resource exhaustion., severity: MEDIUM, category: Kubernetes Security Check, success: true}
---
apiVersion: aquasecurity.github.io/v1alpha1
kind: ConfigAuditReport
metadata:
  name: service-web
  namespace: shop
  labels: {trivy-operator.resource.kind: Service, trivy-operator.resource.name: web, trivy-operator.resource.namespace: shop}
report:
  summary: {criticalCount: 3, highCount: 0, mediumCount: 0, lowCount: 0}
  checks: []
`,
  );
  await clickCard(page, await card(page, isKind('deployments'), 'deployment'), { modifier: true });
  const table = drawer.getByTestId('audit-table');
  await table.waitFor();
  assert.equal(await drawer.getByTestId('total-High').textContent(), '1');
  assert.equal(await drawer.getByTestId('total-Critical').textContent(), '0', "the service's report is not the deployment's");
  await table.getByText('Process can elevate its own privileges').waitFor();
  await table.getByText('FAIL').waitFor();
  await table.getByText('PASS').waitFor();
  await drawer.getByPlaceholder('Search configuration checks...').fill('pass');
  await drawer.getByText('Process can elevate its own privileges').waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  await page.close();
});
