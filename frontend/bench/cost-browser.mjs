// The cost page's "Pods" tab with 5,000 pods from the allocation stand-in, in headless Chromium
// through the real service: the time from the pod allocation reply reaching the page to its rows
// on screen, and the time a search keystroke takes to re-filter them. Prints the figures; never
// fails on a time.
//   ZX_BROWSER_TEST_DIST_DIR=... ZX_OPERATOR=... node bench/cost-browser.mjs
import { startStack } from '../e2e/stack.mjs';
import { costTables } from '../e2e/cost-fixtures.mjs';
import { namespaceYaml, proxiedService, startMonitoringStandIn } from '../e2e/monitoring-fixtures.mjs';
import { median } from './stats.mjs';

const PODS = 5000;
const RUNS = Number(process.env.ZX_BENCH_RUNS ?? 5);

const stack = await startStack({ contexts: [{ name: 'fake' }] });
const prom = await startMonitoringStandIn(stack);
stack.apiserver.api.seed(
  [
    namespaceYaml('opencost'),
    proxiedService('opencost', 'opencost', 9090, prom.url),
    `apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: opencost, namespace: opencost}\nspec:\n  replicas: 1\n  selector: {matchLabels: {app: opencost}}\n  template:\n    metadata: {labels: {app: opencost}}\n    spec: {containers: [{name: opencost, image: "ghcr.io/opencost/opencost:1.113.0"}]}\n`,
  ].join('---\n'),
);
prom.setAllocation(costTables({ pods: PODS }));

const renders = [];
const keystrokes = [];
try {
  for (let run = 0; run < RUNS; run++) {
    const { page } = await stack.newPage({ storage: { 'current-kube-context': 'fake' } });
    // The moment the pod allocation reply reaches the page: its relayed response.
    let replyAt = 0;
    page.on('response', (response) => {
      if (response.url().includes(encodeURIComponent('aggregate=pod')) || response.url().includes('aggregate%3Dpod')) replyAt = Date.now();
    });
    await page.goto(`${stack.relay.url}/index.html#/dashboard/cost`);
    await page.getByRole('tab', { name: 'Pods' }).waitFor({ timeout: 30_000 });
    await page.getByRole('tab', { name: 'Pods' }).click();
    const shownAt = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const check = () => {
            const rows = document.querySelectorAll('[aria-label="Pod costs"] [data-testid="cost-rows"] [role=row]');
            if (rows.length > 0) resolve(Date.now());
            else requestAnimationFrame(check);
          };
          check();
        }),
    );
    renders.push(shownAt - replyAt);
    // One keystroke: the time from the input event to the table's rows changed in the page
    // (the filter, the sort and React's commit of the virtualised rows).
    const search = page.getByLabel('Search pods');
    await search.fill('pod-0');
    await page.waitForTimeout(200);
    const keyMs = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const input = document.querySelector('input[aria-label="Search pods"]');
          const table = document.querySelector('[aria-label="Pod costs"]');
          const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
          let t0 = 0;
          const observer = new MutationObserver(() => {
            observer.disconnect();
            resolve({ ms: performance.now() - t0 });
          });
          observer.observe(table, { childList: true, subtree: true, characterData: true });
          t0 = performance.now();
          setter.call(input, 'pod-001');
          input.dispatchEvent(new Event('input', { bubbles: true }));
        }),
    );
    keystrokes.push(keyMs.ms);
    console.log(`run ${run + 1}: rows ${replyAt ? shownAt - replyAt : 'n/a'} ms after the reply; keystroke ${keyMs.ms.toFixed(1)} ms`);
    await page.close();
  }
  console.log(`median: rows ${median(renders)} ms after the reply (target under 300), keystroke ${median(keystrokes).toFixed(1)} ms to the re-filtered rows (target under 16)`);
} finally {
  await prom.close();
  await stack.stop();
}
