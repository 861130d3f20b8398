// The resource graph view in headless Chromium against a stub service that
// answers synthetic canvas replies of 300 and 3,000 nodes (twice as many
// edges). In one run, per size: the time from the reply reaching the page to
// the first full frame, and the p95 frame time while panning and zooming with
// the mouse. Prints the figures beside their targets; never fails on a time.
//   node bench/graph-browser.mjs <dist-browser-test dir>
import { createServer } from 'node:http';
import { launchBrowser } from '../e2e/browser.mjs';
import { startRelayServer } from '../e2e/relay-server.mjs';
import { fmt, median, pct } from './stats.mjs';

const SIZES = [300, 3000];
const RUNS = Number(process.env.ZX_BENCH_RUNS ?? 3);
const dist = process.argv[2] ?? process.env.ZX_BROWSER_TEST_DIST_DIR;
if (!dist) throw new Error('usage: node bench/graph-browser.mjs <dist-browser-test dir>');


// A deployment's graph: replica sets, pods, one container and one image per pod,
// services and config maps; edges to twice the node count.
function graph(size) {
  const nodes = [];
  const edges = [];
  const resource = (type, name, extra = {}) => ({
    id: `node-${type.slice(0, -1)}-${name}`,
    type: 'resource',
    data: { namespace: 'bench', group: '', version: 'v1', resourceType: type, resourceName: name, status: {}, labels: { app: 'bench' }, ...extra },
  });
  const edge = (source, target, label) => edges.push({ id: `edge-${edges.length + 1}`, source, target, type: 'smoothstep', label });
  const root = resource('deployments', 'web');
  nodes.push(root);
  const sets = Math.max(1, Math.round(size / 100));
  const pods = Math.floor((size - 1 - sets - 10) / 3);
  for (let s = 0; s < sets; s++) {
    nodes.push(resource('replicasets', `web-${s}`));
    edge(root.id, `node-replicaset-web-${s}`, 'owns');
  }
  for (let c = 0; c < 5; c++) nodes.push(resource('services', `svc-${c}`), resource('configmaps', `cfg-${c}`));
  for (let p = 0; p < pods; p++) {
    const pod = resource('pods', `web-${p}`);
    const container = { id: `container-web-${p}-main-0`, type: 'container', data: { name: 'main', image: `reg.io/bench/app-${p % 40}:1`, podName: `web-${p}`, namespace: 'bench' } };
    const image = { id: `image-${p}`, type: 'image', data: { image: `reg.io/bench/app-${p % 40}:1`, container: 'main' } };
    nodes.push(pod, container, image);
    edge(`node-replicaset-web-${p % sets}`, pod.id, 'owns');
    edge(pod.id, container.id, 'runs');
    edge(container.id, image.id, 'uses');
    edge(`node-service-svc-${p % 5}`, pod.id, 'selects');
    edge(pod.id, `node-configmap-cfg-${p % 5}`, 'mounts');
    edge(pod.id, `node-pod-web-${(p + 1) % pods}`, 'peer');
  }
  while (nodes.length < size) nodes.push(resource('secrets', `s-${nodes.length}`));
  return { nodes, edges: edges.slice(0, 2 * size) };
}

const replies = new Map(SIZES.map((n) => [`n${n}`, JSON.stringify(graph(n))]));
const json = (res, body) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(body);
const held = [];
const service = createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/api/v1/contexts') return json(res, JSON.stringify([{ name: 'bench', server: 'https://10.0.0.1:6443', auth_type: '', kubeContext: { cluster: 'bench', user: 'u' }, meta_data: { source: 'kubeconfig', origin: { kubeconfig: '/k' }, originalName: 'bench' } }]));
  if (url.pathname === '/api/v1/workspaces') return json(res, '{"workspaces":[]}');
  if (url.pathname === '/api/v1/cluster/bench/canvas') {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => json(res, replies.get(JSON.parse(body).resource_name) ?? '{"nodes":[],"edges":[]}'));
    return;
  }
  if (url.pathname === '/api/v1/vulnerability/results') {
    const image = url.searchParams.get('image') ?? '';
    return json(res, JSON.stringify({ image, summary: { critical: 0, high: 1, medium: 2, low: 3, unknown: 0, total: 6 }, status: 'completed', scanTime: '' }));
  }
  held.push(res);
});
await new Promise((r) => service.listen(0, '127.0.0.1', r));
const relay = await startRelayServer({ root: dist, targets: { 'http://127.0.0.1:4688': `http://127.0.0.1:${service.address().port}`, 'http://127.0.0.1:4689': 'http://127.0.0.1:9' } });
const browser = await launchBrowser();

async function measure(size) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(() => {
    localStorage.setItem('theme_set', 'true');
    localStorage.setItem('0.0.12.featured_update_shown', 'true');
    localStorage.setItem('current-kube-context', 'bench');
    window.__ZX_STANDIN__ = { commands: { 'plugin:os|platform': 'linux', 'plugin:app|version': '0.0.12' } };
    const original = window.fetch;
    window.fetch = async (...args) => {
      const response = await original(...args);
      if (String(args[0]).includes(encodeURIComponent('/canvas'))) window.__zxReplyAt = performance.now();
      return response;
    };
  });
  await page.goto(`${relay.url}/index.html#/dashboard/graph-view?resourceType=deployments&namespace=bench&group=apps&version=v1&name=n${size}`);
  await page.waitForFunction(() => window.__zxGraph?.ready === true, null, { timeout: 60_000 });
  const first = await page.evaluate(() => window.__zxGraph.firstFrameAt - window.__zxReplyAt);
  const drawn = await page.evaluate(() => window.__zxGraph.nodes().length);
  // Let the fit animation end, then pan and zoom with the mouse while counting frames.
  await page.waitForTimeout(800);
  const box = await page.getByTestId('graph-canvas').boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  await page.evaluate(() => {
    window.__zxFrames = [];
    let last = performance.now();
    const tick = (now) => {
      window.__zxFrames.push(now - last);
      last = now;
      if (!window.__zxStop) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  for (let round = 0; round < 4; round++) {
    // Pan on empty canvas, well clear of the cards' columns at the edge.
    await page.mouse.move(box.x + 30, box.y + 30);
    await page.mouse.down();
    for (let i = 1; i <= 20; i++) await page.mouse.move(box.x + 30 + i * 12, box.y + 30 + i * 6);
    await page.mouse.up();
    await page.mouse.move(cx, cy);
    for (let i = 0; i < 8; i++) await page.mouse.wheel(0, round % 2 ? 120 : -120);
  }
  const frames = await page.evaluate(() => {
    window.__zxStop = true;
    return window.__zxFrames.slice(1);
  });
  await page.close();
  if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
  return { first, p95: pct(frames, 95), frames: frames.length, drawn };
}

const results = new Map(SIZES.map((n) => [n, { first: [], p95: [], drawn: 0 }]));
for (let run = 0; run < RUNS; run++) {
  for (const size of SIZES) {
    const r = await measure(size);
    const slot = results.get(size);
    slot.first.push(r.first);
    slot.p95.push(r.p95);
    slot.drawn = r.drawn;
  }
}
const small = results.get(300);
const large = results.get(3000);
for (const [size, r] of results) {
  console.log(`graph view, ${r.drawn} nodes: reply to first frame ${fmt(median(r.first))} ms (runs ${r.first.map((x) => fmt(x, 0)).join(', ')}), pan/zoom p95 frame ${fmt(median(r.p95))} ms (runs ${r.p95.map((x) => fmt(x, 0)).join(', ')})`);
  void size;
}
const firstRatio = median(large.first) / median(small.first);
const frameRatio = median(large.p95) / median(small.p95);
console.log(`first frame 3,000 / 300: ${fmt(firstRatio, 2)}x (target at most 12x); goal under 1000 ms at 3,000: ${fmt(median(large.first))} ms`);
console.log(`p95 frame 3,000 / 300: ${fmt(frameRatio, 2)}x (target at most 2x); goal under 33 ms at 3,000: ${fmt(median(large.p95))} ms`);
for (const res of held) res.destroy();
await browser.close();
await relay.close();
service.closeAllConnections?.();
service.close();
