// Investigations in Chromium against the real service, the fake API server
// and the orchestrator double: the dialog with attached logs, the live and
// the stored report, failures, the tasks page and the runbooks heading.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { seed, until } from './kube.mjs';
import { startStack } from './stack.mjs';

let stack;

before(async () => {
  stack = await startStack({ contexts: [{ name: 'fake' }] });
  await seed(
    stack,
    `apiVersion: v1
kind: Pod
metadata: {name: web-1, namespace: default, labels: {app: web}}
spec:
  containers: [{name: app, image: nginx:1.25}]
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: default}
spec:
  replicas: 0
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers: [{name: app, image: nginx:1.25}]
---
apiVersion: v1
kind: Event
metadata: {name: web-1.pulled, namespace: default}
type: Normal
reason: Pulled
message: "Container image pulled"
lastTimestamp: "${new Date().toISOString().replace(/\.\d+Z$/, 'Z')}"
source: {component: kubelet}
involvedObject: {kind: Pod, name: web-1, namespace: default}
`,
  );
});
after(async () => {
  await stack?.stop();
});
beforeEach(async () => {
  await fetch(`${stack.orchestrator.url}/__fake/reset`, { method: 'POST' });
});

const orchestrator = (path, init) => fetch(`${stack.orchestrator.url}${path}`, init);
const patchState = (value) => orchestrator('/__fake/state', { method: 'PATCH', body: JSON.stringify(value) });
const fail = (method, path, status = 503, count = 1) => orchestrator('/__fake/fail', { method: 'POST', body: JSON.stringify({ method, path, status, count }) });
async function requests(path, method) {
  const all = await (await orchestrator('/__fake/requests')).json();
  return all.filter((r) => r.path === `/orchestrator/api${path}` && (!method || r.method === method));
}
const taskOf = async (id) => (await (await orchestrator('/__fake/state')).json()).tasks.find((t) => t.task_id === id);

async function openPage(route) {
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'fake' } });
  await page.goto(`${stack.relay.url}/index.html#${route}`);
  return { page, errors };
}

async function screenshot(page, name) {
  const dir = process.env.ZX_SCREENSHOT_DIR;
  if (!dir) return;
  await mkdir(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `investigations-${name}.png`), fullPage: true });
}

async function openDialog(page) {
  const dialog = page.getByRole('dialog', { name: 'Investigation Task' });
  for (let i = 0; i < 40 && !(await dialog.isVisible()); i++) {
    await page.keyboard.press('Control+e');
    await page.waitForTimeout(250);
  }
  await dialog.waitFor();
  return dialog;
}

test('an investigation: Ctrl+E, a prompt and a pod log, the live report in order, the bell, the title, and the stored report after a reload', async () => {
  await patchState({ investigationEventDelayMs: 150 });
  const { page, errors } = await openPage('/dashboard/explore/pods');
  const dialog = await openDialog(page);
  await dialog.getByRole('textbox').first().fill('why does web-1 restart?');
  await dialog.getByRole('button', { name: 'Add Logs' }).click();
  await page.getByRole('button', { name: 'Attach logs of web-1/app' }).click();
  await dialog.getByTestId('log-chip').getByText('web-1/app').waitFor();
  await dialog.getByRole('button', { name: 'Start Investigation' }).click();
  await page.getByText('Investigation Started').waitFor();
  const [submit] = await requests('/investigate', 'POST');
  assert.equal(submit.body.prompt, 'why does web-1 restart?');
  assert.equal(submit.body.model, 'openai/gpt-4o-mini');
  assert.equal(submit.body.context.kubecontext, 'fake');
  assert.equal(submit.body.log_context[0].log_name, 'web-1/app');
  assert.equal(typeof submit.body.log_context[0].log_content, 'string');
  const taskId = (await (await orchestrator('/__fake/state')).json()).tasks[0].task_id;
  await page.getByText(`Task ID: ${taskId}`).waitFor();
  await dialog.waitFor({ state: 'hidden' });

  await page.getByRole('button', { name: 'View Task' }).click();
  await page.getByTestId('report-status').getByText('Progressing').waitFor();
  await page.getByRole('button', { name: 'Stop Investigation' }).waitFor();
  await page.getByTestId('report-status').getByText('Completed').waitFor({ timeout: 20_000 });
  const steps = await page.getByTestId('analysis-step').allTextContents();
  // The last six steps show; the rest behind "<n> previous tasks".
  await page.getByRole('button', { name: /previous tasks$/ }).click();
  const all = (await page.getByTestId('analysis-step').allTextContents()).map((t) => t.split(/(?=[A-Z])/)[0]);
  assert.ok(steps.length === 6, `${steps.length} steps shown`);
  const titles = await page.getByTestId('analysis-step').locator('span.font-medium').allTextContents();
  assert.equal(titles.filter((t) => t === 'Investigation Started').length, 1);
  assert.deepEqual(titles.slice(0, 3), ['Investigation Started', 'Investigation Plan Created', 'Todo: Read the pod logs']);
  assert.equal(titles.at(-1), 'Investigation Complete');
  assert.ok(all.length > 6);
  await page.getByRole('list', { name: 'Investigation plan' }).getByText('Check the memory limits').waitFor();
  await page.getByTestId('check').getByText('ISSUES FOUND').waitFor();
  assert.equal(await page.getByLabel('Pattern Confidence').textContent(), '90%');
  assert.equal(await page.getByLabel('Task Duration').textContent(), '1m 5s');
  assert.equal(await page.getByLabel('Services Affected').textContent(), '2');
  assert.equal(await page.getByLabel('Impacted Since').textContent(), '1h ago');
  await page.locator('strong', { hasText: 'web' }).first().waitFor();
  await page.locator('code', { hasText: '512Mi' }).waitFor();
  // The short title is generated once.
  await page.getByTestId('report-title').getByText('Investigation summary').waitFor();
  assert.equal((await requests('/generate/title', 'POST')).length, 1);
  await page.getByRole('button', { name: 'Notifications' }).click();
  await page.getByText(`Investigation ${taskId}`).waitFor();
  await page.keyboard.press('Escape');
  await screenshot(page, 'report');

  // A reload reads the stored, completed task: no stream, no second announcement.
  const streamsBefore = (await requests(`/investigate/${taskId}/event`)).length;
  await page.reload();
  await page.getByTestId('report-status').getByText('Completed').waitFor();
  await page.getByTestId('analysis-step').first().waitFor();
  assert.equal((await requests(`/investigate/${taskId}/event`)).length, streamsBefore);
  await page.getByRole('button', { name: 'Notifications' }).click();
  assert.equal(await page.getByText(`Investigation ${taskId}`).count(), 1);
  assert.deepEqual(errors, []);
});

test('"Investigate" on the pod list, on a managed pod and on a normal event opens the dialog about that pod, and the start names it', async () => {
  const { page, errors } = await openPage('/dashboard/explore/pods?namespace=default');
  const dialog = page.getByRole('dialog', { name: 'Investigation Task' });
  const start = async (prompt) => {
    await dialog.getByText('Pod/web-1', { exact: true }).waitFor();
    await dialog.getByRole('textbox').first().fill(prompt);
    await dialog.getByRole('button', { name: 'Start Investigation' }).click();
    await dialog.waitFor({ state: 'hidden' });
    let sent;
    await until(async () => (sent = (await requests('/investigate', 'POST')).find((r) => r.body.prompt === prompt)), `the start of "${prompt}"`);
    assert.equal(sent.body.context.resource_name, 'web-1');
    assert.equal(sent.body.context.resource_type, 'Pod');
  };
  const investigate = async (row) => {
    await row.getByRole('button', { name: 'Row actions' }).click();
    await page.getByRole('menuitem', { name: 'Investigate', exact: true }).click();
  };

  await investigate(page.locator('tr[data-row$="/web-1"]'));
  await start('from the pod list');

  await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/deployments/default/web?tab=pods`);
  await page.getByText('Managed Pods').waitFor();
  await page.getByRole('button', { name: 'Investigate', exact: true }).click();
  await start('from the managed pods');

  await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/events?namespace=default`);
  await investigate(page.locator('tr', { hasText: 'Container image pulled' }));
  await start('from a normal event');
  assert.deepEqual(errors, []);
});

test('failures: a failed submit keeps the prompt and "Retry" sends it; a dropped stream keeps its steps', async () => {
  await fail('POST', '/api/investigate', 503);
  const { page } = await openPage('/dashboard/investigations');
  const dialog = await openDialog(page);
  const box = dialog.getByRole('textbox').first();
  await box.fill('check the dns');
  await dialog.getByRole('button', { name: 'Start Investigation' }).click();
  await page.getByText('Investigation Failed').waitFor();
  await page.getByText('Failed to submit investigation: 503').waitFor();
  await dialog.waitFor({ state: 'hidden' });
  assert.equal(await (await openDialog(page)).getByRole('textbox').first().inputValue(), 'check the dns');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'hidden' });
  await page.getByRole('button', { name: 'Retry' }).click();
  await page.getByText('Investigation Started').waitFor();
  const submits = await requests('/investigate', 'POST');
  assert.deepEqual(submits.map((r) => r.body.prompt), ['check the dns', 'check the dns']);

  // A stream that ends with a failure midway: the steps stay, the page says so.
  const taskId = (await (await orchestrator('/__fake/state')).json()).tasks[0].task_id;
  const data = (v) => `data: ${JSON.stringify(v)}\n\n`;
  stack.orchestrator.scriptStream(`/api/investigate/${taskId}/event`, [
    data({ type: 'investigation_started', task_id: taskId, title: 'Checking DNS lookups' }),
    data({ type: 'analysis_step', title: 'Reading CoreDNS', detail: 'two pods', timestamp: 'a' }),
    data({ type: 'error', error: 'The model stopped answering' }),
  ]);
  await page.goto(`${stack.relay.url}/index.html#/dashboard/tasks/report/${taskId}`);
  await page.getByTestId('report-status').getByText('Error').waitFor();
  await page.getByText('Reading CoreDNS').waitFor();
  await page.getByText('The model stopped answering').first().waitFor();
});

function seededTasks(n) {
  const now = Date.now();
  return Array.from({ length: n }, (_, i) => ({
    task_id: `t-${String(i + 1).padStart(2, '0')}`,
    title: i === 4 ? 'Node pressure on worker' : `Task number ${i + 1}`,
    status: i < 2 ? 'processed' : i === 2 ? 'cancelled' : 'completed',
    severity: ['critical', 'high', 'medium', 'low'][i % 4],
    tags: i === 0 ? ['pods', 'prod', 'dns'] : [],
    duration: 60 + i,
    created_at: new Date(now - i * 3_600_000 * 20).toISOString(),
    resolved: 'no',
    events: [],
    sub_tasks: [],
    summary: `Summary ${i + 1}`,
    remediation: 'Restart it.',
  }));
}

test('tasks: pages, search, tabs, resolve, stop, a confirmed delete, and the chat hand-over', async () => {
  const tasks = seededTasks(11);
  await patchState({ tasks, investigations: Object.fromEntries(tasks.map((t) => [t.task_id, { task_id: t.task_id, prompt: t.title }])) });
  const { page, errors } = await openPage('/dashboard/investigations');
  await page.getByText('Showing 1 to 9 of 11 tasks').waitFor();
  assert.equal(await page.getByTestId('task-row').count(), 9);
  assert.equal(await page.getByLabel('Ongoing Tasks').textContent(), '2');
  assert.equal(await page.getByLabel('Complete Tasks').textContent(), '8');
  await page.getByRole('button', { name: '+1' }).count();
  await page.getByText('+1').waitFor();
  await screenshot(page, 'tasks');
  await page.getByRole('button', { name: '2', exact: true }).click();
  await page.getByText('Showing 10 to 11 of 11 tasks').waitFor();
  assert.equal(await page.getByTestId('task-row').count(), 2);
  await page.getByLabel('Search tasks').fill('PRESSURE');
  await page.getByText('Showing 1 to 1 of 1 tasks').waitFor();
  await page.getByLabel('Search tasks').fill('nothing like this');
  await page.getByText('No tasks found matching "nothing like this"').waitFor();
  await page.getByLabel('Search tasks').fill('');
  await page.getByRole('tab', { name: 'Stopped (1)' }).click();
  await page.getByText('Showing 1 to 1 of 1 tasks').waitFor();
  await page.getByRole('tab', { name: 'All (11)' }).click();

  const actions = (id) => page.getByRole('button', { name: `Actions for ${id}` });
  await actions('t-01').click();
  await page.getByRole('menuitem', { name: 'Mark as Resolved' }).click();
  await page.getByText('Task marked as resolved').waitFor();
  await until(async () => (await taskOf('t-01')).resolved === 'yes', 'the task to be resolved');
  await actions('t-02').click();
  await page.getByRole('menuitem', { name: 'Stop' }).click();
  await page.getByText('Investigation stopped successfully').waitFor();
  await until(async () => (await taskOf('t-02')).status === 'cancelled', 'the task to stop');
  await actions('t-04').click();
  await page.getByRole('menuitem', { name: 'Delete' }).click();
  const confirm = page.getByRole('dialog', { name: 'Delete Task' });
  await confirm.getByText('Are you sure you want to delete the task "Task number 4"?').waitFor();
  await confirm.getByRole('button', { name: 'Delete' }).click();
  await page.getByText('Investigation deleted').waitFor();
  await until(async () => (await taskOf('t-04')) === undefined, 'the task to go');
  await page.getByText('Showing 1 to 9 of 10 tasks').waitFor();

  // The report of a finished task hands it to the chat.
  await page.getByTestId('task-row').filter({ hasText: 'Node pressure on worker' }).click();
  await page.getByTestId('report-status').getByText('Completed').waitFor();
  await page.getByRole('button', { name: 'Open Chat' }).click();
  await page.getByText('Task details added to chat').waitFor();
  const drawer = page.locator('aside[aria-label="Assistant"]');
  await drawer.getByTestId('content-chip').getByText('Task: Node pressure o...').waitFor();
  assert.deepEqual(errors, []);
});

test('runbooks: the heading and the title', async () => {
  const { page } = await openPage('/dashboard/runbooks');
  await page.getByRole('heading', { name: 'Runbooks' }).waitFor();
  await until(async () => (await page.locator('header, [data-testid="title-bar"]').first().textContent())?.includes('Runbooks'), 'the title bar');
});
