// The entry script and the home screen's first paint in headless Chromium, for
// two builds side by side (runs alternate, so both see the same machine): the
// entry's size raw and Brotli, the first contentful paint, and the time to the
// home screen's cards painted.
// Needs two browser-test builds: node bench/entry-browser.mjs <dist A> <dist B>
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import { launchBrowser } from '../e2e/browser.mjs';
import { startRelayServer } from '../e2e/relay-server.mjs';

const RUNS = 9;
const dists = process.argv.slice(2);
if (dists.length !== 2) throw new Error('usage: node bench/entry-browser.mjs <dist A> <dist B>');

const contexts = ['dev-cluster', 'kind-staging', 'prod-eu'].map((name) => ({
  name,
  server: 'https://10.0.0.1:6443',
  auth_type: '',
  kubeContext: { cluster: name, user: name },
  meta_data: { source: 'kubeconfig', origin: { kubeconfig: '/home/u/.kube/config' }, originalName: name },
}));

// A service that answers the context list and workspaces; every other request is held.
const held = [];
const service = createServer((req, res) => {
  if (req.url === '/api/v1/contexts') return res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(contexts));
  if (req.url === '/api/v1/workspaces') return res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"workspaces":[]}');
  held.push(res);
});
await new Promise((r) => service.listen(0, '127.0.0.1', r));
const targets = { 'http://localhost:4688': `http://127.0.0.1:${service.address().port}`, 'http://localhost:4689': 'http://127.0.0.1:9' };
const relays = await Promise.all(dists.map((root) => startRelayServer({ root, targets })));
const browser = await launchBrowser();

async function once(relay) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript((size) => {
    localStorage.setItem('theme_set', 'true');
    sessionStorage.setItem('zephranox_home_reloaded', 'true');
    window.__ZX_STANDIN__ = { commands: { 'plugin:os|platform': 'linux', 'plugin:app|version': '0.0.12' } };
    new MutationObserver(() => {
      if (window.__zxCardsAt === undefined && document.querySelectorAll('[data-testid="cluster-card"]').length === size) {
        window.__zxCardsAt = performance.now();
      }
    }).observe(document, { childList: true, subtree: true });
  }, contexts.length);
  await page.goto(`${relay.url}/index.html#/`);
  await page.waitForFunction(() => window.__zxCardsAt !== undefined, null, { timeout: 30_000 });
  const figures = await page.evaluate(
    () =>
      new Promise((r) =>
        requestAnimationFrame(() => {
          const fcp = performance.getEntriesByName('first-contentful-paint')[0];
          r({ fcp: fcp ? fcp.startTime : NaN, cards: performance.now() });
        }),
      ),
  );
  await page.close();
  return figures;
}

const runs = dists.map(() => []);
for (let run = 0; run < RUNS; run++) {
  for (const [i, relay] of relays.entries()) runs[i].push(await once(relay));
}
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
for (const [i, dist] of dists.entries()) {
  const entry = readFileSync(join(dist, 'assets', 'index.js'));
  const brotli = brotliCompressSync(entry, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  console.log(
    `${dist}: entry ${(entry.length / 1024).toFixed(0)} KiB raw, ${(brotli / 1024).toFixed(1)} KiB Brotli (target <= 150 KB); ` +
      `home screen first contentful paint median ${median(runs[i].map((r) => r.fcp)).toFixed(0)} ms, ` +
      `cards painted median ${median(runs[i].map((r) => r.cards)).toFixed(0)} ms (${RUNS} runs)`,
  );
}
for (const res of held) res.destroy();
await browser.close();
await Promise.all(relays.map((relay) => relay.close()));
service.closeAllConnections?.();
service.close();
