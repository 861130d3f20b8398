// The entry script and the home screen's first paint in headless Chromium, for
// two builds side by side (runs alternate, so both see the same machine): the
// entry's size raw and Brotli, the first contentful paint, and the time to the
// home screen's cards painted.
// Needs two browser-test builds: node bench/entry-browser.mjs <dist A> <dist B>
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import { launchBrowser } from '../e2e/browser.mjs';
import { kubeconfigContext, openHome, startHomeStack } from './home-stack.mjs';

const RUNS = 9;
const dists = process.argv.slice(2);
if (dists.length !== 2) throw new Error('usage: node bench/entry-browser.mjs <dist A> <dist B>');

const contexts = ['dev-cluster', 'kind-staging', 'prod-eu'].map((name) => kubeconfigContext(name));
const stack = await startHomeStack(contexts, dists);
const browser = await launchBrowser();

async function once(relay) {
  const page = await openHome(browser, relay, contexts.length);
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
  for (const [i, relay] of stack.relays.entries()) runs[i].push(await once(relay));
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
await browser.close();
await stack.close();
