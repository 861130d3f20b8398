// The home screen with 500 contexts in headless Chromium: the time from the
// context list's reply reaching the page to the 500 cards on screen.
// Needs the browser-test build: node bench/home-browser.mjs <dist-browser-test dir>
import { createServer } from 'node:http';
import { launchBrowser } from '../e2e/browser.mjs';
import { startRelayServer } from '../e2e/relay-server.mjs';

const SIZE = 500;
const RUNS = 7;
const dist = process.argv[2] ?? process.env.ZX_BROWSER_TEST_DIST_DIR;
if (!dist) throw new Error('usage: node bench/home-browser.mjs <dist-browser-test dir>');

const contexts = Array.from({ length: SIZE }, (_, i) => ({
  name: `cluster-${i}`,
  server: `https://10.0.${i >> 8}.${i & 255}:6443`,
  auth_type: '',
  kubeContext: { cluster: `cluster-${i}`, user: ['kind-u', 'gke_p', 'admin', 'aws-u'][i % 4] },
  meta_data: { source: 'kubeconfig', origin: { kubeconfig: `/home/u/.kube/config-${i % 5}` }, originalName: `cluster-${i}` },
}));

// A service that answers the context list and workspaces, and leaves every
// other request (health, version, metrics) unanswered so that only the cards count.
const held = [];
const service = createServer((req, res) => {
  if (req.url === '/api/v1/contexts') return res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(contexts));
  if (req.url === '/api/v1/workspaces') return res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"workspaces":[]}');
  held.push(res);
});
await new Promise((r) => service.listen(0, '127.0.0.1', r));
const relay = await startRelayServer({ root: dist, targets: { 'http://localhost:4688': `http://127.0.0.1:${service.address().port}`, 'http://localhost:4689': 'http://127.0.0.1:9' } });
const browser = await launchBrowser();

const times = [];
for (let run = 0; run < RUNS; run++) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript((size) => {
    localStorage.setItem('theme_set', 'true');
    sessionStorage.setItem('zephranox_home_reloaded', 'true');
    window.__ZX_STANDIN__ = { commands: { 'plugin:os|platform': 'linux', 'plugin:app|version': '0.0.12' } };
    const original = window.fetch;
    window.fetch = async (...args) => {
      const response = await original(...args);
      if (String(args[0]).includes(encodeURIComponent('/api/v1/contexts'))) {
        const text = await response.clone().text();
        window.__zxReplyAt = performance.now();
        void text;
      }
      return response;
    };
    new MutationObserver(() => {
      if (window.__zxCardsAt === undefined && document.querySelectorAll('[data-testid="cluster-card"]').length === size) {
        window.__zxCardsAt = performance.now();
      }
    }).observe(document, { childList: true, subtree: true });
  }, SIZE);
  await page.goto(`${relay.url}/index.html#/`);
  await page.waitForFunction(() => window.__zxCardsAt !== undefined, null, { timeout: 30_000 });
  // One frame more: the cards are painted.
  const ms = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now() - window.__zxReplyAt))));
  times.push(ms);
  await page.close();
}
times.sort((a, b) => a - b);
console.log(`home screen, ${SIZE} contexts, reply to cards painted (ms): median ${times[RUNS >> 1].toFixed(1)}, min ${times[0].toFixed(1)}, max ${times[RUNS - 1].toFixed(1)}`);
for (const res of held) res.destroy();
await browser.close();
await relay.close();
service.closeAllConnections?.();
service.close();
