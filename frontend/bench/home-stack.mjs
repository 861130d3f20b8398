// The home screen's stand-in world for the browser benchmarks: a service that
// answers the context list and workspaces and holds every other request (health,
// version, metrics) so that only the cards count, and a page that notes when all
// the cards are on screen.
import { createServer } from 'node:http';
import { startRelayServer } from '../e2e/relay-server.mjs';

export function kubeconfigContext(name, { server = 'https://10.0.0.1:6443', user = name, kubeconfig = '/home/u/.kube/config' } = {}) {
  return {
    name,
    server,
    auth_type: '',
    kubeContext: { cluster: name, user },
    meta_data: { source: 'kubeconfig', origin: { kubeconfig }, originalName: name },
  };
}

// Starts the stand-in service and one relay per front-end build; close() ends them all.
export async function startHomeStack(contexts, dists) {
  const held = [];
  const service = createServer((req, res) => {
    if (req.url === '/api/v1/contexts') return res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(contexts));
    if (req.url === '/api/v1/workspaces') return res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"workspaces":[]}');
    held.push(res);
  });
  await new Promise((r) => service.listen(0, '127.0.0.1', r));
  const targets = { 'http://127.0.0.1:4688': `http://127.0.0.1:${service.address().port}`, 'http://127.0.0.1:4689': 'http://127.0.0.1:9' };
  const relays = await Promise.all(dists.map((root) => startRelayServer({ root, targets })));
  return {
    relays,
    async close() {
      for (const res of held) res.destroy();
      await Promise.all(relays.map((relay) => relay.close()));
      service.closeAllConnections?.();
      service.close();
    },
  };
}

// Opens the home screen in a new page and waits until `cards` cluster cards are on
// screen; `window.__zxCardsAt` holds the time they appeared. `extraInit` runs in the
// page before its scripts.
export async function openHome(browser, relay, cards, extraInit) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript((size) => {
    localStorage.setItem('theme_set', 'true');
    sessionStorage.setItem('zephranox_home_reloaded', 'true');
    window.__ZX_STANDIN__ = { commands: { 'plugin:os|platform': 'linux', 'plugin:app|version': '0.0.12' } };
    new MutationObserver(() => {
      if (window.__zxCardsAt === undefined && document.querySelectorAll('[data-testid="cluster-card"]').length === size) {
        window.__zxCardsAt = performance.now();
      }
    }).observe(document, { childList: true, subtree: true });
  }, cards);
  if (extraInit) await page.addInitScript(extraInit);
  await page.goto(`${relay.url}/index.html#/`);
  await page.waitForFunction(() => window.__zxCardsAt !== undefined, null, { timeout: 30_000 });
  return page;
}
