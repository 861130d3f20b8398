// The pod list with 30,000 pods in 50 namespaces, all selected, in headless
// Chromium through the real service and the fake API server, against a
// baseline in the same run: a plain page that fetches the same lists through
// the same relay into a plain HTML table and applies the same watch events to
// its cells; and, for the one event's time, the same page with ten rows only.
// Prints the figures beside their targets; never fails on a time.
// Then the lists at 2,000 namespaces: all namespaces but one, and a user whose
// rights are per namespace, to all rows; the list reads of a namespace made
// and removed under "All namespaces"; the fewest rows shown meanwhile.
//   ZX_BROWSER_TEST_DIST_DIR=... ZX_OPERATOR=... node bench/lists-browser.mjs
//   ZX_BENCH_ONLY=namespaces: the 2,000 namespaces only.
import { UNTHROTTLED_ARGS } from '../e2e/browser.mjs';
import { startStack } from '../e2e/stack.mjs';
import { presentedFrames, toNextPresented } from './frames.mjs';
import { fmt, median, pct } from './stats.mjs';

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
        status: { phase: 'Running', podIP: `10.${n}.${i >> 8}.${i & 255}`, containerStatuses: [{ name: 'main', ready: true, restartCount: 0 }] },
      });
    }
  }
  return items;
}

// The baseline: the same requests on the same relay road, one plain table of
// every row. With `limit`, only the first rows are drawn: a page that does
// nothing but write each event into one of ten cells shows the least time any
// page can take from a message to its painted row.
const baseline = (limit = Infinity) => `<!doctype html><html><head><meta charset="utf-8"><title>baseline</title>
<style>body{font:13px sans-serif;margin:0} td{padding:4px 8px;height:52px;border-bottom:1px solid #ddd}</style></head>
<body><table><thead><tr><th>Name</th><th>Namespace</th><th>Status</th><th>Ready</th><th>Restarts</th><th>Node</th><th>IP</th></tr></thead><tbody id="rows"></tbody></table>
<script>
const relay = (url) => fetch('/__relay?url=' + encodeURIComponent(url), { headers: { 'X-Zx-Relay-Road': 'bridge', Accept: 'application/json' } }).then((r) => r.json());
const base = 'http://127.0.0.1:4688/api/v1/clusters/${CLUSTER}/';
const cells = new Map();
window.__rowsAt = null;
(async () => {
  const namespaces = (await relay(base + 'api/v1/namespaces')).items.map((n) => n.metadata.name).sort();
  const lists = await Promise.all(namespaces.map((ns) => relay(base + 'api/v1/namespaces/' + ns + '/pods')));
  const body = document.getElementById('rows');
  const html = [];
  for (const list of lists) for (const p of list.items.slice(0, ${limit} - html.length)) {
    const s = (p.status.containerStatuses || [])[0] || {};
    html.push('<tr data-key="' + p.metadata.namespace + '/' + p.metadata.name + '"><td>' + p.metadata.name + '</td><td>' + p.metadata.namespace + '</td><td>' + p.status.phase + '</td><td>' + (s.ready ? 1 : 0) + '/1</td><td>' + (s.restartCount || 0) + '</td><td>' + p.spec.nodeName + '</td><td>' + p.status.podIP + '</td></tr>');
  }
  body.innerHTML = html.join('');
  for (const row of body.rows) cells.set(row.dataset.key, row.cells);
  requestAnimationFrame(() => { window.__rowsAt = performance.now(); });
  const ws = new WebSocket('ws://127.0.0.1:4688/api/v1/clusters/${CLUSTER}/api/v1/pods?watch=1');
  ws.onmessage = (m) => {
    const e = JSON.parse(m.data);
    const o = e.object; if (!o || !o.metadata) return;
    const c = cells.get(o.metadata.namespace + '/' + o.metadata.name); if (!c) return;
    const s = (o.status.containerStatuses || [])[0] || {};
    c[2].textContent = o.status.phase; c[3].textContent = (s.ready ? 1 : 0) + '/1'; c[4].textContent = String(s.restartCount || 0);
  };
})();
</script></body></html>`;

// Stamps each pod event's arrival on the page, before the page's own handler runs.
function stampArrivals() {
  // Whether the page is inside a frame's animation callback (or the
  // microtasks it queued): a change made there paints in that same frame.
  window.__inFrame = false;
  const nativeFrame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (run) =>
    nativeFrame((t) => {
      window.__inFrame = true;
      try {
        run(t);
      } finally {
        queueMicrotask(() => {
          window.__inFrame = false;
        });
      }
    });
  const Native = window.WebSocket;
  window.__arrivals = new Map();
  window.__messages = 0;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => {
        const at = performance.now();
        window.__messages += 1;
        const text = String(event.data);
        const name = /"name":"(pod-\d+)"/.exec(text)?.[1];
        const ns = /"namespace":"(ns-\d+)"/.exec(text)?.[1];
        const restarts = /"restartCount":(\d+)/.exec(text)?.[1];
        if (name && ns && restarts) window.__arrivals.set(`${ns}/${name}:${restarts}`, at);
      });
    }
  };
}

// A 5 s scroll, 40 px a frame; the frame times and the long tasks seen.
async function scroll(page, selector) {
  return page.evaluate(
    (sel) =>
      new Promise((resolve) => {
        const box = sel ? document.querySelector(sel) : document.scrollingElement;
        const long = [];
        const observer = new PerformanceObserver((list) => list.getEntries().forEach((e) => long.push(e.duration)));
        observer.observe({ type: 'longtask' });
        const frames = [];
        let last = performance.now();
        const start = last;
        let direction = 1;
        const step = (t) => {
          frames.push(t - last);
          last = t;
          if (box.scrollTop + box.clientHeight >= box.scrollHeight - 2) direction = -1;
          if (box.scrollTop <= 0) direction = 1;
          box.scrollTop += 40 * direction;
          if (t - start < 5000) requestAnimationFrame(step);
          else {
            observer.disconnect();
            box.scrollTop = 0;
            resolve({ frames: frames.slice(1), long });
          }
        };
        requestAnimationFrame(step);
      }),
    selector,
  );
}

// A new watch first replays every object as ADDED (30,000 messages); the
// figures are taken once that replay is over and the socket has gone quiet.
async function watchSettled(page) {
  let last = -1;
  let quietSince = Date.now();
  const deadline = Date.now() + 180_000;
  while (Date.now() < deadline) {
    const count = await page.evaluate(() => window.__messages ?? 0);
    if (count !== last) {
      last = count;
      quietSince = Date.now();
    } else if (count >= NAMESPACES * PER_NAMESPACE && Date.now() - quietSince > 1000) {
      return count;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`the watch replay did not settle (${last} messages)`);
}

// One watch event, from its arrival to the frame that paints its row: 1,000
// changes to the first ten rows, on a page whose rows are `rowSelector`
// (keyed "namespace/name", the restarts in the fifth cell) inside `body`.
// Also counts the frames the renderer presented meanwhile and the wait from
// each painted row to the next presented frame (from a trace).
async function eventLatency(stack, browser, page, body, rowSelector) {
  const visible = await page.evaluate(
    ({ rowSelector }) => [...document.querySelectorAll(rowSelector)].slice(0, 10).map((r) => r.dataset.row ?? r.dataset.key),
    { rowSelector },
  );
  await page.evaluate(
    ({ body, rowSelector }) => {
      window.__painted = new Map();
      new MutationObserver((records) => {
        const seen = new Set();
        for (const m of records) {
          const row = (m.target.nodeType === 1 ? m.target : m.target.parentElement)?.closest(rowSelector);
          if (row) seen.add(row);
        }
        // A message posted now is delivered after the frame that holds the
        // change has been rendered: the next frame's, or this one's for a
        // change made in its animation callbacks.
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          const t = performance.now();
          for (const row of seen) {
            const restarts = row.children[4]?.textContent;
            const key = `${row.dataset.row ?? row.dataset.key}:${restarts}`;
            if (!window.__painted.has(key)) window.__painted.set(key, t);
          }
        };
        if (window.__inFrame) channel.port2.postMessage(null);
        else requestAnimationFrame(() => channel.port2.postMessage(null));
      }).observe(document.querySelector(body), { subtree: true, childList: true, characterData: true });
    },
    { body, rowSelector },
  );
  const keys = [];
  const { presented } = await presentedFrames(browser, page, async () => {
    for (let i = 0; i < 1000; i++) {
      const [ns, name] = visible[i % visible.length].split('/');
      const restarts = 5000 + i;
      keys.push(`${ns}/${name}:${restarts}`);
      await fetch(`${stack.apiserver.url}/api/v1/namespaces/${ns}/pods/${name}/status`, {
        method: 'PATCH',
        headers: { 'Content-Type': 'application/merge-patch+json' },
        body: JSON.stringify({ status: { containerStatuses: [{ name: 'main', ready: true, restartCount: restarts }] } }),
      });
      await new Promise((r) => setTimeout(r, 10));
    }
    await new Promise((r) => setTimeout(r, 1000));
  });
  const { latencies, painted, span } = await page.evaluate((all) => {
    const pairs = all.map((k) => [window.__arrivals.get(k), window.__painted.get(k)]).filter(([a, p]) => Number.isFinite(a) && Number.isFinite(p));
    return { latencies: pairs.map(([a, p]) => p - a), painted: pairs.map(([, p]) => p), span: pairs.length ? pairs.at(-1)[1] - pairs[0][0] : 0 };
  }, keys);
  const first = painted[0] ?? 0;
  const frames = presented.filter((t) => t >= first - 20 && t <= first + span + 20).length;
  const toPresented = toNextPresented(painted, presented);
  const toScreen = latencies.map((l, i) => l + toPresented[i]);
  return { latencies, toPresented, toScreen, frames, events: latencies.length, seconds: span / 1000 };
}

// Our pod list, open once its first 20 rows are on screen (their time in
// window.__rowsAt, stamped in the frame that first shows them, as the
// baseline stamps its own).
async function openOurs(stack, browser) {
  const { page } = await stack.newPage({ browser });
  await page.addInitScript(stampArrivals);
  await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/pods`);
  await page.waitForFunction(
    () => {
      if (document.querySelectorAll('tr[data-row]').length < 20) return false;
      window.__rowsAt ??= performance.now();
      return true;
    },
    null,
    { timeout: 120_000, polling: 'raf' },
  );
  return page;
}

const page30000 = (page) => page.waitForFunction(() => document.querySelector('[aria-label="Row count"]')?.textContent === '30000', null, { timeout: 120_000 });

async function openBaseline(stack, browser, limit) {
  const { page } = await stack.newPage({ browser });
  await page.addInitScript(stampArrivals);
  await page.route(`${stack.relay.url}/bench-baseline.html`, (route) => route.fulfill({ status: 200, contentType: 'text/html', body: baseline(limit) }));
  await page.goto(`${stack.relay.url}/bench-baseline.html`);
  await page.waitForFunction(() => window.__rowsAt !== null, null, { timeout: 180_000 });
  return page;
}

async function churn(stack, perSecond, ms) {
  let k = 0;
  let sent = 0;
  const stopAt = Date.now() + ms;
  const pending = new Set();
  while (Date.now() < stopAt) {
    const tick = Date.now();
    for (let i = 0; i < perSecond / 10; i++) {
      const n = k % NAMESPACES;
      const p = Math.floor(k / NAMESPACES) % PER_NAMESPACE;
      k += 1;
      const url = `${stack.apiserver.url}/api/v1/namespaces/ns-${String(n).padStart(2, '0')}/pods/pod-${String(p).padStart(3, '0')}/status`;
      const body = JSON.stringify({ status: { containerStatuses: [{ name: 'main', ready: true, restartCount: 1000 + k }] } });
      const request = fetch(url, { method: 'PATCH', headers: { 'Content-Type': 'application/merge-patch+json' }, body }).then(() => pending.delete(request));
      pending.add(request);
      sent += 1;
    }
    await new Promise((r) => setTimeout(r, Math.max(0, 100 - (Date.now() - tick))));
  }
  await Promise.all(pending);
  return sent;
}

async function collectGarbage(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.detach();
}

async function heapAndNodes(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
  await cdp.detach();
  return { heap: usedSize, nodes };
}

async function podsBench() {
const stack = await startStack({ contexts: [{ name: CLUSTER }] });
try {
  const items = podItems();
  const seeded = Date.now();
  const response = await fetch(`${stack.apiserver.url}/__fake/seed`, { method: 'POST', body: JSON.stringify({ apiVersion: 'v1', kind: 'List', items }) });
  if (!response.ok) throw new Error(`seed: ${response.status}`);
  console.log(`seeded ${items.length} pods in ${NAMESPACES} namespaces in ${Date.now() - seeded} ms`);

  // The list's JSON as the page receives it, summed over the namespaces.
  let jsonBytes = 0;
  for (let n = 0; n < NAMESPACES; n++) {
    const r = await fetch(`${stack.serviceUrl}/api/v1/clusters/${CLUSTER}/api/v1/namespaces/ns-${String(n).padStart(2, '0')}/pods`);
    jsonBytes += (await r.arrayBuffer()).byteLength;
  }

  const ours = { first: [], p95: [], churnP95: [], long: [], churnLong: [] };
  const base = { first: [], p95: [], churnP95: [], long: [], churnLong: [] };
  let memory;
  let baseMemory;
  const latencies = {};

  for (let run = 0; run < RUNS; run++) {
    // Ours.
    const page = await openOurs(stack, stack.browser);
    ours.first.push(await page.evaluate(() => window.__rowsAt));
    await page30000(page);
    await watchSettled(page);
    await collectGarbage(page);
    const calm = await scroll(page, '[data-table]');
    ours.p95.push(pct(calm.frames, 95));
    ours.long.push(Math.max(0, ...calm.long));
    const [busy] = await Promise.all([scroll(page, '[data-table]'), churn(stack, 100, 5000)]);
    ours.churnP95.push(pct(busy.frames, 95));
    ours.churnLong.push(Math.max(0, ...busy.long));

    if (run === 0) {
      memory = await heapAndNodes(page);
      latencies.ours60 = await eventLatency(stack, stack.browser, page, '[data-table] tbody', 'tr[data-row]');
    }
    await page.close();

    // The baseline.
    const plain = await openBaseline(stack, stack.browser);
    base.first.push(await plain.evaluate(() => window.__rowsAt));
    await watchSettled(plain);
    await collectGarbage(plain);
    const calmBase = await scroll(plain, null);
    base.p95.push(pct(calmBase.frames, 95));
    base.long.push(Math.max(0, ...calmBase.long));
    const [busyBase] = await Promise.all([scroll(plain, null), churn(stack, 100, 5000)]);
    base.churnP95.push(pct(busyBase.frames, 95));
    base.churnLong.push(Math.max(0, ...busyBase.long));
    if (run === 0) {
      baseMemory = await heapAndNodes(plain);
      latencies.base60 = await eventLatency(stack, stack.browser, plain, '#rows', 'tr[data-key]');
    }
    await plain.close();
    if (run === 0) {
      const floor = await openBaseline(stack, stack.browser, 10);
      await watchSettled(floor);
      latencies.floor60 = await eventLatency(stack, stack.browser, floor, '#rows', 'tr[data-key]');
      await floor.close();
    }
  }

  // The same events in a browser that draws a frame as soon as there is a
  // change, without waiting for the display's 60 Hz clock.
  const fast = await stack.openBrowser(UNTHROTTLED_ARGS);
  const fastPage = await openOurs(stack, fast);
  await page30000(fastPage);
  await watchSettled(fastPage);
  latencies.oursFast = await eventLatency(stack, fast, fastPage, '[data-table] tbody', 'tr[data-row]');
  await fastPage.close();
  const fastPlain = await openBaseline(stack, fast);
  await watchSettled(fastPlain);
  latencies.baseFast = await eventLatency(stack, fast, fastPlain, '#rows', 'tr[data-key]');
  await fastPlain.close();
  const fastFloor = await openBaseline(stack, fast, 10);
  await watchSettled(fastFloor);
  latencies.floorFast = await eventLatency(stack, fast, fastFloor, '#rows', 'tr[data-key]');
  await fastFloor.close();

  const row = (what, ourValue, baseValue, target) => console.log(`${what.padEnd(44)} ours ${fmt(ourValue).padStart(9)}  baseline ${fmt(baseValue).padStart(9)}  ${target}`);
  console.log(`\n${RUNS} runs, medians; list JSON ${(jsonBytes / 1024 / 1024).toFixed(1)} MiB`);
  row('first 20 rows visible (ms)', median(ours.first), median(base.first), `ratio ${fmt(median(ours.first) / median(base.first), 2)} (target <= 0.5)`);
  row('5 s scroll, p95 frame (ms)', median(ours.p95), median(base.p95), `ratio ${fmt(median(ours.p95) / median(base.p95), 2)} (target <= 1.5)`);
  row('5 s scroll, longest task (ms)', Math.max(...ours.long), Math.max(...base.long), '(target: none over 100)');
  row('scroll + 100 changes/s, p95 frame (ms)', median(ours.churnP95), median(base.churnP95), `ratio ${fmt(median(ours.churnP95) / median(base.churnP95), 2)} (target <= 2)`);
  row('scroll + 100 changes/s, longest task (ms)', Math.max(...ours.churnLong), Math.max(...base.churnLong), '');
  const event = (what, l) =>
    console.log(
      `  ${what.padEnd(26)} p99 ${fmt(pct(l.latencies, 99)).padStart(6)}  p50 ${fmt(pct(l.latencies, 50)).padStart(5)}  over ${l.events} events;` +
        ` ${l.frames} frames presented in ${fmt(l.seconds)} s; to the next presented frame p50 ${fmt(pct(l.toScreen, 50))}, p99 ${fmt(pct(l.toScreen, 99))}`,
    );
  // p99/p50: from the message to the end of the frame that holds the row's
  // change; "to the next presented frame": on to the first frame the renderer
  // presented after that (from the trace).
  console.log('watch event to painted row (ms):');
  event('ours, 60 Hz', latencies.ours60);
  event('baseline, 60 Hz', latencies.base60);
  event('ours, unthrottled', latencies.oursFast);
  event('baseline, unthrottled', latencies.baseFast);
  // The floor: ten cells and nothing else.
  event('ten cells only, 60 Hz', latencies.floor60);
  event('ten cells only, unthrottled', latencies.floorFast);
  // What the browser itself costs is the ten-cell page's time; the target is
  // on what ours adds to it, in the same browser and run.
  const againstFloor = (what, ourL, floorL, target) => {
    const ourP99 = pct(ourL.latencies, 99);
    const floorP99 = pct(floorL.latencies, 99);
    console.log(`${what.padEnd(44)} ours ${fmt(ourP99).padStart(9)}  floor ${fmt(floorP99).padStart(9)}  ratio ${fmt(ourP99 / floorP99, 2)}${target}`);
  };
  againstFloor('watch event to painted row, 60 Hz, p99', latencies.ours60, latencies.floor60, ' (target <= 1.2)');
  againstFloor('watch event to painted row, unthrottled, p99', latencies.oursFast, latencies.floorFast, '');
  console.log(`${'JS heap after GC (MiB)'.padEnd(44)} ours ${fmt(memory.heap / 2 ** 20).padStart(9)}  baseline ${fmt(baseMemory.heap / 2 ** 20).padStart(9)}  ${fmt(memory.heap / jsonBytes, 2)}x the JSON (target <= 3)`);
  console.log(`${'DOM nodes'.padEnd(44)} ours ${String(memory.nodes).padStart(9)}  baseline ${String(baseMemory.nodes).padStart(9)}  1/${fmt(baseMemory.nodes / memory.nodes, 0)} (target <= 1/50)`);
} finally {
  await stack.stop();
}
}

// The lists of a cluster of 2,000 namespaces (a pod and a deployment each).
const MANY = 2000;

async function namespacesBench() {
  const stack = await startStack({ contexts: [{ name: CLUSTER }] });
  const api = stack.apiserver.url;
  const post = (path, body) => fetch(`${api}/__fake/${path}`, { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
  const requests = async () => (await fetch(`${api}/__fake/requests`)).json();
  const clear = () => fetch(`${api}/__fake/requests`, { method: 'DELETE' });
  const listReads = (log, plural) =>
    log.filter((r) => r.method === 'GET' && new RegExp(`/${plural}$`).test(r.path) && !/watch=(1|true)/.test(r.query)).length;
  try {
    await post('switches', { podController: false, workloadController: false });
    const objects = [];
    for (let i = 0; i < MANY; i++) {
      const namespace = `team-${String(i).padStart(4, '0')}`;
      objects.push({ apiVersion: 'v1', kind: 'Namespace', metadata: { name: namespace } });
      objects.push({ apiVersion: 'v1', kind: 'Pod', metadata: { name: `web-${i}`, namespace }, spec: { containers: [{ name: 'main', image: 'nginx:1.25' }] } });
      objects.push({
        apiVersion: 'apps/v1',
        kind: 'Deployment',
        metadata: { name: `api-${i}`, namespace },
        spec: { replicas: 1, selector: { matchLabels: { app: 'api' } }, template: { metadata: { labels: { app: 'api' } }, spec: { containers: [{ name: 'main', image: 'nginx:1.25' }] } } },
      });
    }
    if (!(await post('seed', objects)).ok) throw new Error('seed failed');

    // The fewest rows the page shows from now on, seen on every change of the count.
    const leastRows = (page) =>
      page.evaluate(() => {
        const count = document.querySelector('[aria-label="Row count"]');
        window.__least = Number(count.textContent);
        new MutationObserver(() => {
          window.__least = Math.min(window.__least, Number(count.textContent));
        }).observe(count, { subtree: true, childList: true, characterData: true });
      });
    // Counts the loads of the list that end from now on.
    const countLoads = (page, kind) =>
      page.evaluate((kind) => {
        const list = document.querySelector(`[data-list="${kind}"]`);
        window.__loadsEnded = 0;
        new MutationObserver(() => {
          if (list.dataset.loading === 'false') window.__loadsEnded += 1;
        }).observe(list, { attributes: true, attributeFilter: ['data-loading'] });
      }, kind);
    // The list shows `rows` rows and is not loading (after a load that ended, with `ended`).
    const settled = (page, kind, rows, ended = false) =>
      page.waitForFunction(
        ({ kind, rows, ended }) => {
          const list = document.querySelector(`[data-list="${kind}"]`);
          if (ended && !(window.__loadsEnded > 0)) return false;
          return list?.dataset.loading === 'false' && document.querySelector('[aria-label="Row count"]')?.textContent === String(rows);
        },
        { kind, rows, ended },
        { timeout: 300_000, polling: 'raf' },
      );
    const open = async (kind, rows) => {
      const { page } = await stack.newPage();
      const start = Date.now();
      await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/${kind}`);
      await settled(page, kind, rows);
      return { page, ms: Date.now() - start };
    };
    const out = [];
    const figure = (what, value, target) => out.push(`${what.padEnd(58)} ${String(value).padStart(9)}  ${target}`);

    // All namespaces but one, with the rights to list across namespaces.
    for (const kind of ['pods', 'deployments']) {
      const { page } = await open(kind, MANY);
      await leastRows(page);
      await clear();
      await page.locator(`[data-list="${kind}"]`).getByRole('button', { name: 'Namespaces' }).click();
      await page.getByLabel('Search namespaces').fill('team-0007');
      await countLoads(page, kind);
      const start = Date.now();
      await page.getByRole('option').filter({ hasText: 'team-0007' }).click();
      await page.keyboard.press('Escape');
      await settled(page, kind, MANY - 1, true);
      const ms = Date.now() - start;
      figure(`${kind}, all namespaces but one: all rows (ms)`, ms, '(target <= 3000)');
      figure(`${kind}, all namespaces but one: list reads`, listReads(await requests(), kind), '');
      figure(`${kind}, all namespaces but one: fewest rows shown`, await page.evaluate(() => window.__least), `(target >= ${MANY - 1})`);
      await page.close();
    }

    // A namespace made and removed under "All namespaces".
    {
      const { page } = await open('pods', MANY);
      await page.waitForTimeout(1000); // the watch opens after the list
      await leastRows(page);
      await clear();
      await post('seed', [
        { apiVersion: 'v1', kind: 'Namespace', metadata: { name: 'pipeline-1' } },
        { apiVersion: 'v1', kind: 'Pod', metadata: { name: 'job', namespace: 'pipeline-1' }, spec: { containers: [{ name: 'main', image: 'nginx:1.25' }] } },
      ]);
      await settled(page, 'pods', MANY + 1);
      await fetch(`${api}/api/v1/namespaces/pipeline-1`, { method: 'DELETE' });
      await settled(page, 'pods', MANY);
      await page.waitForTimeout(1000);
      figure('a namespace made and removed: pod list reads', listReads(await requests(), 'pods'), '(target 0)');
      figure('a namespace made and removed: fewest rows shown', await page.evaluate(() => window.__least), `(target >= ${MANY})`);
      await page.close();
    }

    // Rights per namespace: every namespace readable, the cluster-wide list refused.
    await post('access', { clusterWide: false, resources: ['pods', 'deployments'] });
    for (const kind of ['pods', 'deployments']) {
      await clear();
      const { page, ms } = await open(kind, MANY);
      figure(`${kind}, per-namespace rights: all rows (ms)`, ms, '(target <= 3000)');
      figure(`${kind}, per-namespace rights: list reads`, listReads(await requests(), kind), '');
      await leastRows(page);
      await countLoads(page, kind);
      const start = Date.now();
      await page.getByLabel('Not live').getByRole('button', { name: 'Refresh' }).click();
      await settled(page, kind, MANY, true);
      figure(`${kind}, per-namespace rights: Refresh to all rows (ms)`, Date.now() - start, '(target <= 3000)');
      figure(`${kind}, per-namespace rights: fewest rows shown in Refresh`, await page.evaluate(() => window.__least), `(target >= ${MANY})`);
      await page.close();
    }
    // The floor of the road: the same namespace reads, 8 at a time, fetched by a page that does
    // nothing else, through the same relay.
    {
      const { page } = await stack.newPage();
      await page.goto(`${stack.relay.url}/index.html#/dashboard`);
      const ms = await page.evaluate(
        async ({ cluster, count }) => {
          const names = Array.from({ length: count }, (_, i) => `team-${String(i).padStart(4, '0')}`);
          let next = 0;
          const start = performance.now();
          await Promise.all(
            Array.from({ length: 8 }, async () => {
              while (next < names.length) {
                const url = `http://127.0.0.1:4688/api/v1/clusters/${cluster}/api/v1/namespaces/${names[next++]}/pods`;
                await (await fetch(`/__relay?url=${encodeURIComponent(url)}`, { headers: { 'X-Zx-Relay-Road': 'bridge', Accept: 'application/json' } })).json();
              }
            }),
          );
          return Math.round(performance.now() - start);
        },
        { cluster: CLUSTER, count: MANY },
      );
      figure(`baseline: ${MANY} namespace reads from a plain page (ms)`, ms, '');
      await page.close();
    }
    console.log(`\nlists at ${MANY} namespaces:`);
    for (const line of out) console.log(line);
  } finally {
    await stack.stop();
  }
}

if (process.env.ZX_BENCH_ONLY !== 'namespaces') await podsBench();
await namespacesBench();
