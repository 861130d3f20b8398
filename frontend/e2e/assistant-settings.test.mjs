// The assistant's settings in Chromium against the orchestrator double:
// models and the agent mapping, write-only API keys, the provider
// connection, MCP servers, the account, and an orchestrator that is down.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { until } from './kube.mjs';
import { startStack } from './stack.mjs';

let stack;

before(async () => {
  stack = await startStack({ contexts: [{ name: 'fake' }] });
});
after(async () => {
  await stack?.stop();
});
beforeEach(async () => {
  await fetch(`${stack.orchestrator.url}/__fake/reset`, { method: 'POST' });
});

const orchestrator = (path, init) => fetch(`${stack.orchestrator.url}${path}`, init);
const state = async () => (await orchestrator('/__fake/state')).json();
const patchState = (value) => orchestrator('/__fake/state', { method: 'PATCH', body: JSON.stringify(value) });
async function requests(path, method) {
  const all = await (await orchestrator('/__fake/requests')).json();
  return all.filter((r) => r.path === `/orchestrator/api${path}` && (!method || r.method === method));
}

async function openPage(route) {
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'fake' } });
  await page.goto(`${stack.relay.url}/index.html#${route}`);
  return { page, errors };
}

async function screenshot(page, name) {
  const dir = process.env.ZX_SCREENSHOT_DIR;
  if (!dir) return;
  await mkdir(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `assistant-settings-${name}.png`), fullPage: true });
}

// Opens or closes the assistant drawer.
async function setDrawer(page, open) {
  const drawer = page.locator('aside[aria-label="Assistant"]');
  const isOpen = async () => (await drawer.getAttribute('data-state', { timeout: 1000 }).catch(() => null)) === 'open';
  for (let i = 0; i < 40 && (await isOpen()) !== open; i++) {
    await page.keyboard.press(open ? 'Control+l' : 'Escape');
    await page.waitForTimeout(250);
  }
  assert.equal(await isOpen(), open, 'the drawer did not follow');
  return drawer;
}

// Opens the chat's model selector, waits until its options (their texts)
// satisfy `wanted`, and closes it and the drawer again.
async function chatSelectorUntil(page, wanted, what) {
  const drawer = await setDrawer(page, true);
  await drawer.getByRole('button', { name: 'Select model' }).click();
  const listbox = page.getByRole('listbox', { name: 'Models' });
  await listbox.getByRole('option', { name: /gpt-4o-mini/ }).waitFor();
  await until(async () => wanted(await listbox.getByRole('option').allInnerTexts()), what);
  await page.keyboard.press('Escape');
  await listbox.waitFor({ state: 'detached' });
  await setDrawer(page, false);
}
const offers = (texts, id) => texts.some((t) => t.includes(id));

const model = (provider, id, extra = {}) => ({ id, name: id, provider_id: provider, full_id: `${provider}/${id}`, enabled: true, cost: { input: 0.15, output: 0.6 }, ...extra });

test('models: a switch enables and disables, the counts and the chat selector follow, a missing enabled model is "Custom"; the agent mapping patches once', async () => {
  const { page, errors } = await openPage('/settings/models');
  const anthropic = page.getByTestId('provider-group').filter({ hasText: 'Anthropic' });
  await anthropic.getByLabel('Anthropic enabled').getByText('0/1').waitFor();
  await chatSelectorUntil(page, (texts) => offers(texts, 'gpt-4o') && !offers(texts, 'claude-sonnet'), 'the chat selector without claude-sonnet');
  await anthropic.getByRole('button', { name: /Anthropic/ }).first().click();
  await anthropic.getByTestId('model-row').filter({ hasText: 'claude-sonnet' }).click();
  await anthropic.getByLabel('Anthropic enabled').getByText('1/1').waitFor();
  assert.deepEqual((await requests('/models/enable', 'POST')).map((r) => r.body), [{ provider_id: 'anthropic', model_id: 'claude-sonnet' }]);
  await screenshot(page, 'models');
  await chatSelectorUntil(page, (texts) => offers(texts, 'claude-sonnet'), 'claude-sonnet in the chat selector');
  await anthropic.getByTestId('model-row').filter({ hasText: 'claude-sonnet' }).click();
  await anthropic.getByLabel('Anthropic enabled').getByText('0/1').waitFor();
  assert.deepEqual((await requests('/models/disable', 'POST')).map((r) => r.body), [{ provider_id: 'anthropic', model_id: 'claude-sonnet' }]);
  await chatSelectorUntil(page, (texts) => offers(texts, 'gpt-4o-mini') && !offers(texts, 'claude-sonnet'), 'claude-sonnet gone from the chat selector');

  // Enabled but not in the full list: shown as "Custom".
  await patchState({ customModels: [model('ollama', 'my-llama')] });
  await page.reload();
  await page.getByLabel('Search models').fill('my-llama');
  await page.getByTestId('model-row').filter({ hasText: 'Custom' }).waitFor();

  await page.getByRole('button', { name: 'Agent Model Configuration' }).click();
  await page.getByRole('button', { name: 'Model for Chat' }).click();
  await page.getByRole('option', { name: 'openai/gpt-4o', exact: true }).click();
  await page.getByText('Updated').waitFor();
  await page.getByRole('button', { name: 'Model for Chat' }).click();
  await page.getByRole('option', { name: 'openai/gpt-4o', exact: true }).click();
  const patches = (await requests('/config', 'PATCH')).filter((r) => r.body.config.agentModelMapping);
  assert.deepEqual(patches.map((r) => r.body.config), [{ agentModelMapping: { chat: { provider: 'openai', model: 'gpt-4o' } } }]);
  assert.deepEqual(errors, []);
});

test('API keys: Verify fails empty, a key goes as Base64 and never comes back; Ollama needs an endpoint; a connected provider names the status bar', async () => {
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': 'fake' } });
  const console = [];
  page.on('console', (m) => console.push(m.text()));
  await page.goto(`${stack.relay.url}/index.html#/settings/models`);
  await page.getByRole('button', { name: 'API Keys' }).click();
  const openai = page.getByTestId('provider-openai');
  await openai.getByRole('button', { name: 'Verify' }).click();
  await page.getByText('Please enter an OpenAI API key').waitFor();
  await openai.getByLabel('OpenAI API Key').fill('sk-test');
  await openai.getByRole('button', { name: 'Verify' }).click();
  await page.getByText('OpenAI API key saved successfully').waitFor();
  const saved = (await requests('/config', 'PATCH')).at(-1).body.config.models.providers.openai;
  assert.equal(saved.apiKey, Buffer.from('sk-test').toString('base64'));
  await page.reload();
  await page.getByRole('button', { name: 'API Keys' }).click();
  await page.getByTestId('provider-openai').getByText('Key saved').waitFor();
  for (const text of ['sk-test', saved.apiKey]) {
    assert.equal((await page.content()).includes(text), false, `${text} in the page`);
    assert.equal(console.some((line) => line.includes(text)), false, `${text} in the console`);
    assert.equal(await page.locator('input').evaluateAll((inputs, t) => inputs.some((i) => i.value.includes(t)), text), false);
  }

  // Switching OpenAI off passes the stored value back untouched.
  await page.getByTestId('provider-openai').getByRole('switch', { name: 'OpenAI enabled' }).click();
  await page.getByText('OpenAI provider disabled').waitFor();
  assert.deepEqual((await requests('/config', 'PATCH')).at(-1).body.config.models.providers.openai, { enabled: false, apiKey: saved.apiKey });

  const ollama = page.getByTestId('provider-ollama');
  const writes = (await requests('/config', 'PATCH')).length;
  await ollama.getByLabel('Endpoint').fill('');
  await ollama.getByRole('switch', { name: 'Ollama enabled' }).click();
  await page.getByText('Endpoint Required').waitFor();
  assert.equal((await requests('/config', 'PATCH')).length, writes);

  await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/pods`);
  await page.getByRole('button', { name: 'Connect provider' }).click();
  const dialog = page.getByRole('dialog', { name: 'Connect provider' });
  await dialog.getByRole('button', { name: 'Anthropic' }).click();
  await page.getByLabel('Anthropic API key').fill('sk-ant-1');
  await page.getByLabel('Anthropic API key').press('Enter');
  await page.getByText('Anthropic connected successfully').waitFor();
  await page.locator('footer').getByRole('button', { name: 'Anthropic' }).waitFor();
  assert.deepEqual((await requests('/config', 'PATCH')).at(-1).body.config, { models: { providers: { anthropic: { enabled: true, apiKey: Buffer.from('sk-ant-1').toString('base64') } } } });
  assert.deepEqual(errors, []);
});

test('MCP: beside a seeded enabled server, add "fs", edit it, reload one and all, delete after confirming; the seeded one keeps its flag and members', async () => {
  const seeded = { command: 'uvx', args: ['seed'], env: { TOKEN: 'hush' }, transport: 'stdio', enabled: true, extra: 'kept' };
  await patchState({ mcp: { mcpServers: { seeded } }, mcpServerStates: [{ name: 'seeded', connected: true, tools_count: 1 }], mcpTools: { seeded: [{ name: 'lookup', description: 'Looks things up' }], fs: [{ name: 'read' }] } });
  const { page, errors } = await openPage('/settings/mcp');
  const seededCard = page.getByTestId('mcp-server').filter({ hasText: 'seeded' });
  await seededCard.getByText('lookup').waitFor();
  await seededCard.getByText('TOKEN').waitFor();
  assert.equal((await page.content()).includes('hush'), false);

  await page.getByRole('button', { name: 'Add new MCP server' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add MCP Server' });
  await dialog.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Please provide a name for the MCP server.').waitFor();
  await dialog.getByLabel('Name').fill('fs');
  await dialog.getByLabel('Command', { exact: true }).fill('npx');
  await dialog.getByLabel('Arguments (space separated)').fill('-y  server-fs ');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Your MCP server configuration has been updated.').waitFor();
  let servers = (await state()).mcp.mcpServers;
  assert.deepEqual(servers.seeded, seeded);
  assert.deepEqual(servers.fs, { command: 'npx', args: ['-y', 'server-fs'], env: {}, transport: 'stdio', enabled: false });

  await page.getByRole('button', { name: 'Edit fs' }).click();
  const edit = page.getByRole('dialog', { name: 'Edit MCP Server' });
  await edit.getByLabel('Arguments (space separated)').fill('-y server-fs /data');
  await edit.getByRole('button', { name: 'Save' }).click();
  await until(async () => (await state()).mcp.mcpServers.fs.args.length === 3, 'the edit to be written');
  servers = (await state()).mcp.mcpServers;
  assert.deepEqual(servers.seeded, seeded);
  await screenshot(page, 'mcp');

  await page.getByRole('button', { name: 'Reload fs' }).click();
  await page.getByText('Successfully refreshed fs with 1 tools.').waitFor();
  await page.getByRole('button', { name: 'Reload all servers' }).click();
  await page.getByText('Successfully reloaded 2 MCP servers.').waitFor();

  await page.getByRole('button', { name: 'Delete fs' }).click();
  const confirm = page.getByRole('dialog', { name: 'Confirm Delete' });
  await confirm.getByText('"fs"').waitFor();
  await confirm.getByRole('button', { name: 'Delete' }).click();
  await page.getByText('MCP server "fs" was deleted successfully.').waitFor();
  assert.deepEqual(Object.keys((await state()).mcp.mcpServers), ['seeded']);
  assert.deepEqual(errors, []);
});

test('account: the guest', async () => {
  const { page } = await openPage('/settings/account');
  await page.getByRole('heading', { name: 'Account' }).waitFor();
  await page.getByText('Manage your account settings and preferences').waitFor();
  await page.getByText('guest@localhost').waitFor();
});

test('down: with orchestrator requests failing, the tasks, models and MCP screens say so and write nothing; "Refresh" works once it is back', async () => {
  const fail = (method, path) => orchestrator('/__fake/fail', { method: 'POST', body: JSON.stringify({ method, path, status: 503, count: 1 }) });
  await fail('GET', '/api/tasks');
  const { page } = await openPage('/dashboard/investigations');
  await page.getByText('Failed to list tasks: 503').waitFor();
  await page.getByRole('button', { name: 'Refresh' }).click();
  await page.getByText('No tasks found for the selected filter').waitFor();

  await fail('GET', '/api/mcp/servers');
  await page.goto(`${stack.relay.url}/index.html#/settings/mcp`);
  await page.getByText('Error loading MCP servers').waitFor();
  await page.getByRole('button', { name: 'Reload all servers' }).click();
  await page.getByText('No MCP servers configured. Add a server to get started.').waitFor();

  await fail('GET', '/api/config');
  await page.goto(`${stack.relay.url}/index.html#/settings/models`);
  await page.getByRole('button', { name: 'API Keys' }).click();
  const writes = await requests('/config', 'PATCH');
  assert.equal(writes.length, 0);
});

test('catalogue: search, a fifth pick ignored, compare needs two and shows the breadcrumb; a routed id enables its model under its provider', async () => {
  const { page, errors } = await openPage('/dashboard/llm-comparison');
  await page.getByTestId('catalogue-row').first().waitFor();
  assert.equal(await page.getByTestId('catalogue-row').count(), 5);
  await page.getByLabel('Search models').fill('META');
  await until(async () => (await page.getByTestId('catalogue-row').count()) === 1, 'the search to keep one');
  await page.getByLabel('Search models').fill('');
  const compare = (name) => page.getByRole('checkbox', { name: `Compare ${name}` });
  await compare('OpenAI: GPT-4o').check();
  await page.getByText('1 model selected').waitFor();
  // Marked disabled with one pick; a click goes nowhere.
  await page.getByRole('button', { name: 'Compare Models' }).click({ force: true });
  assert.ok(page.url().endsWith('#/dashboard/llm-comparison'), page.url());
  for (const name of ['Anthropic: Claude Sonnet', 'Meta: Llama 3 8B', 'Llama 3 (routed)']) await compare(name).check();
  await compare('Mistral Small').click();
  await page.getByText('4 models selected').waitFor();
  assert.equal(await compare('Mistral Small').isChecked(), false);
  await page.getByTestId('catalogue-row').filter({ hasText: 'Llama 3 (routed)' }).getByText('Variable').first().waitFor();

  await page.getByTestId('catalogue-row').filter({ hasText: 'Llama 3 (routed)' }).locator('td').nth(1).click();
  const details = page.getByRole('dialog', { name: 'Llama 3 (routed)' });
  await details.getByRole('button', { name: 'Add Model' }).click();
  await page.getByText('meta/llama-3 has been added to your enabled models.').waitFor();
  const [enable] = await requests('/models/enable', 'POST');
  assert.deepEqual(enable.body, { provider_id: 'openrouter', model_id: 'meta/llama-3' });

  await page.getByRole('button', { name: 'Compare Models' }).click();
  await page.getByRole('navigation', { name: 'Breadcrumb' }).getByText('OpenAI: GPT-4o vs Anthropic: Claude Sonnet vs Meta: Llama 3 8B vs Llama 3 (routed)').waitFor();
  await page.getByRole('tab', { name: 'Pricing' }).click();
  await page.getByText('Cost for 1,000 input tokens and 500 output tokens').waitFor();
  await screenshot(page, 'compare');
  assert.deepEqual(errors, []);
});

test('the comparison without models says so and leads back', async () => {
  const { page } = await openPage('/dashboard/llm-comparison/compare');
  await page.getByText('No models selected for comparison').waitFor();
  await page.getByRole('button', { name: 'Back to Models' }).click();
  await page.getByText('Compare capabilities, pricing, and features of various LLMs').waitFor();
});

async function openChatSettings(page) {
  const drawer = page.locator('aside[aria-label="Assistant"]');
  for (let i = 0; i < 40 && (await drawer.getAttribute('data-state', { timeout: 1000 }).catch(() => null)) !== 'open'; i++) {
    await page.keyboard.press('Control+l');
    await page.waitForTimeout(250);
  }
  await drawer.getByRole('button', { name: 'Chat settings' }).click();
  return drawer;
}

// Replaces the text of the code editor labelled `label`.
async function typeInEditor(page, scope, label, text) {
  const editor = scope.locator('.monaco-editor').first();
  await editor.waitFor();
  await editor.click();
  await page.keyboard.press('Control+a');
  await page.keyboard.press('Delete');
  await page.keyboard.insertText(text);
}

test('chat settings: web search, the deny list, a tool with basic auth masked on reopening, all off without a configuration, ignore rules and user rules', async () => {
  const { page, errors } = await openPage('/dashboard/explore/pods');
  const drawer = await openChatSettings(page);
  await drawer.getByTestId('tool-prometheus').getByText('Off').waitFor();
  await drawer.getByRole('switch', { name: 'Web Search' }).click();
  await until(async () => (await state()).settings.agents.webSearch === true, 'web search on');
  await drawer.getByLabel('Enter command').fill('kubectl delete');
  await drawer.getByLabel('Enter command').press('Enter');
  await drawer.getByRole('list', { name: 'Denied commands' }).getByText('kubectl delete').waitFor();
  await until(async () => JSON.stringify((await state()).settings.agents) === JSON.stringify({ webSearch: true, recon: false, denyList: ['kubectl delete'] }), 'the deny list merged');

  await drawer.getByTestId('tool-prometheus').getByRole('button', { name: 'Configure' }).click();
  const dialog = page.getByRole('dialog', { name: 'Configure Prometheus' });
  await dialog.getByLabel('URL').fill('http://prom:9090');
  await dialog.getByLabel('Namespace').fill('monitoring');
  await dialog.getByLabel('Basic Auth').fill('admin:s3cret-pw');
  await dialog.getByLabel('Token').fill('tok-123');
  await dialog.getByRole('button', { name: 'Save Configuration' }).click();
  await page.getByText('Prometheus configured for cluster fake').waitFor();
  const prometheus = (await state()).clusters.fake.prometheus ?? (await state()).clusters.fake.config?.prometheus;
  assert.deepEqual(prometheus.basic_auth, { username: 'admin', password: 's3cret-pw' });
  assert.equal(prometheus.enabled, true);
  await drawer.getByTestId('tool-prometheus').getByRole('button', { name: 'Configure' }).click();
  await dialog.getByLabel('URL').waitFor();
  assert.equal(await dialog.getByLabel('Basic Auth').inputValue(), '');
  assert.equal(await dialog.getByLabel('Token').inputValue(), '');
  for (const secret of ['s3cret-pw', 'tok-123']) assert.equal((await page.content()).includes(secret), false, secret);
  // Saving untouched keeps the stored secrets.
  await dialog.getByRole('button', { name: 'Save Configuration' }).click();
  await page.getByText('Prometheus configured for cluster fake').waitFor();
  const again = (await state()).clusters.fake.prometheus ?? (await state()).clusters.fake.config?.prometheus;
  assert.equal(again.token, 'tok-123');
  assert.deepEqual(again.basic_auth, { username: 'admin', password: 's3cret-pw' });

  await drawer.getByRole('tab', { name: 'Context' }).click();
  await drawer.getByRole('button', { name: 'Configure ignored Resources' }).click();
  await drawer.getByRole('button', { name: 'Save .kubeignore' }).click();
  await drawer.getByTestId('kubeignore').getByText('namespace: kube-system').waitFor();
  assert.ok((await state()).kubeignore.includes('namespace: monitoring'));

  await drawer.getByRole('tab', { name: 'Rules' }).click();
  const user = drawer.getByTestId('rules-user');
  await user.getByRole('button', { name: 'Create user_rules.md' }).click();
  await typeInEditor(page, user, 'User Rule', '  Answer briefly.  ');
  await user.getByRole('button', { name: 'Save Rule' }).click();
  await until(async () => (await state()).rules.user === 'Answer briefly.', 'the user rule, trimmed');
  await user.getByRole('button', { name: 'Edit' }).click();
  await typeInEditor(page, user, 'user_rules.md', 'Answer in English.');
  await user.getByRole('button', { name: 'Save', exact: true }).click();
  await until(async () => (await state()).rules.user === 'Answer in English.', 'the edited rule');
  await user.getByRole('button', { name: 'Delete user_rules.md' }).click();
  await until(async () => (await state()).rules.user === '', 'the rule deleted');
  await user.getByRole('button', { name: 'Create user_rules.md' }).waitFor();
  assert.deepEqual(errors, []);
});

test('chat settings MCP: a switch, "Add Manually" invalid then valid, a marketplace add keeping the others switched off', async () => {
  const seeded = { command: 'uvx', args: ['seed'], env: { TOKEN: 'hush' }, transport: 'stdio', enabled: true };
  await patchState({ mcp: { mcpServers: { seeded, other: { url: 'http://127.0.0.1:9/sse', transport: 'sse', enabled: false } } } });
  const { page, errors } = await openPage('/dashboard/explore/pods');
  const drawer = await openChatSettings(page);
  await drawer.getByRole('tab', { name: 'MCP' }).click();
  await drawer.getByRole('switch', { name: 'other enabled' }).click();
  await until(async () => (await state()).mcp.mcpServers.other.enabled === true, 'the switch written');
  assert.deepEqual((await state()).mcp.mcpServers.seeded, seeded);

  await drawer.getByRole('button', { name: 'Add', exact: true }).click();
  await page.getByRole('menuitem', { name: 'Add Manually' }).click();
  const manual = page.getByRole('dialog', { name: 'Add Manually' });
  await typeInEditor(page, manual, 'Add Manually', '{"servers": {}}');
  await manual.getByRole('button', { name: 'Save Configuration' }).click();
  await manual.getByRole('alert').waitFor();
  assert.deepEqual(Object.keys((await state()).mcp.mcpServers), ['seeded', 'other']);
  await typeInEditor(page, manual, 'Add Manually', '{"mcpServers": {"hand": {"command": "node", "args": ["srv.js"]}}}');
  await manual.getByRole('button', { name: 'Save Configuration' }).click();
  await page.getByText('Manual MCP configuration has been successfully saved.').waitFor();
  assert.deepEqual(Object.keys((await state()).mcp.mcpServers), ['seeded', 'other', 'hand']);

  await drawer.getByRole('button', { name: 'Add', exact: true }).click();
  await page.getByRole('menuitem', { name: 'Add From Marketplace' }).click();
  await drawer.getByText('Filesystem').waitFor();
  assert.equal(await drawer.getByText('Not offered').count(), 0);
  await drawer.getByText('Filesystem').click();
  const preview = page.getByRole('dialog', { name: 'JSON Preview' });
  await preview.getByText('server-filesystem').first().waitFor();
  await preview.getByRole('button', { name: 'Confirm' }).click();
  await page.getByText('Filesystem has been successfully configured.').waitFor();
  const servers = (await state()).mcp.mcpServers;
  assert.deepEqual(Object.keys(servers), ['seeded', 'other', 'hand', 'filesystem']);
  assert.deepEqual(servers.filesystem, { command: 'npx', args: ['-y', 'server-filesystem', '/tmp'], enabled: false });
  assert.deepEqual(servers.seeded, seeded);
  assert.deepEqual(errors, []);
});
