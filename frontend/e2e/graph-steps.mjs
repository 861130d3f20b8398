// What the graph flows share: the test page of the graph view, the drawn
// graph read from the browser-test hook, and clicks on cards as a user makes them.
import { until } from './kube.mjs';

export const CLUSTER = 'graph-cluster';

export function graphAddress(stack, { resourceType, namespace = '', group = '', version = 'v1', name, attackPath = false }) {
  const query = new URLSearchParams({ resourceType, namespace, group, version, name });
  if (attackPath) query.set('attackPath', 'true');
  return `${stack.relay.url}/index.html#/dashboard/graph-view?${query}`;
}

export async function newGraphPage(stack) {
  const { page, errors } = await stack.newPage({ storage: { 'current-kube-context': CLUSTER } });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.relay.url });
  // Every canvas request the page sends: its address and body.
  const canvasRequests = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    const target = url.pathname === '/__relay' ? url.searchParams.get('url') ?? '' : '';
    if (target.includes('/canvas')) canvasRequests.push({ url: target, body: JSON.parse(request.postData() ?? 'null') });
  });
  return { page, errors, canvasRequests };
}

// The drawn cards once they stop moving (the fit animation has ended).
export async function settledNodes(page) {
  await page.waitForFunction(() => window.__zxGraph?.ready === true, null, { timeout: 30_000 });
  let last = '';
  return until(async () => {
    const nodes = await page.evaluate(() => window.__zxGraph.nodes());
    const now = JSON.stringify(nodes.map((n) => [n.id, Math.round(n.x), Math.round(n.y)]));
    const same = now === last;
    last = now;
    if (!same) await new Promise((r) => setTimeout(r, 150));
    return same && nodes;
  }, 'the graph to settle');
}

export async function card(page, predicate, what) {
  const nodes = await settledNodes(page);
  const found = nodes.find(predicate);
  if (!found) throw new Error(`no ${what} card among ${nodes.map((n) => n.id).join(', ')}`);
  return found;
}

export async function clickCard(page, node, { modifier = false } = {}) {
  if (modifier) await page.keyboard.down('Control');
  await page.mouse.click(node.x, node.y);
  if (modifier) await page.keyboard.up('Control');
}

export const isKind = (kind) => (n) => n.type === 'resource' && n.label.startsWith(`${kind}\n`);
