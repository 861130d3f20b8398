// The cluster report page on a large report (5,000 pods, 1,000 deployments and 1,000 services:
// 19,001 issue rows), in headless Chromium through the real service, the report reply itself
// made here: the time from a click on the Issues tab to its rows painted, a sort by a header
// click and a search keystroke to the changed rows, and the Details tab's first paint. Prints
// the figures beside their targets; never fails on a time.
//   ZX_BROWSER_TEST_DIST_DIR=... ZX_OPERATOR=... node bench/report-browser.mjs
import { startStack } from '../e2e/stack.mjs';
import { median } from './stats.mjs';

const RUNS = Number(process.env.ZX_BENCH_RUNS ?? 5);

function bigReport() {
  const section = (linter, gvr, count, prefix, findings) => {
    const issues = {};
    for (let i = 0; i < count; i++) {
      issues[`team-${i % 20}/${prefix}-${i}`] = findings.map(([level, message], n) => ({ group: n === 0 ? '__root__' : `c${n}`, gvr, level, message: `${message} ${i}` }));
    }
    return { linter, gvr, tally: { ok: 0, info: 0, warning: count, error: count, score: 40 }, issues };
  };
  const sections = [
    section('Pods', 'v1/pods', 5000, 'pod', [[3, 'No probes defined'], [2, 'Unpinned image tag'], [1, 'No resource limits']]),
    section('Deployments', 'apps/v1/deployments', 1000, 'deploy', [[2, 'Single replica'], [1, 'No pod disruption budget']]),
    section('Services', 'v1/services', 1000, 'svc', [[2, 'No endpoints'], [1, 'Port name missing']]),
    section('Namespaces', 'v1/namespaces', 1, 'ns', [[1, 'Unused namespace']]),
  ];
  return { popeye: { report_time: new Date().toISOString(), score: 40, grade: 'D', sections, errors: {} }, ClusterName: 'fake', ContextName: 'fake' };
}

const body = JSON.stringify(bigReport());
const stack = await startStack({ contexts: [{ name: 'fake' }] });

// Runs `act` in the page and answers the milliseconds until the first issue row's text differs
// from what it was, and the next frame was painted.
// `act`: "sort" clicks the Message header, "search" types a query into the search field.
const untilChanged = (page, act) =>
  page.evaluate(
    (what) =>
      new Promise((resolve) => {
        const first = () => document.querySelector('[data-testid="issue-row"]')?.textContent ?? '';
        const before = first();
        const t0 = performance.now();
        if (what === 'sort') {
          [...document.querySelectorAll('th')].find((t) => t.textContent.startsWith('Message')).click();
        } else {
          const input = document.querySelector('input[placeholder="Search sections, resources, or issues..."]');
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'deploy-99');
          input.dispatchEvent(new Event('input', { bubbles: true }));
        }
        const check = () => {
          if (first() !== before) requestAnimationFrame(() => resolve(performance.now() - t0));
          else if (performance.now() - t0 > 10_000) resolve(NaN);
          else requestAnimationFrame(check);
        };
        check();
      }),
    act,
  );

const opens = [], sorts = [], keys = [], details = [];
try {
  for (let run = 0; run < RUNS; run++) {
    const { page } = await stack.newPage({ storage: { 'current-kube-context': 'fake' } });
    // The page reaches the service through the test relay, which carries the address in its query.
    const isReport = (url) => url.pathname === '/__relay' && (url.searchParams.get('url') ?? '').includes('/cluster/fake/report');
    await page.route(isReport, (route) => route.fulfill({ status: 200, contentType: 'application/json', body }));
    await page.goto(`${stack.relay.url}/index.html#/dashboard/cluster-report`);
    await page.getByTestId('overall-score').waitFor({ timeout: 60_000 });
    const open = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const tab = [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent === 'Issues');
          const t0 = performance.now();
          tab.click();
          const check = () => {
            if (document.querySelector('[data-testid="issue-row"]')) requestAnimationFrame(() => resolve(performance.now() - t0));
            else requestAnimationFrame(check);
          };
          check();
        }),
    );
    opens.push(open);
    console.log(`run ${run + 1}: Issues tab ${open.toFixed(0)} ms`);
    const rows = Number(await page.getByTestId('issues-table').getAttribute('data-rows'));
    const sort = await untilChanged(page, 'sort');
    sorts.push(sort);
    const key = await untilChanged(page, 'search');
    keys.push(key);
    await page.getByPlaceholder('Search sections, resources, or issues...').fill('');
    const detail = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const tab = [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent === 'Details');
          const t0 = performance.now();
          tab.click();
          const check = () => {
            if (document.querySelector('[data-testid="details-path"]')) requestAnimationFrame(() => resolve(performance.now() - t0));
            else requestAnimationFrame(check);
          };
          check();
        }),
    );
    details.push(detail);
    console.log(`run ${run + 1}: ${rows} rows; Issues tab ${open.toFixed(0)} ms, sort ${sort.toFixed(1)} ms, keystroke ${key.toFixed(1)} ms, Details tab ${detail.toFixed(0)} ms`);
    await page.close();
  }
  console.log(
    `median: Issues tab opens in ${median(opens).toFixed(0)} ms (target at most 500), a sort ${median(sorts).toFixed(1)} ms and a search keystroke ${median(keys).toFixed(1)} ms (targets at most 100), the Details tab ${median(details).toFixed(0)} ms`,
  );
} finally {
  await stack.stop();
}
