// Loads the built pages in headless Chromium from a local static server.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { launchBrowser } from './browser.mjs';
import { serveStatic } from './static-server.mjs';

const distDir = process.env.ZX_DIST_DIR ?? new URL('../../dist', import.meta.url).pathname;
let server;
let browser;

before(async () => {
  assert.ok(existsSync(`${distDir}/splashscreen.html`), `no built splash page in ${distDir}`);
  server = await serveStatic(distDir);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function open(path) {
  const page = await browser.newPage();
  const requested = [];
  const errors = [];
  page.on('request', (req) => requested.push(req.url()));
  page.on('pageerror', (err) => errors.push(err.message));
  // Keep the checks of the splash page off the machine's real ports.
  await page.route(/^http:\/\/127\.0\.0\.1:468[89]\//, (route) => route.abort());
  await page.goto(`${server.url}${path}`);
  return { page, requested, errors };
}

test('the splash page starts its sequence and loads only its picture', async () => {
  const { page, requested, errors } = await open('/splashscreen.html');
  assert.equal(await page.title(), 'Zephranox Loading');
  await page.locator('#status', { hasText: 'Starting Zephranox...' }).waitFor();
  await page.waitForFunction(() => document.getElementById('progress')?.style.width === '10%');
  await page.waitForLoadState('load');
  const own = requested.filter((u) => u.startsWith(server.url)).map((u) => new URL(u).pathname);
  assert.deepEqual(own.sort(), ['/splashbg.png', '/splashscreen.html']);
  assert.deepEqual(requested.filter((u) => !u.startsWith(server.url)), []);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the entry page loads its script, style sheet and embedded font from its own origin', async () => {
  const { page, requested, errors } = await open('/index.html');
  assert.equal(await page.title(), 'Zephranox');
  await page.waitForLoadState('networkidle');
  const loaded = await page.evaluate(async () => (await document.fonts.load('16px "DM Sans Variable"')).length);
  assert.ok(loaded > 0, 'the embedded font did not load');
  const paths = requested.map((u) => new URL(u)).map((u) => (u.origin === server.url ? u.pathname : u.href));
  assert.ok(paths.includes('/assets/index.js'), paths.join(', '));
  assert.ok(paths.includes('/assets/index.css'), paths.join(', '));
  assert.ok(paths.some((p) => /^\/assets\/.*\.woff2$/.test(p)), `no embedded font in ${paths.join(', ')}`);
  assert.deepEqual(requested.filter((u) => !u.startsWith(server.url) && !/127\.0\.0\.1:468[89]/.test(u)), []);
  assert.deepEqual(errors, []);
  await page.close();
});
