// What a screen holds is let go once the screen is left: its code editors and
// their text models, its resource graph, and its watch sockets. Each screen of
// the table is opened from the home page and left for it again, in one page,
// so that whatever one screen leaves behind shows on the way back.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { seed, until } from './kube.mjs';
import { startStack } from './stack.mjs';

const OBJECTS = `apiVersion: v1
kind: ConfigMap
metadata: {name: kept, namespace: default}
data: {a: b}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: default, labels: {app: web}}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec: {containers: [{name: web, image: nginx}]}
`;

// The page's sockets that are open or opening: every socket made is counted
// until its close event.
function countSockets() {
  const Real = window.WebSocket;
  const live = (window.__zxLiveSockets = new Set());
  window.WebSocket = class extends Real {
    constructor(...args) {
      super(...args);
      live.add(this);
      this.addEventListener('close', () => live.delete(this), { once: true });
    }
  };
}

const held = () => ({
  sockets: window.__zxLiveSockets.size,
  addresses: [...window.__zxLiveSockets].map((s) => s.url),
  editors: window.__zxMonaco?.editors() ?? 0,
  models: window.__zxMonaco?.models() ?? 0,
  graph: window.__zxGraph !== undefined,
});

// [screen, its address, what shows that it holds what it is checked for]
const SCREENS = [
  ['the YAML tab of a config map', '#/dashboard/explore/configmaps/default/kept?tab=yaml', (h) => h.models > 0 && h.editors > 0],
  ['the manifest editor', '#/dashboard/editor', (h) => h.models > 0 && h.editors > 0],
  ['the resource graph of a deployment', '#/dashboard/explore/deployments/default/web?tab=canvas', (h) => h.graph],
  ['the pods list', '#/dashboard/explore/pods', (h, home) => h.sockets > home.sockets],
  ['the deployments list', '#/dashboard/explore/deployments', (h, home) => h.sockets > home.sockets],
];

let stack;
before(async () => {
  stack = await startStack({ contexts: [{ name: 'fake' }] });
  await seed(stack, OBJECTS);
});
after(async () => stack?.stop());

test('leaving a screen for the home page closes its editors, models, graph and watch sockets', async () => {
  const { page, errors } = await stack.newPage();
  await page.addInitScript(countSockets);
  await page.goto(`${stack.relay.url}/index.html#/`);
  await page.getByText('fake', { exact: true }).first().waitFor();
  // The shell keeps the current cluster's namespaces watched on every page.
  const home = await until(async () => {
    const h = await page.evaluate(held);
    return h.addresses.some((a) => a.endsWith('/api/v1/namespaces?watch=1')) && h;
  }, 'the namespaces watch of the shell');
  for (const [screen, address, holds] of SCREENS) {
    await page.evaluate((a) => (location.hash = a), address);
    let seen;
    await until(async () => holds((seen = await page.evaluate(held)), home), `${screen} to show what it holds`).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(seen)}`);
    });
    await page.evaluate(() => (location.hash = '#/'));
    await until(async () => {
      seen = await page.evaluate(held);
      return seen.addresses.every((a) => home.addresses.includes(a)) && seen.sockets <= home.sockets && seen.editors === 0 && seen.models === 0 && !seen.graph;
    }, `the home page after ${screen} to hold no more than before`).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(seen)}, before: ${JSON.stringify(home)}`);
    });
  }
  assert.deepEqual(errors, []);
  await page.close();
});
