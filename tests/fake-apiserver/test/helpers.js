// Shared set-up for the fake's tests: an in-process fake per test with its own temp folder,
// HOME, kubeconfig and kubectl cache.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import https from 'node:https';
import { execFile } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { createFake, ensurePki, tlsOptions, kubeconfig } from '../src/index.js';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const HELM = process.env.ZX_HELM || path.join(ROOT, 'tools/bin/helm');

// mode: http | https | mtls | token. kubectl sends a bearer token only over TLS, so "token"
// is HTTPS (server certificate only) with a required token.
export async function start(mode = 'http', options = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zx-fake-test-'));
  const opts = { controllerDelayMs: 5, ...options };
  let pki = null;
  if (mode === 'mtls' || mode === 'https' || mode === 'token') {
    pki = ensurePki(path.join(dir, 'pki'));
    opts.tls = tlsOptions(pki);
    opts.requestClientCert = mode === 'mtls';
  }
  if (mode === 'token') opts.token ||= 'sekret-token';
  const fake = await createFake(opts);
  const credentials = mode === 'mtls' ? 'cert' : mode === 'token' ? 'token' : 'none';
  const kc = path.join(dir, 'kubeconfig');
  fs.writeFileSync(kc, kubeconfig({ url: fake.url, pki, credentials, token: opts.token }), { mode: 0o600 });
  fs.mkdirSync(path.join(dir, 'home'));
  const env = { ...process.env, HOME: path.join(dir, 'home'), KUBECONFIG: kc, HELM_CACHE_HOME: path.join(dir, 'home/.cache/helm'),
    HELM_CONFIG_HOME: path.join(dir, 'home/.config/helm'), HELM_DATA_HOME: path.join(dir, 'home/.local/share/helm') };
  delete env.KUBERNETES_SERVICE_HOST;
  const ctx = {
    fake, dir, kc, pki, env, mode,
    // Runs a command with stdin closed; resolves {code, stdout, stderr}.
    run(cmd, args, { timeoutMs = 30000 } = {}) {
      return new Promise((resolve) => {
        const child = execFile(cmd, args, { env, cwd: dir, timeout: timeoutMs, maxBuffer: 32 << 20 }, (err, stdout, stderr) => {
          resolve({ code: err ? (typeof err.code === 'number' ? err.code : -1) : 0, stdout, stderr });
        });
        child.stdin.end();
      });
    },
    kubectl(...args) {
      return ctx.run('kubectl', [`--cache-dir=${path.join(dir, 'kube-cache')}`, ...args]);
    },
    helm(...args) {
      return ctx.run(HELM, args, { timeoutMs: 60000 });
    },
    async stop() {
      await fake.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return ctx;
}

// A plain request against the fake (with its token unless auth is false). Returns {status, headers, body (text), json()}.
export function request(fake, method, p, { body, headers = {}, pki, auth = true } = {}) {
  const lib = fake.options.tls ? https : http;
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : (Buffer.isBuffer(body) || typeof body === 'string' ? body : JSON.stringify(body));
    const req = lib.request({ host: '127.0.0.1', port: fake.port, method, path: p,
      headers: { ...(data !== undefined ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } : {}), ...headers },
      ...(fake.options.tls ? { ca: fake.options.tls.ca } : {}),
      ...(pki ? { cert: fs.readFileSync(pki.clientCert), key: fs.readFileSync(pki.clientKey) } : {}),
      ...(auth && fake.options.token && !headers.authorization ? { headers: { ...(data !== undefined ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } : {}), authorization: `Bearer ${fake.options.token}`, ...headers } } : {}) }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ status: res.statusCode, headers: res.headers, body: text, json: () => JSON.parse(text) });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    if (data !== undefined) req.write(data);
    req.end();
  });
}

// Opens a watch and collects events; returns {events, next(n), close(), done}.
export function watch(fake, p, headers = {}) {
  const events = [];
  const waiters = [];
  let res;
  let ended = false;
  let closedByUs = false;
  const done = new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port: fake.port, path: p, headers }, (r) => {
      res = r;
      let buf = '';
      r.on('data', (c) => {
        buf += c;
        let nl;
        while ((nl = buf.indexOf('\n')) >= 0) {
          events.push(JSON.parse(buf.slice(0, nl)));
          buf = buf.slice(nl + 1);
          for (const w of [...waiters]) w();
        }
      });
      r.on('end', () => { ended = true; resolve(r.statusCode); for (const w of [...waiters]) w(); });
      r.on('error', (e) => { if (!closedByUs) reject(e); for (const w of [...waiters]) w(); });
      r.on('close', () => { if (!ended && !closedByUs) reject(new Error('aborted')); resolve(r.statusCode); for (const w of [...waiters]) w(); });
    });
    req.on('error', (e) => { if (!closedByUs) reject(e); });
  });
  done.catch(() => {});
  return {
    events, done,
    // Waits until n events arrived (or the stream ended).
    async next(n) {
      let ended = false;
      done.then(() => { ended = true; });
      while (events.length < n && !ended) {
        await new Promise((r) => { waiters.push(r); setTimeout(r, 200); });
        waiters.length = 0;
      }
      return events.slice(0, n);
    },
    close() { closedByUs = true; res?.destroy(); },
  };
}

// Polls fn until it returns a truthy value (bounded).
export async function until(fn, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 10));
  }
}

export const POD = (name, ns = 'default', extra = {}) => ({
  apiVersion: 'v1', kind: 'Pod', metadata: { name, namespace: ns, labels: { app: 'web' }, ...extra },
  spec: { containers: [{ name: 'main', image: 'nginx:1.25' }] },
});
