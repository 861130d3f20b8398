// The graph view's element that reads the pod metrics route of the metrics
// add-ons: a pod's metrics in the details panel, the fake's metrics API on and off.
import assert from 'node:assert/strict';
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
