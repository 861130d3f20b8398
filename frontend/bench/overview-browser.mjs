// The dashboard overview and the log query tab in headless Chromium through the
// real service and the fake API server (30,000 pods in 50 namespaces), against
// baselines in the same page: one pod-list GET and parse for the cards, and the
// same query without de-duplication for the log tab. Prints the figures beside
// their targets; never fails on a time.
//   ZX_BROWSER_TEST_DIST_DIR=... ZX_OPERATOR=... node bench/overview-browser.mjs
import { startFakePrometheus } from '../../tests/fake-prometheus/fake-prometheus.mjs';
import { startStack } from '../e2e/stack.mjs';
import { fmt, median } from './stats.mjs';

const NAMESPACES = 50;
const PER_NAMESPACE = 600;
const RUNS = Number(process.env.ZX_BENCH_RUNS ?? 3);
const CLUSTER = 'dev-cluster';

function podItems() {
  const items = [];
  for (let n = 0; n < NAMESPACES; n++) {
    for (let i = 0; i < PER_NAMESPACE; i++) {
      items.push({
        apiVersion: 'v1',
        kind: 'Pod',
        metadata: { name: `pod-${String(i).padStart(3, '0')}`, namespace: `ns-${String(n).padStart(2, '0')}`, labels: { app: 'bench', shard: String(i % 10) } },
        spec: { nodeName: 'fake-node-1', containers: [{ name: 'main', image: 'nginx:1.25' }] },
        status: { phase: i % 7 === 0 ? 'Pending' : 'Running', podIP: `10.${n}.${i >> 8}.${i & 255}`, containerStatuses: [{ name: 'main', ready: true, restartCount: 0 }] },
      });
    }
  }
  return items;
}

const functions = {
  get_available_profiles: () => [{ id: 'bash', name: 'bash', shell_path: '/bin/bash', icon: 'bash', is_default: true }],
  create_local_shell: () => ({ id: 'session-1', session_type: 'Local', name: 'Terminal', created_at: 0 }),
  read_from_pty: () => '',
  write_to_pty: () => null,
  resize_pty: () => null,
  close_session: () => null,
};

async function heapAfterGc(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  return usedSize;
}

const loki = await startFakePrometheus();
const stack = await startStack({ contexts: [{ name: CLUSTER }] });
try {
  const seeded = await fetch(`${stack.apiserver.url}/__fake/seed`, { method: 'POST', body: JSON.stringify({ apiVersion: 'v1', kind: 'List', items: podItems() }) });
  if (!seeded.ok) throw new Error(`seed: ${seeded.status}`);
  await fetch(`${stack.apiserver.url}/__fake/seed`, {
    method: 'POST',
    body: `apiVersion: v1\nkind: Service\nmetadata:\n  name: loki\n  namespace: monitoring\n  annotations: {fake.zx/proxy-target: "${loki.url}"}\nspec:\n  ports: [{port: 3100}]\n`,
  });
  const now = BigInt(Date.now()) * 1000000n;
  const values = [];
  for (let i = 0; i < 1000; i++) values.push([String(now - BigInt(i) * 1000000n), `GET /api/items/${i % 37} 200 took ${i % 90}ms from 10.0.${i % 5}.${i % 200} user=u${i % 13}`]);
  loki.setLokiStreams({ streams: [{ stream: { app: 'api', namespace: 'shop' }, values }] });

  const { page } = await stack.newPage({ functions, storage: { 'current-kube-context': CLUSTER } });
  await page.goto(`${stack.relay.url}/index.html#/settings/shortcuts`);
  await page.getByText('Keyboard Shortcuts').waitFor();

  const listMs = [];
  const cardMs = [];
  let jsonBytes = 0;
  for (let run = 0; run < RUNS; run++) {
    // One pod-list GET and parse on the same road, in the same page.
    const one = await page.evaluate(async (cluster) => {
      const t0 = performance.now();
      const r = await fetch('/__relay?url=' + encodeURIComponent(`http://127.0.0.1:4688/api/v1/clusters/${cluster}/api/v1/pods`), { headers: { 'X-Zx-Relay-Road': 'bridge', Accept: 'application/json' } });
      const text = await r.text();
      JSON.parse(text);
      return { ms: performance.now() - t0, bytes: text.length };
    }, CLUSTER);
    listMs.push(one.ms);
    jsonBytes = one.bytes;
    // Every card filled: the list figures shown, the cost and report cards past their loading texts.
    const ms = await page.evaluate(async () => {
      const t0 = performance.now();
      location.hash = '#/dashboard';
      const filled = () => {
        const text = (id) => document.querySelector(`[data-testid="${id}"]`)?.textContent ?? '';
        return (
          /\d+ \/ \d+/.test(text('pods-figure')) &&
          /\d+ \/ \d+/.test(text('namespaces-figure')) &&
          /\d/.test(text('events-warnings')) &&
          /Nodes/.test(text('overview-totals')) &&
          /Running/.test(text('node-running')) &&
          text('cost-card') !== '' && !/Loading cost data/.test(text('cost-card')) &&
          text('report-card') !== '' && !/Loading cluster report/.test(text('report-card'))
        );
      };
      await new Promise((resolve) => {
        const check = () => (filled() ? resolve() : requestAnimationFrame(check));
        check();
      });
      return performance.now() - t0;
    });
    cardMs.push(ms);
    await page.evaluate(() => (location.hash = '#/settings/shortcuts'));
    await page.getByText('Keyboard Shortcuts').waitFor();
  }
  await page.evaluate(() => (location.hash = '#/dashboard'));
  await page.getByTestId('pods-figure').filter({ hasText: /\d+ \/ \d+/ }).waitFor();
  const heap = await heapAfterGc(page);

  // The log query tab: 1,000 entries with "None" and with "Signature".
  await page.getByRole('button', { name: 'Terminal', exact: true }).click();
  await page.getByRole('button', { name: 'New Tab (⌘T)' }).click();
  await page.getByRole('menuitem', { name: 'LogQL' }).click();
  const tab = page.getByTestId('log-query-tab');
  await tab.getByLabel('LogQL query').fill('{namespace="shop"}');
  await tab.getByLabel('Line limit').selectOption('1000');
  const timed = async (mode) => {
    await tab.getByLabel('De-duplication').selectOption(mode);
    const out = [];
    for (let run = 0; run < RUNS + 2; run++) {
      await page.evaluate(() => (window.__zxShownAt = null));
      const t0 = await page.evaluate(() => performance.now());
      await tab.getByRole('button', { name: 'Run query' }).click();
      const t1 = await page.evaluate(
        () =>
          new Promise((resolve) => {
            const check = () => {
              const rows = document.querySelectorAll('[data-testid="log-row"]').length;
              const stats = document.querySelector('[data-testid="log-stats"]')?.textContent ?? '';
              const busy = document.querySelector('[aria-label="Run query"]')?.disabled;
              if (rows > 0 && !busy && /Dedup: \d+/.test(stats)) resolve(performance.now());
              else requestAnimationFrame(check);
            };
            requestAnimationFrame(check);
          }),
      );
      out.push(t1 - t0);
    }
    return median(out.slice(2));
  };
  const none = await timed('None');
  const signature = await timed('Signature');
  const hidden = (await tab.getByTestId('log-stats').innerText()).replace(/\s+/g, ' ');

  console.log(`pods: ${NAMESPACES * PER_NAMESPACE} in ${NAMESPACES} namespaces; pod list JSON ${fmt(jsonBytes / 2 ** 20)} MiB; runs: ${RUNS}`);
  console.log(`${'one pod-list GET and parse (ms)'.padEnd(44)} ${fmt(median(listMs)).padStart(9)}`);
  console.log(`${'every overview card filled (ms)'.padEnd(44)} ${fmt(median(cardMs)).padStart(9)}  ${fmt(median(cardMs) / median(listMs), 2)}x the list (target <= 1.5)`);
  console.log(`${'JS heap after GC, overview shown (MiB)'.padEnd(44)} ${fmt(heap / 2 ** 20).padStart(9)}  ${fmt(heap / jsonBytes, 2)}x the list JSON (target <= 2)`);
  console.log(`${'log tab, 1,000 entries, "None" (ms)'.padEnd(44)} ${fmt(none).padStart(9)}`);
  console.log(`${'log tab, 1,000 entries, "Signature" (ms)'.padEnd(44)} ${fmt(signature).padStart(9)}  ${fmt(signature / none, 2)}x "None" (target <= 2); ${hidden}`);
} finally {
  await stack.stop();
  await loki.close();
}
