// The assistant drawer in Chromium against the real service, the fake API
// server, the orchestrator double and the monitoring stand-in (as
// Alertmanager, behind a fake Service): streamed answers, approvals, cancel,
// sessions, attachments, hostile answers, code blocks, an orchestrator that
// is down, and the model selector.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { startFakePrometheus } from '../../tests/fake-prometheus/fake-prometheus.mjs';
import { seed, until } from './kube.mjs';
import { startStack } from './stack.mjs';

let stack;
let prom;

const data = (value) => `data: ${JSON.stringify(value)}\n\n`;
const DONE = 'data: [DONE]\n\n';

before(async () => {
  stack = await startStack({ contexts: [{ name: 'fake' }] });
  prom = await startFakePrometheus();
  await seed(
    stack,
    `apiVersion: v1
kind: Namespace
metadata: {name: monitoring}
---
apiVersion: v1
kind: Service
metadata:
  name: kube-prometheus-stack-alertmanager
  namespace: monitoring
  annotations: {fake.zx/proxy-target: "http://127.0.0.1:${prom.port}"}
spec:
  ports: [{name: http-web, port: 9093}]
---
apiVersion: v1
kind: Pod
metadata: {name: api-calm, namespace: default}
spec:
  containers: [{name: main, image: nginx:1.25}]
---
apiVersion: v1
kind: Pod
metadata: {name: api-crashing, namespace: default}
spec:
  containers: [{name: main, image: nginx:1.25}]
status:
  phase: Running
  containerStatuses: [{name: main, ready: false, restartCount: 7, image: nginx:1.25, imageID: "", state: {waiting: {reason: CrashLoopBackOff}}}]
---
apiVersion: v1
kind: Secret
metadata: {name: db-login, namespace: default}
type: Opaque
data: {password: c3VwZXJzZWNyZXQ=}
`,
  );
});
after(async () => {
  await stack?.stop();
  await prom?.close();
});
beforeEach(async () => {
  await fetch(`${stack.orchestrator.url}/__fake/reset`, { method: 'POST' });
});

async function chatRequests() {
  const all = await (await fetch(`${stack.orchestrator.url}/__fake/requests`)).json();
  return all.filter((r) => r.method === 'POST' && r.path === '/orchestrator/api/chat');
}

async function orchestratorRequests(path) {
  const all = await (await fetch(`${stack.orchestrator.url}/__fake/requests`)).json();
  return all.filter((r) => r.path === `/orchestrator/api${path}`);
}

async function openPage(route = '/dashboard/explore/pods') {
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'fake' } });
  await page.goto(`${stack.relay.url}/index.html#${route}`);
  const drawer = page.locator('aside[aria-label="Assistant"]');
  // The page may still be mounting its shell: press until the drawer shows.
  for (let i = 0; i < 40 && (await drawer.getAttribute('data-state', { timeout: 1000 }).catch(() => null)) !== 'open'; i++) {
    await page.keyboard.press('Control+l');
    await page.waitForTimeout(250);
  }
  await until(async () => (await drawer.getAttribute('data-state')) === 'open', 'the drawer to open');
  return { page, errors, drawer, input: drawer.getByRole('textbox', { name: 'Message' }) };
}

async function ask(input, text) {
  await input.fill(text);
  await input.press('Enter');
}

async function screenshot(page, name) {
  const dir = process.env.ZX_SCREENSHOT_DIR;
  if (!dir) return;
  await mkdir(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `assistant-${name}.png`) });
}

test('a streamed answer: waiting, text, a tool card, the gauge; the second send carries the session and the history', async () => {
  stack.orchestrator.scriptStream('/api/chat', [
    data({ type: 'session', session_id: 's-1', trace_id: 't-1' }),
    { text: data({ type: 'text', content: 'Here are your ' }), delayMs: 700 },
    data({ type: 'text', content: 'pods.\n\n' }),
    data({ type: 'tool_call_start', tool: 'shell', arguments: { command: 'kubectl get pods' }, call_id: 'c1' }),
    data({ type: 'tool_call_end', tool: 'shell', result: '{"output": "api-calm Running"}', success: true, call_id: 'c1' }),
    data({ type: 'text', content: 'All **running**.' }),
    data({ type: 'usage', tokens: { input: 1200, output: 80 } }),
    data({ type: 'done', reason: 'stop' }),
    DONE,
  ]);
  const { page, errors, drawer, input } = await openPage();
  await drawer.getByText('Hello! from Zephranox').waitFor();
  await ask(input, 'what runs here?');
  await drawer.getByText('Crafting the response...').waitFor();
  await drawer.getByText('Here are your pods.').waitFor();
  const card = drawer.getByTestId('tool-card');
  await card.getByText('$ kubectl get pods').waitFor();
  await drawer.getByText('running', { exact: true }).waitFor();
  await drawer.getByRole('button', { name: 'Tokens' }).getByText('1%').waitFor();
  await card.getByRole('button', { name: 'Output' }).click();
  await card.getByText('api-calm Running').waitFor();
  // Text, then the card, then the rest.
  const order = await drawer.getByTestId('assistant-message').evaluate((el) => {
    const text = el.textContent;
    return [text.indexOf('Here are your pods.'), text.indexOf('$ kubectl get pods'), text.indexOf('All running.')];
  });
  assert.ok(order[0] < order[1] && order[1] < order[2], `order ${order}`);
  await screenshot(page, 'answer');

  const [first] = await chatRequests();
  assert.deepEqual(Object.keys(first.body), ['message', 'chat_history', 'model', 'kubecontext', 'kubeconfig', 'reasoning_effort']);
  assert.equal(first.body.model, 'openai/gpt-4o-mini');
  assert.equal(first.body.kubecontext, 'fake');
  assert.equal(first.body.reasoning_effort, 'medium');

  await ask(input, 'and now?');
  await drawer.getByText('You said: and now?').waitFor();
  const second = (await chatRequests())[1];
  assert.equal(second.body.session_id, 's-1');
  assert.deepEqual(second.body.chat_history.map((m) => m.role), ['user', 'assistant']);
  assert.equal(second.body.chat_history[1].content, 'Here are your pods.\n\nAll **running**.');
  assert.deepEqual(errors, []);
});

const gate = (sessionId, callId, command) => [
  data({ type: 'session', session_id: sessionId, trace_id: `t-${sessionId}` }),
  data({ type: 'text', content: 'I need to delete the pod.' }),
  data({ type: 'tool_approval_request', tool: 'shell', arguments: { command }, call_id: callId, message: 'Delete the crashing pod?' }),
  { awaitApproval: callId },
  data({ type: 'text', content: ' Finished.' }),
  data({ type: 'done', reason: 'stop' }),
  DONE,
];

test('approval: the card waits for "Allow"; a redirect after a failed answer keeps the card with its text', async () => {
  stack.orchestrator.scriptStream('/api/chat', gate('s-2', 'c1', 'kubectl delete pod api-crashing'));
  const { page, errors, drawer, input } = await openPage();
  await ask(input, 'fix the crashing pod');
  const card = drawer.getByTestId('approval-card');
  await card.getByText('The assistant wants to execute shell').waitFor();
  await card.getByText('Delete the crashing pod?').waitFor();
  await screenshot(page, 'approval');
  await card.getByRole('button', { name: 'Allow', exact: true }).click();
  await drawer.getByText('Finished.', { exact: false }).waitFor();
  await card.waitFor({ state: 'detached' });
  const [approval] = await orchestratorRequests('/chat/tool-approval');
  assert.deepEqual(approval.body, { trace_id: 's-2', call_id: 'c1', decision: 'approve' });
  const [record] = (await (await fetch(`${stack.orchestrator.url}/__fake/streams`)).json()).filter((s) => s.path === '/api/chat');
  assert.equal(record.ended, true);

  // A failed answer keeps the card and shows why; the next one goes through.
  await drawer.getByRole('button', { name: 'New chat' }).click();
  stack.orchestrator.scriptStream('/api/chat', [...gate('s-3', 'c2', 'kubectl delete pod api-calm').slice(0, 4), data({ type: 'text', content: 'Listing instead.' }), data({ type: 'done' })]);
  await fetch(`${stack.orchestrator.url}/__fake/fail`, { method: 'POST', body: JSON.stringify({ method: 'POST', path: '/api/chat/tool-approval', status: 503, count: 1 }) });
  await ask(input, 'delete api-calm');
  const redirect = card.getByPlaceholder('Tell Zephranox what to do instead');
  await redirect.fill('list the pods instead');
  await redirect.press('Enter');
  await card.getByText('Failed to redirect tool call: 503').waitFor();
  await redirect.press('Enter');
  await drawer.getByText('Redirected: list the pods instead').waitFor();
  await drawer.getByText('Listing instead.').waitFor();
  const answers = await orchestratorRequests('/chat/tool-approval');
  assert.deepEqual(answers.at(-1).body, { trace_id: 's-3', call_id: 'c2', decision: 'redirect', message: 'list the pods instead' });
  assert.deepEqual(errors, []);
});

test('stop: the text stays with the cancel note, the double sees the close, and sending again works', async () => {
  stack.orchestrator.scriptStream('/api/chat', [
    data({ type: 'session', session_id: 's-4', trace_id: 't' }),
    data({ type: 'text', content: 'Partial answer' }),
    { text: data({ type: 'text', content: ' never' }), delayMs: 30_000 },
  ]);
  const { errors, drawer, input } = await openPage();
  await ask(input, 'tell me a long story');
  await drawer.getByText('Partial answer').waitFor();
  await drawer.getByRole('button', { name: 'Stop' }).click();
  await drawer.locator('em', { hasText: '[Response cancelled by user]' }).waitFor();
  await drawer.getByText('Partial answer').waitFor();
  await until(async () => {
    const streams = await (await fetch(`${stack.orchestrator.url}/__fake/streams`)).json();
    return streams.find((s) => s.path === '/api/chat' && s.closedEarly);
  }, 'the double to see the stream closed');
  await ask(input, 'short one');
  await drawer.getByText('You said: short one').waitFor();
  assert.ok(!(await drawer.textContent()).includes(' never'));
  assert.deepEqual(errors, []);
});

test('sessions: seeded ones load with their tool cards and no markers, stay listed after a reload, and deleting the current one starts anew', async () => {
  const now = Math.floor(Date.now() / 1000);
  // Five minutes ago, but never before today's midnight: just after it, that would be yesterday.
  const midnight = Math.floor(new Date().setHours(0, 0, 0, 0) / 1000);
  const recent = Math.max(now - 60 * 5, midnight);
  await fetch(`${stack.orchestrator.url}/__fake/state`, {
    method: 'PATCH',
    body: JSON.stringify({
      sessions: [
        {
          id: 's-parts',
          title: 'Why is api crashing?',
          status: 'idle',
          time: { updated: recent },
          todos: [],
          messages: [
            { role: 'user', content: 'Why is api crashing?', parts: [] },
            {
              role: 'assistant',
              content: '',
              parts: [
                { type: 'text', text: 'Let me look.' },
                { type: 'tool', tool_name: 'shell', arguments: { command: 'kubectl logs api-crashing' }, call_id: 'p1', result: 'boom', state: 'completed' },
                { type: 'text', text: 'It fails at start.' },
              ],
            },
          ],
        },
        {
          id: 's-markers',
          title: 'Old chat with markers',
          status: 'busy',
          time: { updated: now - 86400 * 40 },
          todos: [],
          messages: [
            { role: 'user', content: 'list namespaces' },
            {
              role: 'assistant',
              content:
                'There are three.\n<!-- TOOL_CALLS: [{"tool":"shell","args":{"command":"kubectl get ns"},"result":"default","success":true,"call_id":"m1"}] -->\n<!-- TODOS: [{"id":"1","content":"Check namespaces","status":"completed"}] -->',
            },
          ],
        },
      ],
    }),
  });
  const { page, errors, drawer } = await openPage();
  const history = async () => {
    await drawer.getByRole('button', { name: 'Chat history' }).click();
    const menu = page.getByRole('dialog', { name: 'Chat history' });
    await menu.getByTestId('history-entry').first().waitFor();
    return menu;
  };
  let menu = await history();
  await menu.getByRole('group', { name: 'Today' }).getByText('Why is api crashing?').waitFor();
  await menu.getByRole('group', { name: 'Older' }).getByText('active').waitFor();
  await menu.getByText('Old chat with markers').click();
  await page.getByText('Session loaded').waitFor();
  await page.getByText('Loaded 2 messages from previous session').waitFor();
  await drawer.getByTestId('tool-card').getByText('$ kubectl get ns').waitFor();
  await drawer.getByText('There are three.').waitFor();
  await drawer.getByRole('region', { name: 'To-dos' }).getByText('Check namespaces').waitFor();
  assert.ok(!(await drawer.textContent()).includes('TOOL_CALLS'));

  await page.reload();
  await until(async () => {
    await page.keyboard.press('Control+l');
    return (await drawer.getAttribute('data-state', { timeout: 1000 }).catch(() => null)) === 'open';
  }, 'the drawer after the reload');
  menu = await history();
  await menu.getByText('Why is api crashing?').click();
  await drawer.getByText('It fails at start.').waitFor();
  await drawer.getByTestId('tool-card').getByText('$ kubectl logs api-crashing').waitFor();

  menu = await history();
  await menu.getByTestId('history-entry').filter({ hasText: 'Why is api crashing?' }).getByRole('button', { name: 'Delete session' }).click();
  await drawer.getByText('Hello! from Zephranox').waitFor();
  assert.equal((await orchestratorRequests('/session/s-parts')).filter((r) => r.method === 'DELETE').length, 1);
  assert.deepEqual(errors, []);
});

test('attachments: "@pods/" lists the crashing pod first, one chip per pod, a Secret goes redacted, "Add Alerts" attaches an alert', async () => {
  const { page, errors, drawer, input } = await openPage();
  const list = drawer.getByRole('listbox', { name: 'Mentions' });
  await input.fill('look at @pods/api');
  await list.getByRole('option').first().getByText('api-crashing').waitFor();
  await list.getByRole('option').first().getByText('Failing').waitFor();
  await input.press('Enter');
  const chips = drawer.getByTestId('context-chip');
  await chips.getByText('pods/api-crashing').waitFor();
  await input.press('End');
  await input.pressSequentially('and @pods/api-cr');
  await list.getByRole('option').first().getByText('api-crashing').waitFor();
  await input.press('Enter');
  await until(async () => (await input.inputValue()).split('@pods/api-crashing').length === 3, 'the second mention');
  assert.equal(await chips.count(), 1);
  // Deleting the mentions' text takes the chip away.
  await input.fill('look at nothing');
  await chips.first().waitFor({ state: 'detached' });

  await input.fill('@secrets/db');
  await list.getByRole('option').first().getByText('db-login').waitFor();
  await input.press('Enter');
  await chips.getByText('secrets/db-login').waitFor();

  await drawer.getByRole('button', { name: 'Add Alerts' }).click();
  await page.getByRole('button', { name: /KubePodCrashLooping/ }).click();
  await chips.getByText('alert/KubePodCrashLooping').waitFor();
  await input.press('End');
  await input.pressSequentially(' what is wrong?');
  await input.press('Enter');
  await drawer.getByText('You said:', { exact: false }).waitFor();
  const [sent] = await chatRequests();
  const files = Object.fromEntries(sent.body.files.map((f) => [f.resource_name, f.resource_content]));
  assert.ok(files['secrets/db-login'].includes('password: <redacted>'), files['secrets/db-login']);
  assert.ok(!files['secrets/db-login'].includes('c3VwZXJzZWNyZXQ='));
  assert.equal(JSON.parse(files['alert/KubePodCrashLooping']).labels.pod, 'web-1');
  const alertQuery = prom.queries().find((q) => q.path === '/api/v2/alerts');
  assert.deepEqual(alertQuery.params, { active: 'true', silenced: 'false', inhibited: 'false', muted: 'false' });
  assert.deepEqual(errors, []);
});

test('a hostile answer stays inert: no image, no script, only the https link opens', async () => {
  stack.orchestrator.scriptStream('/api/chat', [
    data({ type: 'session', session_id: 's-6', trace_id: 't' }),
    data({
      type: 'text',
      content:
        'Look <img src="http://127.0.0.1:9/x.png" onerror="window.__pwned=1"> <script>window.__pwned=2</script>\n\n![pic](http://127.0.0.1:9/pic.png)\n\n[one](javascript:window.__pwned=3) [two](file:///etc/passwd) [three](https://example.com/docs)',
    }),
    data({ type: 'done' }),
  ]);
  const { page, errors, drawer, input } = await openPage();
  const opened = [];
  await page.route(
    (url) => decodeURIComponent(url.href).includes('/externalUrl'),
    (route) => {
      opened.push(decodeURIComponent(decodeURIComponent(route.request().url())));
      return route.fulfill({ status: 200, contentType: 'application/json', body: '{}' });
    },
  );
  const images = [];
  page.on('request', (r) => r.url().includes('127.0.0.1:9') && images.push(r.url()));
  await ask(input, 'say something odd');
  const answer = drawer.getByTestId('assistant-message');
  await answer.getByText('three').waitFor();
  for (const name of ['one', 'two', 'three']) await answer.getByText(name, { exact: true }).click();
  await until(() => opened.length > 0, 'the https link to open');
  assert.equal(opened.length, 1);
  assert.ok(opened[0].includes('https://example.com/docs'));
  assert.equal(await answer.getByText('three').getAttribute('title'), 'https://example.com/docs');
  assert.equal(await answer.locator('img, script').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  assert.deepEqual(images, []);
  assert.deepEqual(errors, []);
});

test('code blocks: "Run" succeeds for kubectl, refuses a chained command and, read-only, a delete', async () => {
  const code = (cmd) => [
    data({ type: 'session', session_id: 's-7', trace_id: 't' }),
    data({ type: 'text', content: `Try this:\n\n\`\`\`bash\n${cmd}\n\`\`\`\n` }),
    data({ type: 'done' }),
  ];
  stack.orchestrator.scriptStream('/api/chat', code('kubectl get pods'));
  stack.orchestrator.scriptStream('/api/chat', code('kubectl get pods; rm -rf ~'));
  const { page, errors, drawer, input } = await openPage();
  await ask(input, 'how do I list pods?');
  const block = drawer.getByTestId('code-block').first();
  await block.getByRole('button', { name: 'Run (⌘ + Enter)' }).click();
  await block.getByText('Command succeeded').waitFor();
  await block.getByText('ran: kubectl get pods').waitFor();

  await ask(input, 'and then clean up?');
  const second = drawer.getByTestId('code-block').nth(1);
  await second.getByRole('button', { name: 'Run (⌘ + Enter)' }).click();
  await second.getByText('Only kubectl commands can be executed').waitFor();
  const executed = (await orchestratorRequests('/execute')).map((r) => r.body.command);
  assert.deepEqual(executed, ['kubectl get pods']);

  // Read-only mode refuses a changing verb.
  await fetch(`${stack.orchestrator.url}/orchestrator/api/config`, { method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ config: { agents: { recon: true } } }) });
  stack.orchestrator.scriptStream('/api/chat', code('kubectl delete pod x'));
  const again = await openPage();
  await again.page.getByText('RECON', { exact: true }).waitFor();
  await ask(again.input, 'delete x');
  const third = again.drawer.getByTestId('code-block').first();
  await third.getByRole('button', { name: 'Run (⌘ + Enter)' }).click();
  await third.getByText('Recon Mode').waitFor();
  assert.deepEqual((await orchestratorRequests('/execute')).map((r) => r.body.command), ['kubectl get pods']);
  await page.close();
  assert.deepEqual([...errors, ...again.errors], []);
});

test('a sent kubectl command runs after its answer, in place of only the message just sent', async () => {
  const { errors, drawer, input } = await openPage();
  await ask(input, 'kubectl get pods');
  await drawer.getByText('Execute: kubectl get pods').waitFor();
  await drawer.getByText('Command executed:').waitFor();
  await drawer.getByText('ran: kubectl get pods').waitFor();
  await ask(input, 'kubectl get pods');
  await until(async () => (await drawer.getByText('ran: kubectl get pods').count()) === 2, 'the second run');
  // The first run's messages stay; only the second message became its "Execute:".
  const users = await drawer.getByTestId('user-message').allTextContents();
  assert.deepEqual(users.map((t) => t.replace('↻ Resend', '').trim()), ['Execute: kubectl get pods', 'Execute: kubectl get pods']);
  assert.equal((await drawer.getByText('You said: kubectl get pods').count()), 2);
  assert.deepEqual((await orchestratorRequests('/execute')).map((r) => r.body), [
    { command: 'kubectl get pods', kubecontext: 'fake' },
    { command: 'kubectl get pods', kubecontext: 'fake' },
  ]);
  assert.deepEqual(errors, []);
});

test('orchestrator down: where the backend should be and what starts it, the message and chips stay; once back, "Resend message" answers', async () => {
  const { page, errors, drawer, input } = await openPage();
  const down = (url) => decodeURIComponent(url.href).includes('127.0.0.1:4689');
  await page.route(down, (route) => route.abort('connectionrefused'));
  await input.fill('@pods/api-calm');
  await drawer.getByRole('listbox', { name: 'Mentions' }).getByRole('option').first().getByText('api-calm').waitFor();
  await input.press('Enter');
  await input.press('End');
  await input.pressSequentially('is it healthy?');
  await input.press('Enter');
  const said = drawer.getByText(/not reachable at http:\/\/127.0.0.1:4689/);
  await said.waitFor();
  assert.match(await said.textContent(), /zephranox-orchestrator service: start it so that it listens on port 4689/);
  assert.equal(await drawer.getByText('Error: Failed to fetch').count(), 0);
  await drawer.getByTestId('user-message').getByText('is it healthy?', { exact: false }).waitFor();
  await drawer.getByTestId('context-chip').getByText('pods/api-calm').waitFor();
  await page.unroute(down);
  await drawer.getByTestId('user-message').hover();
  await drawer.getByRole('button', { name: 'Resend message' }).click();
  await drawer.getByText('You said: @pods/api-calm is it healthy?').waitFor();
  const [resent] = await chatRequests();
  assert.ok(!('kubeconfig' in resent.body));
  assert.equal(resent.body.files[0].resource_name, 'pods/api-calm');
  assert.deepEqual(errors, []);
});

test('the model selector: search, groups, and the next request carries the chosen model', async () => {
  const { page, errors, drawer, input } = await openPage();
  await drawer.getByRole('button', { name: 'Select model' }).click();
  const search = page.getByPlaceholder('Search...');
  await search.waitFor();
  assert.equal(await search.evaluate((el) => el === document.activeElement), true);
  const listbox = page.getByRole('listbox', { name: 'Models' });
  await listbox.getByRole('group', { name: 'OpenAI' }).waitFor();
  await search.fill('4o');
  await until(async () => (await listbox.getByRole('option').count()) === 2, 'two matching models');
  await search.press('Enter');
  await drawer.getByRole('button', { name: 'Select model' }).getByText('gpt-4o', { exact: true }).waitFor();
  await ask(input, 'which model?');
  await drawer.getByText('You said: which model?').waitFor();
  const [sent] = await chatRequests();
  assert.equal(sent.body.model, 'openai/gpt-4o');
  assert.deepEqual(errors, []);
});
