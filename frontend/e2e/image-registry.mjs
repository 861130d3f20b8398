// The image side of the scanner's browser flows: docker-registry on loopback over TLS with the
// shared test PKI, images pushed through its HTTP API (layers made with GNU tar and gzip), and
// the vulnerability database built by zephranox-vulndb from the OSV fixtures and served from an
// HTTPS listing stand-in.
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { ensurePki } from '../../tests/support/pki.mjs';

const sha256 = (bytes) => `sha256:${createHash('sha256').update(bytes).digest('hex')}`;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function request(ca, method, url, { body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method, ca, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A gzip tar layer of the files { path: contents }.
function layer(files) {
  const dir = mkdtempSync(join(tmpdir(), 'zx-layer-'));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, path)), { recursive: true });
    writeFileSync(join(dir, path), text);
  }
  const blob = execFileSync('sh', ['-c', `tar --numeric-owner --sort=name -C '${dir}' -cf - . | gzip -c`], { maxBuffer: 1 << 28 });
  rmSync(dir, { recursive: true, force: true });
  return blob;
}

export async function startImageWorld() {
  const dir = mkdtempSync(join(tmpdir(), 'zx-images-'));
  const pki = ensurePki(join(dir, 'pki'));
  const ca = readFileSync(pki.ca);
  const port = await freePort();
  const host = `127.0.0.1:${port}`;
  writeFileSync(join(dir, 'registry.yml'), `version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: ${dir}/data\nhttp:\n  addr: ${host}\n  tls:\n    certificate: ${pki.cert}\n    key: ${pki.key}\n`);
  const registry = spawn('docker-registry', ['serve', join(dir, 'registry.yml')], { stdio: 'ignore' });
  for (let i = 0; ; i++) {
    const up = await request(ca, 'GET', `https://${host}/v2/`).catch(() => null);
    if (up?.status === 200) break;
    if (i > 400) throw new Error('docker-registry did not start');
    await new Promise((r) => setTimeout(r, 25));
  }

  async function pushBlob(repo, bytes) {
    const digest = sha256(bytes);
    const start = await request(ca, 'POST', `https://${host}/v2/${repo}/blobs/uploads/`);
    const location = new URL(start.headers.location, `https://${host}`);
    location.searchParams.set('digest', digest);
    const put = await request(ca, 'PUT', location.href, { body: bytes, headers: { 'Content-Type': 'application/octet-stream' } });
    if (put.status !== 201) throw new Error(`blob upload: ${put.status} ${put.body}`);
    return { digest, size: bytes.length };
  }

  async function pushImage(repo, tag, layers) {
    const config = Buffer.from(JSON.stringify({ architecture: 'amd64', os: 'linux', rootfs: { type: 'layers', diff_ids: [] } }));
    const c = await pushBlob(repo, config);
    const ls = [];
    for (const l of layers) ls.push({ mediaType: 'application/vnd.oci.image.layer.v1.tar+gzip', ...(await pushBlob(repo, l)) });
    const manifest = JSON.stringify({
      schemaVersion: 2,
      mediaType: 'application/vnd.oci.image.manifest.v1+json',
      config: { mediaType: 'application/vnd.oci.image.config.v1+json', ...c },
      layers: ls,
    });
    const put = await request(ca, 'PUT', `https://${host}/v2/${repo}/manifests/${tag}`, {
      body: manifest,
      headers: { 'Content-Type': 'application/vnd.oci.image.manifest.v1+json' },
    });
    if (put.status !== 201) throw new Error(`manifest upload: ${put.status} ${put.body}`);
    return `${host}/${repo}:${tag}`;
  }

  // The database, and the listing stand-in that serves it.
  const pub = join(dir, 'pub');
  const listingServer = https.createServer({ cert: readFileSync(pki.cert), key: readFileSync(pki.key) }, (req, res) => {
    try {
      const body = readFileSync(join(pub, new URL(req.url, 'https://x').pathname.replace(/^\//, '')));
      res.writeHead(200).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => listingServer.listen(0, '127.0.0.1', r));
  const listingBase = `https://127.0.0.1:${listingServer.address().port}`;
  const fixtures = new URL('../../lib/vulscan/test/fixtures', import.meta.url).pathname;
  execFileSync(process.env.ZX_VULNDB, ['--out', pub, '--url-base', listingBase, '--osv', `${fixtures}/osv`, '--kev', `${fixtures}/kev.json`, '--epss', `${fixtures}/epss.csv`], { stdio: 'ignore' });

  return {
    host,
    pushImage,
    layer,
    env: { ZEPHRANOX_VULNDB_URL: `${listingBase}/listing.json`, SSL_CERT_FILE: pki.ca },
    async stop() {
      registry.kill('SIGKILL');
      await new Promise((r) => listingServer.close(r));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
