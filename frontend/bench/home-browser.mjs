// The home screen with 500 contexts in headless Chromium: the time from the
// context list's reply reaching the page to the 500 cards on screen.
// Needs the browser-test build: node bench/home-browser.mjs <dist-browser-test dir>
import { launchBrowser } from '../e2e/browser.mjs';
import { kubeconfigContext, openHome, startHomeStack } from './home-stack.mjs';

const SIZE = 500;
const RUNS = 7;
const dist = process.argv[2] ?? process.env.ZX_BROWSER_TEST_DIST_DIR;
if (!dist) throw new Error('usage: node bench/home-browser.mjs <dist-browser-test dir>');

const contexts = Array.from({ length: SIZE }, (_, i) =>
  kubeconfigContext(`cluster-${i}`, {
    server: `https://10.0.${i >> 8}.${i & 255}:6443`,
    user: ['kind-u', 'gke_p', 'admin', 'aws-u'][i % 4],
    kubeconfig: `/home/u/.kube/config-${i % 5}`,
  }),
);
const stack = await startHomeStack(contexts, [dist]);
const browser = await launchBrowser();

// Notes when the context list's reply has reached the page.
function noteReply() {
  const original = window.fetch;
  window.fetch = async (...args) => {
    const response = await original(...args);
    if (String(args[0]).includes(encodeURIComponent('/api/v1/contexts'))) {
      await response.clone().text();
      window.__zxReplyAt = performance.now();
    }
    return response;
  };
}

const times = [];
for (let run = 0; run < RUNS; run++) {
  const page = await openHome(browser, stack.relays[0], SIZE, noteReply);
  // One frame more: the cards are painted.
  const ms = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now() - window.__zxReplyAt))));
  times.push(ms);
  await page.close();
}
times.sort((a, b) => a - b);
console.log(`home screen, ${SIZE} contexts, reply to cards painted (ms): median ${times[RUNS >> 1].toFixed(1)}, min ${times[0].toFixed(1)}, max ${times[RUNS - 1].toFixed(1)}`);
await browser.close();
await stack.close();
