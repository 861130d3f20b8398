// The command line: the port line, TLS set-up, seeding, the lifetime bound, stdin close.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import https from 'node:https';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const MAIN = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../src/main.js');

function launch(args) {
  const child = spawn(process.execPath, [MAIN, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  const line = new Promise((resolve) => {
    let buf = '';
    child.stdout.on('data', (c) => { buf += c; if (buf.includes('\n')) resolve(JSON.parse(buf.split('\n')[0])); });
    child.on('exit', () => resolve(null));
  });
  return { child, exited, line };
}

test('reports its ports, serves TLS from a fresh test PKI with seeds, exits when stdin closes', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zx-fake-cli-'));
  try {
    const seed = path.join(dir, 'seed.yaml');
    fs.writeFileSync(seed, 'apiVersion: v1\nkind: ConfigMap\nmetadata: {name: seeded, namespace: shop}\ndata: {a: b}\n');
    const p = launch(['--tls-dir', path.join(dir, 'pki'), '--client-certs', '--seed', seed, '--exit-on-stdin-close']);
    const info = await p.line;
    assert.equal(info.event, 'listening');
    assert.equal(info.url, `https://127.0.0.1:${info.port}`);
    assert.ok(info.controlPort > 0 && info.controlPort !== info.port);
    for (const f of ['ca.crt', 'server.crt', 'server.key', 'client.crt', 'client.key']) assert.ok(fs.existsSync(path.join(dir, 'pki', f)), f);
    const body = await new Promise((resolve, reject) => {
      https.get({ host: '127.0.0.1', port: info.port, path: '/api/v1/namespaces/shop/configmaps/seeded', ca: fs.readFileSync(path.join(dir, 'pki/ca.crt')) }, (res) => {
        let b = ''; res.on('data', (c) => { b += c; }); res.on('end', () => resolve(b));
      }).on('error', reject);
    });
    assert.deepEqual(JSON.parse(body).data, { a: 'b' });
    p.child.stdin.end();
    assert.equal(await p.exited, 0);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the lifetime bound ends the process; bad options exit 2', async () => {
  const p = launch(['--lifetime-seconds', '1']);
  assert.ok((await p.line).port > 0);
  assert.equal(await p.exited, 0);
  const bad = launch(['--no-such-option']);
  assert.equal(await bad.exited, 2);
});
