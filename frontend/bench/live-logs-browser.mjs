// A pod's Live log in headless Chromium through the real service and the fake
// API server, beside the desktop app's figures (bench/live-logs): the whole of
// Chromium's CPU while the view follows 50 and 500 lines a second (200 bytes a
// line), then its private memory over ZX_LIVE_LOGS_BENCH seconds (600 unless
// set) of 100 KB/s from the moment the 5,000-line view is full. Prints the
// figures; never fails on them.
//   ZX_BROWSER_TEST_DIST_DIR=... ZX_OPERATOR=... node bench/live-logs-browser.mjs
import { readdirSync, readFileSync } from 'node:fs';
import { fake, kubectlOk, seed, until } from '../e2e/kube.mjs';
import { startStack } from '../e2e/stack.mjs';

const SOAK = Number(process.env.ZX_LIVE_LOGS_BENCH ?? 600);
const WINDOW = Number(process.env.ZX_LIVE_LOGS_CPU ?? 30);
const TICK = 100; // clock ticks a second on Linux
const writer = { namespace: 'bench', pod: 'talker', container: 'app' };

// Chromium's processes: every descendant of this one whose name says so.
function chromiumPids() {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const todo = [process.pid];
  while (todo.length) {
    const pid = todo.pop();
    for (const c of children.get(pid) ?? []) {
      todo.push(c);
      try {
        if (/^chrom/i.test(readFileSync(`/proc/${c}/comm`, 'utf8'))) out.push(c);
      } catch {
        // gone meanwhile
      }
    }
  }
  return out;
}

function cpuSeconds(pids) {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone meanwhile
    }
  }
  return ticks / TICK;
}

// Private memory in MiB: in all, and of the largest process (the page's renderer).
function privateMiB(pids) {
  let total = 0;
  let largest = 0;
  for (const pid of pids) {
    try {
      let kib = 0;
      for (const line of readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').split('\n')) {
        if (/^Private_(Clean|Dirty):/.test(line)) kib += Number(line.split(/\s+/)[1]);
      }
      total += kib;
      largest = Math.max(largest, kib);
    } catch {
      // gone meanwhile
    }
  }
  return { total: total / 1024, largest: largest / 1024 };
}

const wait = (ms) => new Promise((r) => setTimeout(r, ms));

const stack = await startStack({ contexts: [{ name: 'dev-cluster' }] });
try {
  await seed(stack, `apiVersion: v1\nkind: Namespace\nmetadata: {name: bench}\n---\napiVersion: v1\nkind: Pod\nmetadata: {name: talker, namespace: bench}\nspec:\n  containers: [{name: app, image: nginx:1.25}]\n`);
  await kubectlOk(stack, 'wait', '--for=jsonpath={.status.phase}=Running', 'pod/talker', '-n', 'bench');
  await fake(stack, 'logs', { ...writer, text: 'first line\n' });
  const { page } = await stack.newPage();
  await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/pods/bench/talker?tab=logs`);
  await page.getByText('first line').waitFor({ timeout: 60_000 });
  await page.getByLabel('Auto Refresh').check();
  await page.getByText('Live', { exact: true }).waitFor({ timeout: 30_000 });
  const pids = chromiumPids();
  console.log(`Chromium processes: ${pids.length}`);
  for (const rate of [50, 500]) {
    await fake(stack, 'log-writer', { ...writer, rate, width: 199 });
    await wait(5000);
    const used = cpuSeconds(pids);
    const start = performance.now();
    await wait(WINDOW * 1000);
    const share = (cpuSeconds(pids) - used) / ((performance.now() - start) / 1000);
    await fake(stack, 'log-writer', { ...writer, stop: true });
    console.log(`figure: at ${rate} lines a second the whole of Chromium uses ${(share * 100).toFixed(0)} % of a core`);
  }
  await fake(stack, 'log-writer', { ...writer, rate: 500, width: 199 });
  await until(async () => (await page.getByText('5000 lines', { exact: true }).count()) > 0, 'the view fills', 60_000);
  const full = performance.now();
  const samples = [];
  const sample = () => {
    const at = (performance.now() - full) / 1000;
    const m = privateMiB(pids);
    samples.push([at, m]);
    console.log(`memory ${at.toFixed(0).padStart(4)} s after the view filled: Chromium private ${m.total.toFixed(1)} MiB, its largest process ${m.largest.toFixed(1)} MiB`);
  };
  sample();
  for (let at = 30; at <= SOAK; at += 30) {
    await wait(Math.max(0, full + at * 1000 - performance.now()));
    sample();
  }
  await fake(stack, 'log-writer', { ...writer, stop: true });
  const largest = samples.map(([, m]) => m.largest);
  const within = Math.max(...largest.map((m) => Math.abs(m - largest[0])));
  console.log(
    `figure: over ${samples.at(-1)[0].toFixed(0)} s at 100 KB/s Chromium's largest process stays within ${within.toFixed(1)} MiB of its level when the view filled (${largest[0].toFixed(1)} MiB; lowest ${Math.min(...largest).toFixed(1)}, highest ${Math.max(...largest).toFixed(1)}, last ${largest.at(-1).toFixed(1)} MiB)`,
  );
} finally {
  await stack.stop();
}
