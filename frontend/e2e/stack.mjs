// The whole stack of a browser flow: the fake API server, the real service
// (zephranox-operator, "dev") on a kubeconfig that points at it, the
// orchestrator test double, the test relay serving the browser-test build,
// and a Chromium page whose watch sockets reach the service.
//
// Two roads for the sockets. By default each page socket is carried to the
// service by the test, which sets the development origin. With `devOrigin`
// the page is served at the development server's origin (the relay is the
// browser's proxy) and its sockets go to the service as the browser opens
// them, with the browser's own Origin; nothing rewrites them.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';
import { createFake } from '../../tests/fake-apiserver/src/index.js';
import { startFakeOrchestrator } from '../../tests/fake-orchestrator/fake-orchestrator.mjs';
import { launchBrowser } from './browser.mjs';
import { startRelayServer } from './relay-server.mjs';

// The origin that the service accepts from a page in "dev" mode.
export const DEV_ORIGIN = 'http://localhost:5422';

export function kubeconfigFor(url, contexts) {
  const lines = ['apiVersion: v1', 'kind: Config', 'preferences: {}', 'clusters:'];
  for (const c of contexts) lines.push(`- name: ${c.cluster ?? c.name}`, '  cluster:', `    server: ${url}`);
  lines.push('users:');
  for (const c of contexts) lines.push(`- name: ${c.user ?? c.name}`, '  user: {}');
  lines.push('contexts:');
  for (const c of contexts) lines.push(`- name: ${c.name}`, '  context:', `    cluster: ${c.cluster ?? c.name}`, `    user: ${c.user ?? c.name}`);
  lines.push(`current-context: ${contexts[0].name}`, '');
  return lines.join('\n');
}

function startOperator(binary, home, kubeconfig, extraEnv = {}) {
  const child = spawn(binary, ['--port', '0', '--dev', '--kubeconfig', kubeconfig], {
    env: { PATH: process.env.PATH, HOME: home, ...extraEnv },
    cwd: home,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const log = [];
  child.stdout.on('data', (d) => log.push(String(d)));
  return new Promise((resolve, reject) => {
    let buffer = '';
    const onData = (d) => {
      buffer += String(d);
      log.push(String(d));
      const line = buffer.split('\n').find((l) => l.includes('"Server starting"'));
      const port = line && /"address":"127\.0\.0\.1:(\d+)/.exec(line)?.[1];
      if (port) {
        child.stderr.off('data', onData);
        child.stderr.on('data', (more) => log.push(String(more)));
        resolve({ child, port: Number(port), log });
      }
    };
    child.stderr.on('data', onData);
    child.once('exit', (code) => reject(new Error(`the service ended with ${code}: ${log.join('')}`)));
    child.once('error', reject);
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the service did not start: ${log.join('')}`));
    }, 20_000);
    child.stderr.on('data', () => buffer.includes('"Server starting"') && clearTimeout(timer));
  });
}

// `settings` is written to ~/.zephranox/settings.json before the service starts ("imageScans"
// turns the image scanner on); `serviceEnv` adds variables to the service's environment
// (ZEPHRANOX_HELM_PATH, ZEPHRANOX_VULNDB_URL, SSL_CERT_FILE, ...); `targets` maps more origins the
// page reaches to the stand-ins that answer them (the chart hub, for example).
export async function startStack({ contexts = [{ name: 'fake' }], devOrigin = false, settings, serviceEnv = {}, targets = {}, apiserverOptions = {} } = {}) {
  const distDir = process.env.ZX_BROWSER_TEST_DIST_DIR;
  const binary = process.env.ZX_OPERATOR;
  assert.ok(distDir && existsSync(`${distDir}/index.html`), `no browser-test build in ${distDir}`);
  assert.ok(binary && existsSync(binary), `no service binary at ${binary}`);

  const home = await mkdtemp(join(tmpdir(), 'zx-e2e-'));
  // What has started so far, stopped in reverse order when a later part fails to start.
  const started = [() => rm(home, { recursive: true, force: true })];
  let apiserver, service, orchestrator, relay, browser;
  try {
    await mkdir(join(home, '.kube'), { recursive: true });
    apiserver = await createFake({ controllerDelayMs: 5, ...apiserverOptions });
    started.push(() => apiserver.stop());
    const kubeconfig = join(home, '.kube', 'config');
    await writeFile(kubeconfig, kubeconfigFor(apiserver.url, contexts), { mode: 0o600 });
    if (settings) {
      await mkdir(join(home, '.zephranox'), { recursive: true });
      await writeFile(join(home, '.zephranox', 'settings.json'), JSON.stringify(settings), { mode: 0o600 });
    }
    service = await startOperator(binary, home, kubeconfig, serviceEnv);
    started.push(() => service.child.kill('SIGKILL'));
    orchestrator = await startFakeOrchestrator();
    started.push(() => orchestrator.close());
    relay = await startRelayServer({
      root: distDir,
      // The public model catalogue and MCP list (src/shared/addresses.ts) come from the double.
      targets: {
        'http://127.0.0.1:4688': `http://127.0.0.1:${service.port}`,
        'http://127.0.0.1:4689': orchestrator.url,
        'https://openrouter.ai': orchestrator.url,
        'https://raw.githubusercontent.com': orchestrator.url,
        ...targets,
      },
      tunnels: { '127.0.0.1:4688': `127.0.0.1:${service.port}` },
    });
    started.push(() => relay.close());
    // "<-loopback>" sends even the loopback addresses through the proxy.
    browser = await launchBrowser(devOrigin ? { args: [`--proxy-server=${relay.proxy}`, '--proxy-bypass-list=<-loopback>'] } : {});
  } catch (error) {
    for (const stop of started.reverse()) await Promise.resolve().then(stop).catch(() => {});
    throw error;
  }
  const serviceUrl = `http://127.0.0.1:${service.port}`;
  // More browsers beside the first, started with extra switches; pages open
  // in one through newPage({ browser }). Closed by stop().
  const more = [];
  async function openBrowser(args = []) {
    const extra = await launchBrowser({ args: devOrigin ? [`--proxy-server=${relay.proxy}`, '--proxy-bypass-list=<-loopback>', ...args] : args });
    more.push(extra);
    return extra;
  }
  // Where the page is loaded from.
  const pageOrigin = devOrigin ? DEV_ORIGIN : relay.url;

  // `functions` maps command names to functions of the test (args) => value,
  // which answer those commands in place of the table; a thrown error
  // becomes the command's error text.
  async function newPage({ commands = {}, storage = {}, functions = {}, browser: on = browser } = {}) {
    const page = await on.newPage({ viewport: { width: 1280, height: 800 } });
    const errors = [];
    page.on('pageerror', (err) => errors.push(err.message));
    if (Object.keys(functions).length) {
      await page.exposeFunction('__zxStandinCommand', async (command, args) => {
        try {
          return { value: (await functions[command](args ?? {})) ?? null };
        } catch (error) {
          return { error: String(error?.message ?? error) };
        }
      });
    }
    await page.addInitScript(
      ({ table, stored, names }) => {
        window.__ZX_STANDIN__ = { commands: table, functions: names };
        if (!sessionStorage.getItem('zx-e2e-seeded')) {
          sessionStorage.setItem('zx-e2e-seeded', '1');
          for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
        }
      },
      {
        table: {
          'plugin:os|platform': 'linux',
          'plugin:app|version': '0.0.12',
          'plugin:window|is_maximized': false,
          get_network_status: { online: true },
          start_network_monitoring: null,
          ...commands,
        },
        stored: { theme_set: 'true', '0.0.12.featured_update_shown': 'true', ...storage },
        names: Object.keys(functions),
      },
    );
    if (devOrigin) return { page, errors };
    // The page opens its watch sockets to the service's fixed address; they
    // are carried to the service under test with the development origin.
    await page.routeWebSocket(/^ws:\/\/127.0.0.1:4688\//, (ws) => {
      const target = ws.url().replace('ws://127.0.0.1:4688', `ws://127.0.0.1:${service.port}`);
      const upstream = new WebSocket(target, { origin: DEV_ORIGIN });
      const pending = [];
      upstream.on('open', () => pending.splice(0).forEach((m) => upstream.send(m)));
      upstream.on('message', (data, binary) => ws.send(binary ? data : String(data)));
      upstream.on('close', (code) => ws.close({ code: code === 1005 || code === 1006 ? 1000 : code }).catch(() => {}));
      upstream.on('error', () => ws.close({ code: 1011 }).catch(() => {}));
      ws.onMessage((m) => (upstream.readyState === WebSocket.OPEN ? upstream.send(m) : pending.push(m)));
      ws.onClose(() => upstream.close());
    });
    return { page, errors };
  }

  return {
    apiserver,
    service,
    serviceUrl,
    pageOrigin,
    orchestrator,
    relay,
    browser,
    home,
    newPage,
    openBrowser,
    // Every step is bounded, so that a part that does not stop cannot hold the test.
    async stop() {
      const bounded = (promise, ms = 5000) => Promise.race([Promise.resolve(promise).catch(() => {}), new Promise((r) => setTimeout(r, ms).unref())]);
      for (const extra of more) await bounded(extra.close());
      await bounded(browser?.close());
      await bounded(relay?.close());
      await bounded(orchestrator?.close());
      if (service.child.exitCode === null && service.child.signalCode === null) {
        const ended = new Promise((r) => service.child.once('exit', r));
        service.child.kill('SIGTERM');
        await bounded(ended, 12_000);
        if (service.child.exitCode === null && service.child.signalCode === null) {
          service.child.kill('SIGKILL');
          await bounded(ended);
        }
      }
      await bounded(fetch(`${apiserver.url}/__fake/close-watches`, { method: 'POST' }));
      await bounded(apiserver?.stop());
      await rm(home, { recursive: true, force: true });
    },
  };
}

// Sends a desktop event to the page, as the desktop application does.
export function emitDesktopEvent(page, event, payload) {
  return page.evaluate(([name, detail]) => window.dispatchEvent(new CustomEvent(`zx-standin:${name}`, { detail })), [event, payload]);
}

// The service's own answer to a request, for checks from the test side.
export async function serviceJson(stack, path, init = {}) {
  const response = await fetch(`${stack.serviceUrl}/api/v1${path}`, {
    ...init,
    headers: { 'Content-Type': 'application/json', ...(init.headers ?? {}) },
  });
  return { status: response.status, body: await response.json().catch(() => null) };
}
