// The one throw-away test PKI of every TLS stand-in, made with openssl: a CA, a server certificate for 127.0.0.1 and
// localhost, and a client certificate (CN "tester", O "system:masters").
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

function issue(dir, name, subject, ext) {
  const serial = `0x${Math.floor(Math.random() * 2 ** 48).toString(16)}${Date.now().toString(16)}`;
  openssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', subject], dir);
  fs.writeFileSync(path.join(dir, `${name}.ext`), ext);
  openssl(['x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.crt', '-CAkey', 'ca.key', '-set_serial', serial, '-days', '3', '-out', `${name}.crt`, '-extfile', `${name}.ext`], dir);
  fs.rmSync(path.join(dir, `${name}.csr`));
  fs.rmSync(path.join(dir, `${name}.ext`));
}

// Makes the files in dir unless they are there; returns their paths.
export function ensurePki(dir) {
  const files = { ca: path.join(dir, 'ca.crt'), caKey: path.join(dir, 'ca.key'), cert: path.join(dir, 'server.crt'), key: path.join(dir, 'server.key'),
    clientCert: path.join(dir, 'client.crt'), clientKey: path.join(dir, 'client.key') };
  if (Object.values(files).every((f) => fs.existsSync(f))) return files;
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'ca.key', '-out', 'ca.crt', '-days', '3',
    '-subj', '/CN=zx-fake-ca', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  issue(dir, 'server', '/CN=127.0.0.1', 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n');
  issue(dir, 'client', '/O=system:masters/CN=tester', 'extendedKeyUsage=clientAuth\nkeyUsage=critical,digitalSignature\n');
  for (const f of [files.caKey, files.key, files.clientKey]) fs.chmodSync(f, 0o600);
  return files;
}

export function tlsOptions(files) {
  return { key: fs.readFileSync(files.key), cert: fs.readFileSync(files.cert), ca: fs.readFileSync(files.ca) };
}

// As a program: `node pki.mjs DIR` makes (or keeps) the PKI in DIR and prints its paths as JSON.
if (process.argv[1] && path.resolve(process.argv[1]) === path.resolve(new URL(import.meta.url).pathname)) {
  if (!process.argv[2]) {
    process.stderr.write('usage: node pki.mjs DIR\n');
    process.exit(2);
  }
  process.stdout.write(`${JSON.stringify(ensurePki(path.resolve(process.argv[2])))}\n`);
}
