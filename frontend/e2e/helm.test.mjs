// The Helm screens against the real service, real helm and the fake chart repository and hub
// (tests/fake-charts): search, install, releases, and a README that must not run.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { CHARTS_DIR, createFakeCharts, HELM } from '../../tests/fake-charts/src/index.js';
import { ensurePki } from '../../tests/support/pki.mjs';
import { startStack } from './stack.mjs';

const HUB = 'https://artifacthub.io';
const LOGO = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
let stack, secure, hub, pkiDir, pki;

before(async () => {
  pkiDir = mkdtempSync(join(tmpdir(), 'zx-helm-e2e-pki-'));
  pki = ensurePki(pkiDir);
  // The service reaches the repository and the hub relay over HTTPS; the page's own hub calls go
  // through the test relay, which speaks plain HTTP to a second hub.
  secure = await createFakeCharts({ cert: pki.cert, key: pki.key });
  hub = await createFakeCharts({ hubRepoUrl: secure.repoUrl });
  stack = await startStack({
    serviceEnv: { ZEPHRANOX_HELM_PATH: HELM, ZEPHRANOX_CHART_HUB_URL: secure.url, SSL_CERT_FILE: pki.ca },
    targets: { [HUB]: hub.url },
  });
});
after(async () => {
  await stack?.stop();
  await secure?.stop();
  await hub?.stop();
  if (pkiDir) rmSync(pkiDir, { recursive: true, force: true });
});

// The fake API server runs in this process: helm is awaited, never run synchronously.
async function userHelm(...args) {
  const { stdout } = await promisify(execFile)(HELM, args, {
    env: { PATH: process.env.PATH, HOME: stack.home, KUBECONFIG: join(stack.home, '.kube', 'config'), SSL_CERT_FILE: pki.ca },
    encoding: 'utf8',
  });
  return stdout;
}

async function openPage(hash) {
  const { page, errors } = await stack.newPage();
  // Logos come straight from the hub's image address.
  await page.route(`${HUB}/image/**`, (route) => route.fulfill({ status: 200, contentType: 'image/png', body: LOGO }));
  await page.goto(`${stack.relay.url}/index.html#${hash}`);
  return { page, errors };
}

async function shot(page, name) {
  if (process.env.ZX_SCREENSHOT_DIR) await page.screenshot({ path: join(process.env.ZX_SCREENSHOT_DIR, `helm-${name}.png`) });
}

const searches = () => hub.requests.filter((r) => r.path === '/api/v1/packages/search').map((r) => new URLSearchParams(r.query));

test('chart search pages by 20 and applies the text once typing stops', async () => {
  const { page, errors } = await openPage('/dashboard/explore/charts');
  await page.getByText('Showing 1-20 of 45 results').waitFor();
  assert.equal(await page.locator('tbody tr').count(), 20);
  const next = page.getByRole('button', { name: 'Next' });
  assert.equal(await next.isEnabled(), true);
  assert.equal(await page.getByRole('button', { name: 'Previous' }).isEnabled(), false);
  await shot(page, 'search');
  const beforeNext = searches().length;
  await next.click();
  await page.getByText('Showing 21-40 of 45 results').waitFor();
  // The second page was asked for once; an earlier search still in flight may land after it.
  assert.deepEqual(
    searches()
      .slice(beforeNext)
      .filter((q) => q.get('offset') !== '0')
      .map((q) => q.get('offset')),
    ['20'],
  );

  const before = searches().length;
  await page.getByPlaceholder('Search by name, repository, or description...').pressSequentially('demo', { delay: 40 });
  await page.getByText('Showing 1-1 of 1 results').waitFor();
  const typed = searches().slice(before).map((q) => q.get('ts_query_web'));
  assert.deepEqual(typed, ['demo']);
  assert.equal(await next.isEnabled(), false);
  await page.getByPlaceholder('Search by name, repository, or description...').fill('nothing-like-this');
  await page.getByText('No Helm charts matching "nothing-like-this"').waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

// The user's own "fake" points at other charts. When the hub's repository cannot be added, the
// install stops and says why: it never installs the other "fake/demo".
test('install: a hub repository that cannot be added stops the install, and nothing is installed', async () => {
  await userHelm('repo', 'add', 'fake', hub.repoUrl);
  secure.addFault({ path: '^/charts/index\\.yaml', status: 500 });
  try {
    const { page, errors } = await openPage('/dashboard/explore/charts');
    await page.getByPlaceholder('Search by name, repository, or description...').fill('demo');
    await page.getByRole('cell', { name: 'Demo Verified' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('tab', { name: 'Install' }).click();
    await dialog.getByPlaceholder('my-release').fill('elsewhere');
    await dialog.getByRole('button', { name: 'Install Chart' }).click();
    await dialog.getByText(/^Installation failed: Failed to add Helm repository: .*500/).waitFor();
    // The service's message, not its JSON body.
    assert.equal(await dialog.getByText(/Failed to add Helm repository: \{/).count(), 0);
    await shot(page, 'install-add-failed');
    assert.equal(await dialog.getByText(/Successfully installed/).count(), 0);
    assert.deepEqual(JSON.parse(await userHelm('list', '-A', '-o', 'json')), []);
    assert.deepEqual(JSON.parse(await userHelm('repo', 'list', '-o', 'json')), [{ name: 'fake', url: hub.repoUrl }]);
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    secure.clearFaults();
    await userHelm('repo', 'remove', 'fake');
  }
});

test('install: versions and values through the relay, install, Check Status, then helm lists it', async () => {
  const { page, errors } = await openPage('/dashboard/explore/charts');
  await page.getByPlaceholder('Search by name, repository, or description...').fill('demo');
  await page.getByText('Showing 1-1 of 1 results').waitFor();
  await page.getByRole('cell', { name: 'Demo Verified' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('combobox', { name: 'Version' }).locator('option', { hasText: '0.1.0' }).waitFor({ state: 'attached' });
  assert.deepEqual(await dialog.getByRole('combobox', { name: 'Version' }).locator('option').allTextContents(), ['0.2.0', '0.1.0']);
  await dialog.getByRole('tab', { name: 'Default Values' }).click();
  await page.waitForFunction(() => document.querySelector('textarea[aria-label="Default values"]')?.value.startsWith('# demo 0.2.0'));
  await dialog.getByRole('tab', { name: 'Install' }).click();
  assert.equal(await dialog.getByPlaceholder('my-release').inputValue(), 'demo');
  await shot(page, 'install');
  await dialog.getByRole('button', { name: 'Install Chart' }).click();
  await dialog.getByText('Installing demo... This may take a few minutes.').waitFor();
  const deadline = Date.now() + 90_000;
  while (!(await dialog.getByText('Successfully installed demo in namespace default!').isVisible())) {
    assert.ok(Date.now() < deadline, 'the install did not end');
    const check = dialog.getByRole('button', { name: 'Check Status' });
    if (await check.isVisible()) await check.click();
    await page.waitForTimeout(250);
  }
  await shot(page, 'installed');
  const listed = JSON.parse(await userHelm('list', '-A', '-o', 'json'));
  assert.deepEqual(listed.map((r) => [r.name, r.namespace, r.chart]), [['demo', 'default', 'demo-0.2.0']]);
  assert.deepEqual(errors, []);
  await page.close();
});

test('releases: search, history, and uninstall with its polling', async () => {
  await userHelm('install', 'web', join(CHARTS_DIR, 'demo'), '-n', 'default');
  const { page, errors } = await openPage('/dashboard/explore/releases');
  await page.getByTestId('release-default/web').waitFor();
  const search = page.getByPlaceholder('Search by name, chart, or namespace...');
  await search.fill('zzz');
  await page.getByText('No Helm releases matching "zzz"').waitFor();
  await search.fill('DEMO');  // the chart's name
  await page.getByTestId('release-default/web').waitFor();
  await search.fill('');

  await page.getByRole('button', { name: 'Actions for web' }).click();
  await page.getByRole('menuitem', { name: 'History' }).click();
  const history = page.getByRole('dialog', { name: 'Release History: web' });
  await history.getByRole('cell', { name: 'deployed' }).waitFor();
  await page.keyboard.press('Escape');
  await history.waitFor({ state: 'hidden' });

  await page.getByRole('button', { name: 'Actions for web' }).click();
  await page.getByRole('menuitem', { name: 'Uninstall' }).click();
  const confirm = page.getByRole('dialog', { name: 'Uninstall Helm Release' });
  await confirm.getByText('Are you sure you want to uninstall web from namespace default? This will remove all associated resources.').waitFor();
  await confirm.getByRole('button', { name: 'Uninstall' }).click();
  await page.getByText('Uninstalling web from default...').waitFor();
  await page.getByText('Uninstall completed for web').waitFor({ timeout: 60_000 });
  await page.getByTestId('release-default/web').waitFor({ state: 'detached' });
  const left = JSON.parse(await userHelm('list', '-A', '-o', 'json')).map((r) => r.name);
  assert.ok(!left.includes('web'), left.join(', '));
  assert.deepEqual(errors, []);
  await page.close();
});

test('a README with scripts, handlers and frames renders as text and runs nothing', async () => {
  const { page, errors } = await openPage('/dashboard/explore/charts/fake/demo');
  const readme = page.getByTestId('chart-readme');
  await readme.getByRole('heading', { name: 'Demo chart' }).waitFor();
  assert.equal(await readme.locator('script, iframe, img, [onerror]').count(), 0);
  const hrefs = await readme.locator('a').evaluateAll((links) => links.map((a) => a.getAttribute('href')));
  assert.ok(hrefs.every((h) => !h || /^(https?:|mailto:)/.test(h)), hrefs.join(', '));
  const ran = await page.evaluate(() => [window.__readmeScriptRan, window.__readmeHandlerRan, window.__readmeLinkRan]);
  assert.deepEqual(ran, [undefined, undefined, undefined]);
  await shot(page, 'details');
  assert.deepEqual(errors, []);
  await page.close();
});
