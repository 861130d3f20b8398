// The application shell in headless Chromium: the browser-test build with the
// desktop stand-in, its requests relayed to the orchestrator test double.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { startFakeOrchestrator } from '../../tests/fake-orchestrator/fake-orchestrator.mjs';
import { launchBrowser } from './browser.mjs';
import { startRelayServer } from './relay-server.mjs';

const distDir = process.env.ZX_BROWSER_TEST_DIST_DIR;
let fake;
let relay;
let browser;

before(async () => {
  assert.ok(distDir && existsSync(`${distDir}/index.html`), `no browser-test build in ${distDir}`);
  fake = await startFakeOrchestrator();
  // The service is not part of these flows: its origin goes to a closed port.
  relay = await startRelayServer({ root: distDir, targets: { 'http://127.0.0.1:4689': fake.url, 'http://127.0.0.1:4688': 'http://127.0.0.1:9' } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await relay?.close();
  await fake?.close();
});

async function until(condition, what, ms = 10_000) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const configReads = () => fake.requests.filter((r) => r.method === 'GET' && r.path === '/orchestrator/api/config');

test('the shell reads the settings, switches read-only mode from the keyboard with a notice below the title bar, and offers the theme chooser', async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  await page.routeWebSocket(/.*/, (ws) => ws.close());
  await page.goto(`${relay.url}/index.html#/dashboard/explore/pods`);

  await until(() => configReads().length >= 2, 'the two reads of the settings document');
  assert.ok(configReads().every((r) => r.headers.origin === undefined), 'the relay forwards without the page origin');
  // The service is absent, so the context list fails with a notice; a new notice replaces the
  // one on screen, so that one comes first.
  await page.getByRole('status').filter({ hasText: 'Error' }).waitFor();

  await page.keyboard.press('Alt+Slash');
  await page.getByText('Recon Mode Enabled').waitFor();
  await page.getByText('All modifications blocked, read-only access only.').waitFor();
  // The notice sits below the title bar, and the switch that it reports on stays in reach.
  const bar = await page.getByRole('banner').boundingBox();
  const notice = await page.getByRole('status').filter({ hasText: 'Recon Mode Enabled' }).boundingBox();
  assert.ok(notice.y >= bar.y + bar.height, `the notice (top ${notice.y}) covers the title bar (bottom ${bar.y + bar.height})`);
  const reachable = await page.getByRole('banner').evaluate((header) =>
    [...header.querySelectorAll('button, [role="switch"]')].every((control) => {
      const box = control.getBoundingClientRect();
      return control.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
    }),
  );
  assert.ok(reachable, 'a control of the title bar is covered');
  assert.equal(fake.state.settings.agents.recon, true);
  assert.equal(fake.state.settings.agents.webSearch, false, 'the patch keeps the sibling settings');

  await page.getByText('Choose Your Theme').waitFor({ timeout: 10_000 });
  await page.getByText('Skip for Now').click();
  assert.equal(await page.evaluate(() => localStorage.getItem('theme_set')), 'true');
  assert.ok(await page.evaluate(() => document.documentElement.classList.contains('dark')));
  assert.equal(await page.evaluate(() => location.hash), '#/dashboard/explore/pods');
  assert.deepEqual(errors, []);
  await page.close();
});
