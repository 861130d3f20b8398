// The resource graph view against the real service and the fake API server:
// a deployment the fake rolls out, its canvas and attack path, the details
// panel, the security drawer's container, image, ingress and deployment cards
// (the last without the security operator's report kinds, then with them and
// seeded audit reports), a deleted object, and a node with 2,000 running pods. Cards are clicked with the mouse
// where the browser-test hook says they are drawn.
import assert from 'node:assert/strict';
import { mkdir, readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { CLUSTER, card, clickCard, graphAddress, isKind, newGraphPage, settledNodes } from './graph-steps.mjs';
import { fake, kubectlOk, seed, until } from './kube.mjs';
import { startStack } from './stack.mjs';

let stack;
const WEB = { resourceType: 'deployments', namespace: 'shop', group: 'apps', version: 'v1', name: 'web' };

const SHOP = `apiVersion: v1
kind: Namespace
metadata: {name: shop}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: shop, labels: {app: web}}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web, tier: front}}
    spec: {containers: [{name: main, image: registry.example:5000/shop/web:1.4}]}
---
apiVersion: v1
kind: Service
metadata: {name: web, namespace: shop}
spec: {selector: {app: web}, ports: [{port: 80, targetPort: 8080, protocol: TCP, name: http}]}
---
apiVersion: networking.k8s.io/v1
kind: Ingress
metadata: {name: shop-edge, namespace: shop}
spec:
  rules:
  - host: shop.example
    http: {paths: [{path: /checkout, pathType: Prefix, backend: {service: {name: web, port: {number: 80}}}}]}
`;

before(async () => {
  stack = await startStack({ contexts: [{ name: CLUSTER }] });
  await seed(stack, SHOP);
  await kubectlOk(stack, 'rollout', 'status', 'deployment/web', '-n', 'shop', '--timeout=60s');
});
after(async () => stack?.stop());

test('the canvas shows "Loading resource graph..." and then the cards, asked with the object as the body', async () => {
  const { page, errors, canvasRequests } = await newGraphPage(stack);
  // Hold the graph's answer, so that the loading line can be seen.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/__relay?url=*canvas*', async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(graphAddress(stack, WEB));
  await page.getByText('Loading resource graph...').waitFor();
  release();
  const nodes = await settledNodes(page);
  await page.getByText('Loading resource graph...').waitFor({ state: 'detached' });
  assert.deepEqual(canvasRequests.map((r) => [new URL(r.url).pathname, new URL(r.url).search]), [[`/api/v1/cluster/${CLUSTER}/canvas`, '']]);
  assert.deepEqual(canvasRequests[0].body, { namespace: 'shop', group: 'apps', version: 'v1', resource_type: 'deployments', resource_name: 'web' });
  const kinds = new Set(nodes.map((n) => n.label.split('\n')[0]));
  for (const kind of ['deployments', 'replicasets', 'pods']) assert.ok(kinds.has(kind), `a ${kind} card among ${[...kinds]}`);
  assert.ok(nodes.some((n) => n.label === 'deployments\nweb'));
  assert.ok(!nodes.some((n) => n.type === 'container' || n.type === 'image'), 'no containers without the attack path');
  const edges = await page.evaluate(() => window.__zxGraph.edges());
  assert.ok(edges.length >= 2 && edges.every((e) => nodes.some((n) => n.id === e.source) && nodes.some((n) => n.id === e.target)));
  assert.deepEqual(errors, []);
  await page.close();
});

test('"Attack Path" adds attackPath=true and asks for the attack path: containers, images and the ingress appear', async () => {
  const { page, errors, canvasRequests } = await newGraphPage(stack);
  await page.goto(graphAddress(stack, WEB));
  await settledNodes(page);
  await page.getByRole('button', { name: 'Attack Path' }).click();
  await until(async () => page.url().includes('attackPath=true'), 'attackPath=true in the address');
  await until(async () => (await page.evaluate(() => window.__zxGraph?.ready && window.__zxGraph.nodes().some((n) => n.type === 'image'))), 'the attack-path graph');
  const nodes = await settledNodes(page);
  assert.equal(new URL(canvasRequests.at(-1).url).search, '?query=attack-path');
  assert.deepEqual(
    nodes.filter((n) => n.type !== 'resource').map((n) => n.label),
    ['Container\nmain', 'Image\nweb:1.4'],
  );
  assert.ok(nodes.some((n) => n.label === 'ingresses\nshop-edge') && nodes.some((n) => n.label === 'services\nweb'));
  // Columns read left to right: ingress, service, deployment, replica set, pod, container, image.
  const x = (pred) => nodes.find(pred).x;
  const order = [isKind('ingresses'), isKind('services'), isKind('deployments'), isKind('replicasets'), isKind('pods'), (n) => n.type === 'container', (n) => n.type === 'image'].map(x);
  assert.deepEqual([...order].sort((a, b) => a - b), order);
  const shots = process.env.ZX_SCREENSHOT_DIR;
  if (shots) {
    await mkdir(shots, { recursive: true });
    await page.screenshot({ path: `${shots}/graph-attack-path.png` });
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('a click on a pod opens the panel, which moves to another corner; Ctrl-clicks open the drawer of a container and an image', async () => {
  const { page, errors } = await newGraphPage(stack);
  await page.goto(graphAddress(stack, { ...WEB, attackPath: true }));
  await clickCard(page, await card(page, isKind('pods'), 'pod'));
  const panel = page.getByTestId('details-panel');
  await panel.getByText('Containers (1)').waitFor();
  await panel.getByText('Status', { exact: true }).waitFor();
  await panel.getByText('Running', { exact: true }).waitFor();
  await panel.getByText('Labels (3)').waitFor();
  await panel.getByText('Image: web:1.4').waitFor();
  assert.equal(await panel.getAttribute('data-corner'), 'Top Right');
  // The clicked card stands clear of the panel.
  const clicked = await card(page, isKind('pods'), 'pod');
  const zoom = await page.evaluate(() => window.__zxGraph.zoom());
  const over = await panel.boundingBox();
  const apart = clicked.x + 160 * zoom <= over.x || clicked.x - 160 * zoom >= over.x + over.width || clicked.y + 44 * zoom <= over.y || clicked.y - 44 * zoom >= over.y + over.height;
  assert.ok(apart, `the card at ${clicked.x},${clicked.y} is clear of the panel at ${JSON.stringify(over)}`);
  const before = await panel.boundingBox();
  await panel.getByRole('button', { name: 'Change panel position' }).click();
  await page.getByRole('menuitem', { name: 'Bottom Left' }).click();
  await until(async () => (await panel.getAttribute('data-corner')) === 'Bottom Left', 'the panel to move');
  const moved = await panel.boundingBox();
  assert.ok(moved.x < before.x && moved.y > before.y, 'bottom left of where it was');
  // Escape closes the position menu first, then the panel.
  await panel.getByRole('button', { name: 'Change panel position' }).click();
  await page.getByRole('menuitem', { name: 'Top Left' }).waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('menuitem', { name: 'Top Left' }).waitFor({ state: 'detached' });
  await panel.waitFor();
  await page.keyboard.press('Escape');
  await panel.waitFor({ state: 'detached' });

  const drawer = page.getByTestId('security-drawer');
  await clickCard(page, await card(page, (n) => n.type === 'container', 'container'), { modifier: true });
  await drawer.waitFor();
  await drawer.getByText('Container main').waitFor();
  assert.equal(await drawer.locator('[data-testid$="-analysis"]').count(), 0, 'a container has no analysis');
  await page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'detached' });

  // No scanner runs in this stack: the results fail and the drawer says nothing was found.
  await clickCard(page, await card(page, (n) => n.type === 'image', 'image'), { modifier: true });
  await drawer.getByText('Container Images (1)').waitFor();
  await drawer.getByText('registry.example:5000/shop/web:1.4', { exact: false }).first().waitFor();
  await drawer.getByText('No vulnerabilities found').waitFor();
  assert.equal(await drawer.getByTestId('total-Critical').textContent(), '0');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the ingress analysis lists the paths; a click copies one with "Copied to clipboard"', async () => {
  const { page, errors } = await newGraphPage(stack);
  await page.goto(graphAddress(stack, { ...WEB, attackPath: true }));
  await clickCard(page, await card(page, isKind('ingresses'), 'ingress'), { modifier: true });
  const drawer = page.getByTestId('security-drawer');
  await drawer.getByText('Service: web').waitFor();
  await drawer.getByText('Host: shop.example').waitFor();
  await drawer.getByTitle('Click to copy path').click();
  await page.getByText('Copied to clipboard').waitFor();
  await page.getByText('"/checkout" has been copied').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '/checkout');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a Ctrl-click on the deployment: "Trivy Not Installed", then its audit checks once the operator, its report kinds and reports exist', async () => {
  const { page, errors } = await newGraphPage(stack);
  await page.goto(graphAddress(stack, WEB));
  await clickCard(page, await card(page, isKind('deployments'), 'deployment'), { modifier: true });
  const drawer = page.getByTestId('security-drawer');
  await drawer.getByText('Trivy Not Installed').waitFor();
  await drawer.getByText('Trivy Operator is required for security audit reports.').waitFor();
  await page.keyboard.press('Escape');

  await seed(stack, await readFile(new URL('../../tests/fake-apiserver/fixtures/security-crds.yaml', import.meta.url), 'utf8'));
  // The operator's deployment, which the service takes as the sign that the operator runs.
  await seed(
    stack,
    JSON.stringify({
      apiVersion: 'apps/v1',
      kind: 'Deployment',
      metadata: { name: 'trivy-operator', namespace: 'trivy-system', labels: { 'app.kubernetes.io/name': 'trivy-operator' } },
      spec: { replicas: 0, selector: { matchLabels: { app: 'trivy' } }, template: { metadata: { labels: { app: 'trivy' } }, spec: { containers: [{ name: 'operator', image: 'registry.invalid/trivy:1' }] } } },
    }),
  );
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

test('the canvas of an object deleted meanwhile shows the service error', async () => {
  await seed(stack, SHOP.split('---')[1].replaceAll('name: web', 'name: brief').replaceAll('app: web', 'app: brief'));
  await kubectlOk(stack, 'delete', 'deployment', 'brief', '-n', 'shop');
  const { page, errors } = await newGraphPage(stack);
  await page.goto(graphAddress(stack, { ...WEB, name: 'brief' }));
  const line = page.getByText(/^Error: /);
  await line.waitFor();
  assert.match(await line.textContent(), /^Error: failed to get graph nodes: .*brief.*not found/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a node with 2,000 running pods draws, pans and zooms without a page error', async () => {
  await fake(stack, 'generate', { apiVersion: 'v1', kind: 'Pod', count: 2000, namespaces: 4, prefix: 'load' });
  await until(async () => {
    const out = await kubectlOk(stack, 'get', 'pods', '-A', '--field-selector=status.phase=Running', '-o', 'name');
    return out.split('\n').filter((l) => l.startsWith('pod/load-')).length === 2000;
  }, '2,000 running pods', 120_000);
  const { page, errors } = await newGraphPage(stack);
  await page.goto(graphAddress(stack, { resourceType: 'nodes', name: 'fake-node-1' }));
  const nodes = await settledNodes(page);
  assert.ok(nodes.filter(isKind('pods')).length >= 2000, `${nodes.length} cards`);
  const zoom = await page.evaluate(() => window.__zxGraph.zoom());
  const box = await page.getByTestId('graph-canvas').boundingBox();
  await page.mouse.move(box.x + 20, box.y + 20);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(box.x + 20 + i * 20, box.y + 20 + i * 10);
  await page.mouse.up();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 5; i++) await page.mouse.wheel(0, -200);
  await until(async () => (await page.evaluate(() => window.__zxGraph.zoom())) > zoom, 'the zoom to change');
  assert.deepEqual(errors, []);
  await page.close();
});
