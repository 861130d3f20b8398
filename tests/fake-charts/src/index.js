// The stand-ins of the Helm tests, on one HTTPS server (HTTP without certificates):
//   - a chart repository under /charts/, made at start by real `helm package` and
//     `helm repo index` from the charts in ../charts (demo in two versions, a library chart, a
//     chart with a CRD and the security operator's stand-in);
//   - a chart hub API (search, package, values, RSS feed, logo) under /api/v1 and /image.
// Faults: POST /__fault {"path": regex over "path?query", "status", "delayMs", "redirect",
// "times"}; DELETE /__fault clears them. GET /__requests lists the requests seen.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const CHARTS_DIR = path.join(here, '..', 'charts');
export const HELM = path.join(here, '..', '..', '..', 'tools', 'bin', 'helm');

// A 1x1 PNG.
const LOGO = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

// What the README of the demo package carries: markup that must never run in a page.
export const HOSTILE_README = [
  '# Demo chart',
  '',
  'A **small** chart. See [the docs](https://example.com/docs) and [mail](mailto:dev@example.com).',
  '',
  '<script>window.__readmeScriptRan = true</script>',
  '<img src="x" onerror="window.__readmeHandlerRan = true">',
  '<iframe src="https://example.com"></iframe>',
  '[bad link](javascript:window.__readmeLinkRan=true)',
  '',
].join('\n');

function packageCharts(dir, helm, repoUrl) {
  const out = path.join(dir, 'charts');
  fs.mkdirSync(out, { recursive: true });
  const env = { ...process.env, HOME: dir, HELM_CACHE_HOME: path.join(dir, '.helm-cache'), HELM_CONFIG_HOME: path.join(dir, '.helm-config'), HELM_DATA_HOME: path.join(dir, '.helm-data') };
  const run = (args) => execFileSync(helm, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  run(['package', path.join(CHARTS_DIR, 'demo'), '--destination', out]);
  run(['package', path.join(CHARTS_DIR, 'demo'), '--version', '0.2.0', '--destination', out]);
  run(['package', path.join(CHARTS_DIR, 'library'), '--destination', out]);
  run(['package', path.join(CHARTS_DIR, 'withcrd'), '--destination', out]);
  run(['package', path.join(CHARTS_DIR, 'trivy-operator'), '--destination', out]);
  run(['repo', 'index', out, '--url', repoUrl]);
  return out;
}

function hubPackage(i, repoUrl) {
  return {
    package_id: `pkg-${i}`,
    name: `chart-${i}`,
    display_name: `Chart ${i}`,
    description: `Test chart number ${i}`,
    version: `1.0.${i}`,
    app_version: i % 3 === 0 ? '' : `2.${i}`,
    ts: Math.floor(Date.now() / 1000) - i * 86400,
    stars: i,
    logo_image_id: `logo-${i}`,
    repository: { name: 'fakehub', display_name: 'Fake Hub', url: repoUrl, verified_publisher: i % 2 === 0, official: false },
  };
}

function demoPackage(repoUrl) {
  return {
    package_id: 'pkg-demo',
    name: 'demo',
    display_name: 'Demo',
    description: 'A small web server for tests',
    version: '0.2.0',
    app_version: '1.0',
    ts: Math.floor(Date.now() / 1000) - 3600,
    stars: 42,
    logo_image_id: 'logo-demo',
    license: 'Apache-2.0',
    production_organizations_count: 3,
    security_report_summary: { critical: 0, high: 1, medium: 2, low: 0, unknown: 0 },
    repository: { name: 'fake', display_name: 'Fake charts', url: repoUrl, verified_publisher: true, official: true },
    containers_images: [{ image: 'nginx:1.25' }],
    signed: false,
    readme: HOSTILE_README,
    links: [{ name: 'Source', url: 'https://example.com/src' }],
    maintainers: [{ name: 'Dev', email: 'dev@example.com' }],
  };
}

function rss(repo, chart, versions) {
  const items = versions.map((v) => `<item><title>${v.version}</title><link>https://hub.example/packages/helm/${repo}/${chart}?version=${v.version}</link><pubDate>${v.date}</pubDate></item>`).join('');
  return `<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>${repo}/${chart}</title>${items}</channel></rss>`;
}

// `hubRepoUrl` is the repository address the hub's packages name (by default this server's own).
export async function createFakeCharts({ dir, helm = HELM, cert, key, hubPackages = 45, hubRepoUrl } = {}) {
  const workDir = dir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'zx-fake-charts-'));
  const ownsDir = !dir;
  const faults = [];
  const requests = [];
  const tls = cert && key;
  let chartsDir = null;
  let base = '';

  const handler = async (req, res) => {
    const url = new URL(req.url, 'http://x');
    const target = url.pathname + url.search;
    if (url.pathname === '/__fault') {
      let body = '';
      for await (const chunk of req) body += chunk;
      if (req.method === 'DELETE') faults.length = 0;
      else faults.push({ times: -1, ...JSON.parse(body) });
      res.writeHead(204).end();
      return;
    }
    if (url.pathname === '/__requests') {
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(requests));
      return;
    }
    requests.push({ method: req.method, path: url.pathname, query: url.search.slice(1), userAgent: req.headers['user-agent'] ?? '' });
    const fault = faults.find((f) => f.times !== 0 && new RegExp(f.path).test(target));
    if (fault) {
      if (fault.times > 0) fault.times -= 1;
      if (fault.delayMs) await new Promise((r) => setTimeout(r, fault.delayMs));
      if (fault.redirect) {
        res.writeHead(302, { location: fault.redirect }).end();
        return;
      }
      if (fault.status) {
        res.writeHead(fault.status, { 'content-type': 'application/json' }).end(JSON.stringify({ message: 'fault' }));
        return;
      }
      if (fault.bytes) {
        res.writeHead(200, { 'content-type': 'text/plain' });
        const chunk = Buffer.alloc(1 << 20, 'a');
        for (let i = 0; i < fault.bytes; i += chunk.length) res.write(chunk);
        res.end();
        return;
      }
    }
    const send = (status, type, body) => res.writeHead(status, { 'content-type': type }).end(body);
    const json = (status, value) => send(status, 'application/json', JSON.stringify(value));

    if (url.pathname.startsWith('/charts/')) {
      const file = path.join(chartsDir, path.basename(url.pathname));
      if (!fs.existsSync(file)) return json(404, { message: 'not found' });
      return send(200, file.endsWith('.yaml') ? 'text/yaml' : 'application/gzip', fs.readFileSync(file));
    }
    const repoUrl = hubRepoUrl ?? `${base}/charts`;
    if (url.pathname === '/api/v1/packages/search') {
      const q = (url.searchParams.get('ts_query_web') ?? '').toLowerCase();
      const offset = Number(url.searchParams.get('offset') ?? 0);
      const limit = Number(url.searchParams.get('limit') ?? 20);
      let all = [demoPackage(repoUrl)];
      for (let i = 1; i < hubPackages; i += 1) all.push(hubPackage(i, repoUrl));
      if (q) all = all.filter((p) => `${p.name} ${p.description}`.toLowerCase().includes(q));
      return json(200, { packages: all.slice(offset, offset + limit), facets: [], metadata: { total: all.length } });
    }
    let m = /^\/api\/v1\/packages\/helm\/([^/]+)\/([^/]+)\/feed\/rss$/.exec(url.pathname);
    if (m) {
      if (m[1] !== 'fake' || m[2] !== 'demo') return json(404, { message: 'not found' });
      return send(200, 'application/rss+xml', rss(m[1], m[2], [
        { version: '0.2.0', date: 'Mon, 01 Dec 2025 10:00:00 +0000' },
        { version: '0.1.0', date: 'Sat, 01 Nov 2025 10:00:00 +0000' },
      ]));
    }
    m = /^\/api\/v1\/packages\/helm\/([^/]+)\/([^/]+)$/.exec(url.pathname);
    if (m) {
      if (m[1] === 'fake' && m[2] === 'demo') return json(200, demoPackage(repoUrl));
      const i = /^chart-(\d+)$/.exec(m[2]);
      if (i) return json(200, hubPackage(Number(i[1]), repoUrl));
      return json(404, { message: 'not found' });
    }
    m = /^\/api\/v1\/packages\/([^/]+)\/([^/]+)\/values$/.exec(url.pathname);
    if (m) {
      if (m[1] !== 'pkg-demo') return json(404, { message: 'not found' });
      return send(200, 'application/yaml', `# demo ${m[2]}\nreplicas: 1\nmessage: hello\n`);
    }
    if (url.pathname.startsWith('/image/')) return send(200, 'image/png', LOGO);
    return json(404, { message: 'not found' });
  };

  const server = tls
    ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (q, s) => handler(q, s).catch(() => s.destroy()))
    : http.createServer((q, s) => handler(q, s).catch(() => s.destroy()));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  base = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
  chartsDir = packageCharts(workDir, helm, `${base}/charts`);
  return {
    port,
    url: base,
    repoUrl: `${base}/charts`,
    hubUrl: base,
    requests,
    addFault: (f) => faults.push({ times: -1, ...f }),
    clearFaults: () => { faults.length = 0; },
    stop: async () => {
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
      if (ownsDir) fs.rmSync(workDir, { recursive: true, force: true });
    },
  };
}
