// The tool dashboard, the metrics-server mark and the recon-mode refusals, against the real
// service's tool lookup, port forwards and operation queue on the fake API server.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, beforeEach, test } from 'node:test';
import { startStack } from './stack.mjs';
import { PROMETHEUS_ANSWERS, startMonitoringStandIn } from './monitoring-fixtures.mjs';

let stack;
let prom;
let grafana;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'fake' }] });
  prom = await startMonitoringStandIn(stack);
  // What the forwarded pod port answers.
  grafana = createServer((req, res) => res.writeHead(200, { 'Content-Type': 'text/plain' }).end('grafana dashboard'));
  await new Promise((r) => grafana.listen(0, '127.0.0.1', r));
  stack.apiserver.api.seed(
    [
      `apiVersion: v1\nkind: Service\nmetadata: {name: grafana, namespace: monitoring, labels: {app.kubernetes.io/name: grafana}}\nspec: {selector: {app: grafana}, ports: [{name: grpc, port: 9094, targetPort: 9094}, {name: http-web, port: 80, targetPort: web}]}\n`,
      `apiVersion: v1\nkind: Pod\nmetadata: {name: grafana-0, namespace: monitoring, labels: {app: grafana}, annotations: {fake.zx/port-3000: "127.0.0.1:${grafana.address().port}"}}\nspec: {containers: [{name: grafana, image: grafana, ports: [{name: web, containerPort: 3000}]}]}\n`,
    ].join('---\n'),
  );
  const running = () => stack.apiserver.store.get(stack.apiserver.api.kindOf('pods'), 'monitoring', 'grafana-0')?.status?.phase === 'Running';
  for (let i = 0; i < 200 && !running(); i++) await new Promise((r) => setTimeout(r, 50));
});
after(async () => {
  await prom?.close();
  await new Promise((r) => grafana?.close(r));
  await stack?.stop();
});
beforeEach(() => {
  prom.reset();
  prom.setAnswers(PROMETHEUS_ANSWERS);
  stack.orchestrator.state.settings.agents = { ...(stack.orchestrator.state.settings.agents ?? {}), recon: false };
});

async function openMonitoring() {
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'fake' } });
  await page.goto(`${stack.relay.url}/index.html#/dashboard/monitoring`);
  await page.getByRole('heading', { name: 'Monitoring' }).waitFor();
  return { page, errors };
}

const relayedTo = (part, method) => stack.relay.relayed.filter((r) => r.url.includes(part) && (!method || r.method === method));

test('the tool dashboard finds Grafana and opens it through a forward that answers', async () => {
  const { page } = await openMonitoring();
  await page.getByRole('button', { name: 'Open Grafana Dashboard' }).click();
  const dialog = page.getByRole('dialog', { name: 'Open Grafana Dashboard' });
  await dialog.getByText('Connect to Grafana dashboard in cluster fake').waitFor();
  await dialog.getByText('grafana.monitoring.svc.cluster.local').waitFor();
  // Of the ports 9094 "grpc" and 80 "http-web", the web one is picked.
  assert.equal(await dialog.getByLabel('Port', { exact: true }).inputValue(), '1');
  await dialog.getByRole('button', { name: 'Open Dashboard' }).click();
  await dialog.getByText('Grafana Dashboard Active').waitFor();
  const start = relayedTo('/portforward/start', 'POST').at(-1);
  assert.ok(start);
  const forwards = await (await fetch(`${stack.serviceUrl}/api/v1/portforward/?cluster=fake`)).json();
  const forward = forwards.find((f) => f.pod === 'grafana-0');
  // The named target port "web" went out as the pod's container port.
  assert.equal(forward.targetPort, '3000');
  assert.equal(forward.service, 'grafana');
  const reply = await fetch(`http://localhost:${forward.port}/`);
  assert.equal(await reply.text(), 'grafana dashboard');
  await dialog.getByText(`http://localhost:${forward.port}`).waitFor();
  await page.close();
});

test('the metrics-server mark installs, reads Ready, then uninstalls back to Not Installed', async () => {
  const { page } = await openMonitoring();
  const word = page.getByTestId('metrics-server-word');
  await word.filter({ hasText: 'Not Installed' }).waitFor();
  await page.getByTestId('metrics-server-widget').click();
  await page.getByRole('menuitem', { name: 'Install' }).click();
  const dialog = page.getByRole('dialog', { name: 'Metrics Server Installation' });
  await dialog.getByRole('radio', { name: /Local Cluster/ }).check();
  await dialog.getByRole('button', { name: 'Start Installation' }).click();
  await dialog.getByText(/Installation ID:/).waitFor();
  const install = stack.relay.relayed.find((r) => r.url.includes('/metrics/server/install'));
  assert.equal(install.method, 'POST');
  // The operation is read when asked, until it completes. The dialog's own reads can
  // complete it first, and then "Check Status" goes away.
  const done = dialog.getByText('Metrics server installation completed successfully!');
  const check = dialog.getByRole('button', { name: 'Check Status' });
  for (let i = 0; i < 100 && !(await done.isVisible()); i++) {
    if (await check.isVisible()) await check.click({ timeout: 2_000 }).catch(() => {});
    await page.waitForTimeout(300);
  }
  await done.waitFor();
  await dialog.getByRole('button', { name: 'Done' }).click();
  await word.filter({ hasText: /^Ready$/ }).waitFor({ timeout: 30_000 });

  await page.getByTestId('metrics-server-widget').click();
  const before = relayedTo('/operations/').length;
  await page.getByRole('menuitem', { name: 'Uninstall' }).click();
  await word.filter({ hasText: 'Not Installed' }).waitFor({ timeout: 60_000 });
  const polls = relayedTo('/operations/').slice(before);
  assert.ok(polls.length >= 1);
  await page.close();
});

const REFUSAL = "This action can't be performed while recon mode is on. Disable recon mode to proceed.";

async function openInRecon(path = 'monitoring') {
  stack.orchestrator.state.settings.agents = { ...(stack.orchestrator.state.settings.agents ?? {}), recon: true };
  const opened = await openMonitoring();
  if (path !== 'monitoring') await opened.page.goto(`${stack.relay.url}/index.html#/dashboard/${path}`);
  return opened;
}

test('recon mode refuses the metrics-server install and uninstall without a request', async () => {
  const { page } = await openInRecon();
  await page.getByTestId('metrics-server-word').filter({ hasText: /Installed|Ready/ }).waitFor();
  await page.getByTestId('metrics-server-widget').click();
  const install = page.getByRole('menuitem', { name: 'Install' });
  if (await install.isVisible()) {
    const before = relayedTo('/metrics/server/install').length;
    await install.click();
    const dialog = page.getByRole('dialog', { name: 'Metrics Server Installation' });
    await dialog.getByRole('button', { name: 'Start Installation' }).click();
    await page.getByText(REFUSAL).first().waitFor();
    assert.equal(relayedTo('/metrics/server/install').length, before);
  } else {
    const before = relayedTo('/metrics/server/uninstall').length;
    await page.getByRole('menuitem', { name: 'Uninstall' }).click();
    await page.getByText(REFUSAL).first().waitFor();
    assert.equal(relayedTo('/metrics/server/uninstall').length, before);
  }
  await page.close();
});

test('recon mode refuses the tool dashboard forward without a request', async () => {
  const { page } = await openInRecon();
  await page.getByRole('button', { name: 'Open Grafana Dashboard' }).click();
  const tool = page.getByRole('dialog', { name: 'Open Grafana Dashboard' });
  await tool.getByText('grafana.monitoring.svc.cluster.local').waitFor();
  const before = relayedTo('/portforward/start').length;
  await tool.getByRole('button', { name: 'Open Dashboard' }).click();
  await page.getByText(REFUSAL).first().waitFor();
  assert.equal(relayedTo('/portforward/start').length, before);
  await page.close();
});

test('recon mode refuses the OpenCost install without a request', async () => {
  const { page } = await openInRecon('cost');
  await page.getByRole('button', { name: 'Install OpenCost' }).click();
  const dialog = page.getByRole('dialog', { name: 'Install OpenCost' });
  await dialog.getByRole('button', { name: 'Install', exact: true }).click();
  await dialog.getByRole('button', { name: 'Install OpenCost' }).click();
  await page.getByText(REFUSAL).first().waitFor();
  assert.equal(relayedTo('/helm/release/install').length + relayedTo('/helm/repositories').length, 0);
  await page.close();
});
