// The pod Logs tab with a 5,000-line log (200 characters a line) in headless
// Chromium through the real service and the fake API server, against a
// baseline in the same run: a plain page that reads the same log through the
// same relay into one <pre>. Also checks that an auto refresh of an unchanged
// log re-renders no row. Prints the figures beside their targets; never fails
// on a time.
//   ZX_BROWSER_TEST_DIST_DIR=... ZX_OPERATOR=... node bench/logs-browser.mjs
import { fake, kubectlOk, seed, until } from '../e2e/kube.mjs';
import { startStack } from '../e2e/stack.mjs';
import { fmt, median } from './stats.mjs';

const LINES = 5000;
const RUNS = Number(process.env.ZX_BENCH_RUNS ?? 3);
const CLUSTER = 'dev-cluster';

function logText() {
  const out = [];
  for (let i = 0; i < LINES; i++) {
    const head = `${String(i).padStart(5, '0')} ${i % 50 === 0 ? 'needle ' : ''}request served in ${i % 97} ms `;
    out.push(head + 'x'.repeat(200 - head.length));
  }
  return out.join('\n') + '\n';
}

const LOG_URL = `http://127.0.0.1:4688/api/v1/clusters/${CLUSTER}/api/v1/namespaces/bench/pods/talker/log?container=app&tailLines=${LINES}&sinceSeconds=600&timestamps=true`;
const BASELINE = `<!doctype html><html><head><meta charset="utf-8"><title>baseline</title></head>
<body><pre id="log" style="font:12px monospace;white-space:pre-wrap"></pre><script>
window.__go = async () => {
  const started = performance.now();
  const r = await fetch('/__relay?url=' + encodeURIComponent(${JSON.stringify(LOG_URL)}), { headers: { 'X-Zx-Relay-Road': 'bridge', 'Content-Type': 'text/plain' } });
  document.getElementById('log').textContent = await r.text();
  await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  return performance.now() - started;
};
</script></body></html>`;

const stack = await startStack({ contexts: [{ name: CLUSTER }] });
try {
  await seed(stack, `apiVersion: v1\nkind: Namespace\nmetadata: {name: bench}\n---\napiVersion: v1\nkind: Pod\nmetadata: {name: talker, namespace: bench}\nspec:\n  containers: [{name: app, image: nginx:1.25}]\n`);
  await kubectlOk(stack, 'wait', '--for=jsonpath={.status.phase}=Running', 'pod/talker', '-n', 'bench');
  await fake(stack, 'logs', { namespace: 'bench', pod: 'talker', container: 'app', text: logText() });

  const ours = [];
  const parts = [];
  const plain = [];
  let rerendered = NaN;
  for (let run = 0; run < RUNS; run++) {
    const { page } = await stack.newPage();
    await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/pods/bench/talker?tab=logs`);
    await page.getByText('100 lines').waitFor({ timeout: 60_000 });
    // Render the whole log, then mark a search's matches. Each step is timed
    // inside the page, from its input event to the frame after the screen
    // shows its result, so the harness's own round trips do not count.
    await page.evaluate((lines) => {
      window.__marks = {};
      const painted = (key) => requestAnimationFrame(() => setTimeout(() => (window.__marks[key] = performance.now()), 0));
      document.addEventListener('change', () => (window.__marks.renderStart = performance.now()), true);
      document.addEventListener('input', () => (window.__marks.searchStart = performance.now()), true);
      new MutationObserver(() => {
        if (!window.__marks.rendered && window.__marks.renderStart && document.body.textContent.includes(`${lines} lines`)) {
          window.__marks.rendered = true;
          painted('renderEnd');
        }
        const counter = document.querySelector('[data-testid="log-match-counter"]');
        if (!window.__marks.searched && window.__marks.searchStart && counter?.textContent === `1/${lines / 50}` && document.querySelectorAll('[data-testid="log-view"] mark').length > 0) {
          window.__marks.searched = true;
          painted('searchEnd');
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    }, LINES);
    await page.getByLabel('Tail lines').selectOption(String(LINES));
    await page.waitForFunction(() => window.__marks.renderEnd !== undefined, null, { timeout: 60_000 });
    await page.getByTestId('log-view').click();
    await page.keyboard.press('Control+f');
    await page.getByPlaceholder('Search logs...').fill('needle');
    await page.waitForFunction(() => window.__marks.searchEnd !== undefined, null, { timeout: 60_000 });
    const [render, searched] = await page.evaluate(() => [window.__marks.renderEnd - window.__marks.renderStart, window.__marks.searchEnd - window.__marks.searchStart]);
    ours.push(render + searched);
    parts.push([render, searched]);

    if (run === 0) {
      // Auto refresh of the unchanged log: count changes inside the rows while two reads pass.
      await page.getByPlaceholder('Search logs...').press('Escape');
      await page.evaluate(() => {
        window.__rowChanges = 0;
        new MutationObserver((records) => (window.__rowChanges += records.length)).observe(document.querySelector('[data-testid="log-view"]'), { subtree: true, childList: true, characterData: true, attributes: true });
      });
      const reads = async () => (await (await fetch(`${stack.apiserver.url}/__fake/requests`)).json()).filter((r) => r.path === '/api/v1/namespaces/bench/pods/talker/log').length;
      const before = await reads();
      await page.getByLabel('Auto Refresh').check();
      await until(async () => (await reads()) >= before + 2, 'two refreshes', 30_000);
      await page.getByText('Live', { exact: true }).waitFor();
      rerendered = await page.evaluate(() => window.__rowChanges);
    }
    await page.close();

    const base = await stack.newPage();
    await base.page.route(`${stack.relay.url}/baseline.html`, (route) => route.fulfill({ contentType: 'text/html', body: BASELINE }));
    await base.page.goto(`${stack.relay.url}/baseline.html`);
    plain.push(await base.page.evaluate(() => window.__go()));
    await base.page.close();
  }
  const ratio = median(ours) / median(plain);
  console.log(`${'5,000-line log rendered and searched (ms)'.padEnd(44)} ours ${fmt(median(ours)).padStart(9)}  plain <pre> ${fmt(median(plain)).padStart(9)}  ratio ${ratio.toFixed(2)} (target <= 5)`);
  console.log(`${'  of which: read and render / search (ms)'.padEnd(44)} ${parts.map(([a, b]) => `${fmt(a)} / ${fmt(b)}`).join(', ')}`);
  console.log(`${'row changes over two unchanged refreshes'.padEnd(44)} ${String(rerendered).padStart(14)} (target 0)`);
} finally {
  await stack.stop();
}
