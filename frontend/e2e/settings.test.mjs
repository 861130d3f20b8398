// The settings screens against the real service and the orchestrator double.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { emitDesktopEvent, serviceJson, startStack } from './stack.mjs';
import { until } from './kube.mjs';

// The outside hosts the diagnostics ask, answered by one local stand-in through the relay.
let outside;
let stack;
before(async () => {
  outside = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ ok: true, path: req.url }));
  });
  await new Promise((r) => outside.listen(0, '127.0.0.1', r));
  const at = `http://127.0.0.1:${outside.address().port}`;
  stack = await startStack({ targets: { 'https://scan.zephranox.dev': at, 'https://httpbin.org': at, 'https://cloudflare-dns.com': at } });
});
after(async () => {
  await stack?.stop();
  outside?.close();
});

const shots = process.env.ZX_SCREENSHOT_DIR;
const orchestrator = async (path) => (await fetch(`${stack.orchestrator.url}/__fake/${path}`)).json();
const outsideHosts = () => stack.relay.relayed.filter((r) => !/^https?:\/\/127\.0\.0\.1:(4688|4689)\//.test(r.url));

test('General: the sidebar, usage analytics at once, and Save Changes', async () => {
  const { page, errors } = await stack.newPage({ commands: { 'plugin:autostart|is_enabled': false, 'plugin:autostart|enable': null } });
  await page.goto(`${stack.relay.url}/index.html#/settings`);
  await page.getByText('General Settings').waitFor();
  const entries = await page.getByRole('navigation', { name: 'Settings' }).getByRole('link').evaluateAll((links) => links.map((l) => l.getAttribute('title')));
  assert.deepEqual(entries, [
    'General', 'Models', 'Account', 'Kubeconfig', 'Shortcuts', 'Appearance', 'Indexing', 'MCP', 'Network', 'Help & Support', 'Updates',
  ]);
  if (shots) await page.screenshot({ path: `${shots}/settings-general.png`, fullPage: true });
  // The "Language" select is drawn by the page in either theme: its text stands out from the
  // background it is drawn on (its own, else the nearest one behind it).
  const selectContrast = () =>
    page.locator('#general-language').evaluate((el) => {
      const rgb = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
      const lum = ([r, g, b]) => [r, g, b].map((v) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4)).reduce((a, v, i) => a + v * [0.2126, 0.7152, 0.0722][i], 0);
      let bg = el;
      while (bg && (rgb(getComputedStyle(bg).backgroundColor)[3] ?? 1) === 0) bg = bg.parentElement;
      const [hi, lo] = [lum(rgb(getComputedStyle(el).color)), lum(rgb(getComputedStyle(bg ?? document.body).backgroundColor))].sort((a, b) => b - a);
      return { appearance: getComputedStyle(el).appearance, text: el.selectedOptions[0]?.textContent, ratio: (hi + 0.05) / (lo + 0.05) };
    });
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => document.documentElement.classList.remove('dark', 'light') || document.documentElement.classList.add(t), theme);
    const seen = await selectContrast();
    assert.equal(seen.appearance, 'none', `${theme}: the select is drawn by the page`);
    assert.ok(seen.text && seen.ratio >= 4.5, `${theme}: the select's "${seen.text}" reads at ${seen.ratio.toFixed(2)}:1`);
  }
  await page.evaluate(() => document.documentElement.classList.replace('light', 'dark'));

  await page.getByRole('switch', { name: 'Usage Analytics' }).click();
  await page.getByText('Usage analytics disabled successfully.').waitFor();
  const state = await orchestrator('state');
  assert.equal(state.settings.general.usageAnalytics, false);
  const requests = await orchestrator('requests');
  const patch = requests.find((r) => r.method === 'PATCH' && r.path.endsWith('/api/config'));
  assert.deepEqual(patch.body, { config: { general: { usageAnalytics: false } } });
  const event = requests.find((r) => r.path.endsWith('/api/analytics/send-event'));
  assert.deepEqual(event.body, { event: 'analytics_setting_changed', properties: { analytics_enabled: false } });

  await page.getByLabel('Kubectl Path').fill('/opt/bin/kubectl');
  await page.getByRole('button', { name: 'Save Changes' }).click();
  await page.getByText('Your settings have been updated successfully.').waitFor();
  const saved = (await orchestrator('requests')).filter((r) => r.method === 'PATCH' && r.path.endsWith('/api/config')).at(-1);
  // The config path is empty, so "zephranoxconfig" is not written.
  assert.deepEqual(saved.body.config, {
    general: { language: 'en', autoUpdate: false, usageAnalytics: false, startOnLogin: false, excludeNamespaces: [], kubectlPath: '/opt/bin/kubectl' },
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test('General: a failed load shows its notice', async () => {
  const { page } = await stack.newPage();
  await page.route(/\/__relay\?url=http%3A%2F%2F127.0.0.1%3A4689%2Forchestrator%2Fapi%2Fconfig/, (route) => route.fulfill({ status: 500, body: '{}' }));
  await page.goto(`${stack.relay.url}/index.html#/settings/general`);
  await page.getByText('Could not load application settings. Please try again.').waitFor();
  await page.close();
});

test('Appearance: a pattern, the editor theme, and an embedded web font', async () => {
  await fetch(`${stack.orchestrator.url}/orchestrator/api/config`, {
    method: 'PATCH',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ config: { appearance: { fontFamily: 'Inter', fontSize: 15, colorMode: 'dark' } } }),
  });
  const { page, errors } = await stack.newPage();
  const before = stack.relay.relayed.length;
  await page.goto(`${stack.relay.url}/index.html#/settings/appearance`);
  await page.getByText('Customize how Zephranox looks and feels').waitFor();
  // The family's sheet keeps its id, and its faces come from the page's own origin.
  const href = await page.locator('link#google-font-inter').getAttribute('href');
  assert.ok(href && !/^https?:/.test(href), href);
  assert.ok(await page.evaluate(async () => (await document.fonts.load('400 16px Inter')).length > 0));
  const fontRequests = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name).filter((n) => /woff2?$/.test(n)));
  assert.ok(fontRequests.length > 0 && fontRequests.every((n) => n.startsWith(stack.relay.url)), JSON.stringify(fontRequests));

  await page.getByRole('button', { name: /Caffiene/ }).click();
  await page.getByText('Theme has been updated to caffiene.').waitFor();
  assert.ok(await page.evaluate(() => document.documentElement.classList.contains('theme-caffiene')));
  assert.equal((await orchestrator('state')).settings.appearance.colorMode, 'caffiene');
  assert.equal((await orchestrator('state')).settings.appearance.fontFamily, 'Inter');
  // No colour-mode card is marked while a pattern is chosen.
  assert.equal(await page.getByRole('button', { name: 'Dark', exact: true }).getAttribute('aria-pressed'), 'false');

  await page.getByLabel('Editor Theme', { exact: true }).selectOption('vitesse-dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('editor_theme')), 'vitesse-dark');
  assert.deepEqual(stack.relay.relayed.slice(before).filter((r) => !/^https?:\/\/127\.0\.0\.1:(4688|4689)\//.test(r.url)), []);
  assert.deepEqual(errors, []);
  await page.close();
});

test('Updates: progress reaches 100 %, then the application restarts', async () => {
  let page;
  const functions = {
    async 'plugin:updater|download'({ onEvent }) {
      const send = (e) => emitDesktopEvent(page, `updater://download/${onEvent}`, e);
      await send({ event: 'Started', data: { contentLength: 1000 } });
      await send({ event: 'Progress', data: { chunkLength: 400 } });
      await send({ event: 'Progress', data: { chunkLength: 600 } });
      await send({ event: 'Finished' });
      return null;
    },
  };
  ({ page } = await stack.newPage({
    commands: { 'plugin:updater|check': { rid: 7, version: '0.1.0', body: 'Faster lists' }, 'plugin:updater|install': null, 'plugin:process|restart': null },
    functions,
  }));
  await page.goto(`${stack.relay.url}/index.html#/settings/updates`);
  await page.getByText('Update available: v0.1.0').waitFor();
  await page.getByText('Faster lists').waitFor();
  assert.equal(await page.getByTestId('app-version').textContent(), 'v0.0.12');
  await page.getByRole('button', { name: 'Download & Install' }).click();
  await page.getByText('Update downloaded successfully').waitFor();
  await page.getByRole('button', { name: 'Install Now' }).click();
  await page.waitForFunction(() => (window.__ZX_STANDIN_CALLS__ ?? []).some((c) => c.command === 'plugin:process|restart'));
  const calls = await page.evaluate(() => window.__ZX_STANDIN_CALLS__.map((c) => c.command).filter((c) => c.startsWith('plugin:updater') || c.startsWith('plugin:process')));
  // The title bar's update area checks on its own too, so a second check may come at any point.
  assert.equal(calls[0], 'plugin:updater|check');
  assert.deepEqual(calls.filter((c) => c !== 'plugin:updater|check'), ['plugin:updater|download', 'plugin:updater|install', 'plugin:process|restart']);
  await page.close();
});

test('Image Scans and Watcher: saved edits reach the documents', async () => {
  const { page, errors } = await stack.newPage();
  await page.goto(`${stack.relay.url}/index.html#/settings/imagescans`);
  await page.getByText('Configure container image vulnerability scanning').waitFor();
  await page.getByText('Image Scanning Disabled').waitFor();
  await page.getByRole('switch', { name: 'Enable Image Scans' }).click();
  await page.getByPlaceholder('Enter namespace name').fill('kube-system');
  await page.getByPlaceholder('Enter namespace name').press('Enter');
  await page.getByPlaceholder('Label key').fill('team');
  await page.getByPlaceholder('Label value').fill('infra');
  await page.getByRole('button', { name: 'Add label' }).click();
  await page.getByText('team=infra').waitFor();
  await page.getByRole('button', { name: 'Save Changes' }).click();
  await page.getByText('Your image scan settings have been updated successfully.').waitFor();
  // Each label keeps a list of values, as the service reads its settings file.
  assert.deepEqual((await orchestrator('state')).settings.imageScans, { enable: true, exclusions: { namespaces: ['kube-system'], labels: { team: ['infra'] } } });
  // A removed label leaves the document.
  await page.getByRole('button', { name: 'Remove team=infra' }).click();
  await page.getByRole('button', { name: 'Save Changes' }).click();
  await until(async () => JSON.stringify((await orchestrator('state')).settings.imageScans.exclusions.labels) === '{}', 'the label removed');

  await page.goto(`${stack.relay.url}/index.html#/settings/watcher`);
  await page.getByText('Configure resource monitoring and notification dispatchers').waitFor();
  assert.equal(await page.getByLabel('Bot Token').getAttribute('type'), 'password');
  assert.equal(await page.getByLabel('Password', { exact: true }).getAttribute('type'), 'password');
  await page.getByPlaceholder('Search resources...').fill('POD');
  await page.getByRole('switch', { name: 'pod' }).click();
  await page.getByPlaceholder('Search resources...').fill('');
  await page.getByPlaceholder('Group (e.g. apps)').fill('argoproj.io');
  await page.getByPlaceholder('Version (e.g. v1)').fill('v1alpha1');
  await page.getByPlaceholder('Resource (e.g. deployments)').fill('applications');
  await page.getByRole('button', { name: 'Add', exact: true }).click();
  await page.getByLabel('Webhook URL').nth(1).fill('http://127.0.0.1:9/hook');
  await page.getByRole('button', { name: 'Save Changes' }).click();
  await page.getByText('Your watcher settings have been updated successfully.').waitFor();
  const { body } = await serviceJson(stack, '/watcher/config');
  assert.equal(body.resource.pod, true);
  assert.deepEqual(body.customresources, [{ group: 'argoproj.io', version: 'v1alpha1', resource: 'applications' }]);
  assert.equal(body.handler.webhook.url, 'http://127.0.0.1:9/hook');
  assert.deepEqual(errors, []);
  await page.close();
});

test('Watcher: while the configuration cannot be read, the error shows and Save is disabled', async () => {
  const { page } = await stack.newPage();
  await page.route(/\/__relay\?url=http%3A%2F%2F127.0.0.1%3A4688%2Fapi%2Fv1%2Fwatcher%2Fconfig/, (route) =>
    route.fulfill({ status: 404, contentType: 'application/json', body: JSON.stringify({ error: 'not found' }) }),
  );
  await page.goto(`${stack.relay.url}/index.html#/settings/watcher`);
  await page.getByRole('alert').filter({ hasText: 'Could not load the watcher configuration' }).waitFor();
  assert.ok(await page.getByRole('button', { name: 'Save Changes' }).isDisabled());
  await page.close();
});

test('Network: with the orchestrator stopped, checks 2 and 3 fail and the rest pass', async () => {
  const { page, errors } = await stack.newPage();
  await page.goto(`${stack.relay.url}/index.html#/settings/networks`);
  await page.getByText('Check network connectivity to backend AI services').waitFor();
  await stack.orchestrator.close();
  await page.getByRole('button', { name: 'Run Diagnostic' }).click();
  await page.getByText(/Diagnosis completed\. \d\/6 services healthy/).waitFor({ timeout: 30_000 });
  const statuses = await page.getByTestId('check-status').allTextContents();
  assert.deepEqual(statuses, ['Healthy', 'Failed', 'Failed', 'Healthy', 'Healthy', 'Healthy']);
  const asked = stack.relay.relayed.filter((r) => /ping|health|auth\/user|\/get|dns-query/.test(r.url));
  assert.ok(outsideHosts().some((r) => r.url.startsWith('https://cloudflare-dns.com/')));
  assert.ok(asked.length >= 6);

  await page.getByRole('button', { name: 'Send Diagnosis' }).click();
  const open = await until(() => stack.relay.relayed.find((r) => r.url.includes('/externalUrl?url=')), 'the external-URL call');
  // The address as the page sent it to the service: the mailto link, encoded once more.
  const mail = decodeURIComponent(open.url.split('/externalUrl?url=')[1] ?? '');
  assert.match(mail, /^mailto:info@zephranox\.dev\?subject=Network%20Diagnosis%20Report%20-%204%2F6%20Services%20Healthy&body=/);
  assert.deepEqual(errors, []);
  await page.close();
});
