// The monitoring page with the Prometheus stand-in answering each query after 100 ms, in
// headless Chromium through the real service: the time from the first query reaching the
// stand-in to the last figure on screen, against the longest group's own run (its first
// query's arrival to its last answer) in the same run. Prints the figures; never fails on a time.
//   ZX_BROWSER_TEST_DIST_DIR=... ZX_OPERATOR=... node bench/monitoring-browser.mjs
import { startStack } from '../e2e/stack.mjs';
import { PROMETHEUS_ANSWERS, startMonitoringStandIn } from '../e2e/monitoring-fixtures.mjs';
import { median } from './stats.mjs';

const RUNS = Number(process.env.ZX_BENCH_RUNS ?? 5);
const DELAY = 100;
const C = 'node_cpu_seconds_total{mode="idle"}[5m]';

// The page's groups, by their queries' first words.
const GROUPS = {
  metadata: (q) => q.path === '/api/v1/metadata',
  targets: (q) => q.path === '/api/v1/targets',
  availability: (q) => /^(count\(up|prometheus_tsdb)/.test(q.query ?? ''),
  cpu: (q) => (q.query ?? '').includes(C) || q.path === '/api/v1/query_range',
  memory: (q) => /node_memory|container_memory/.test(q.query ?? ''),
  requests: (q) => /http_request/.test(q.query ?? ''),
  pods: (q) => /kube_pod_status_phase|kube_deployment_status/.test(q.query ?? ''),
  apiserver: (q) => /apiserver_request_total/.test(q.query ?? ''),
  container: (q) => /container_cpu_usage_seconds_total|kube_pod_container_resource_limits/.test(q.query ?? ''),
};

// The last figure of each group as the page shows it once every reply is in.
const FINAL = { 'active-pods': '47/ 52', 'error-rate': '0.42% (↓ 0.05%)', 'cpu-average': '38.4%', 'memory-gb': '20.2GB / 32.0GB', 'container-cpu': '36.8%', disk: '3.5GB', targets: '4', metrics: '3', 'api-success': '99.12' };

const stack = await startStack({ contexts: [{ name: 'fake' }] });
const prom = await startMonitoringStandIn(stack);
const ratios = [];
const totals = [];
const longest = [];
try {
  for (let run = 0; run < RUNS; run++) {
    prom.reset();
    prom.setAnswers(PROMETHEUS_ANSWERS);
    prom.delay(DELAY);
    const { page } = await stack.newPage({ storage: { 'current-kube-context': 'fake' } });
    await page.goto(`${stack.relay.url}/index.html#/dashboard/monitoring`);
    // The wall clock of the moment the last figure shows, taken in the page.
    const shownAt = await page.evaluate(
      (final) =>
        new Promise((resolve) => {
          const check = () => {
            const done = Object.entries(final).every(([id, text]) => document.querySelector(`[data-testid="${id}"]`)?.textContent === text);
            if (done) resolve(Date.now());
            else requestAnimationFrame(check);
          };
          check();
        }),
      FINAL,
    );
    const seen = prom.queries().filter((q) => q.path.startsWith('/api/v1/'));
    const first = Math.min(...seen.map((q) => q.at));
    const groupRuns = Object.entries(GROUPS).map(([name, match]) => {
      const mine = seen.filter(match);
      return { name, ms: Math.max(...mine.map((q) => q.at)) + DELAY - Math.min(...mine.map((q) => q.at)), count: mine.length };
    });
    const top = groupRuns.reduce((a, b) => (b.ms > a.ms ? b : a));
    const total = shownAt - first;
    totals.push(total);
    longest.push(top.ms);
    ratios.push(total / top.ms);
    console.log(`run ${run + 1}: last figure ${total} ms after the first query; longest group ${top.name} (${top.count} queries) ${top.ms} ms; ratio ${(total / top.ms).toFixed(2)}`);
    await page.close();
  }
  console.log(`median: last figure ${median(totals)} ms, longest group ${median(longest)} ms, ratio ${median(ratios).toFixed(2)} (target: at most 1.5)`);
} finally {
  await prom.close();
  await stack.stop();
}
