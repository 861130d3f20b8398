#!/usr/bin/env node
// Command line: starts one fake API server and prints one JSON line on stdout once it
// listens: {"event":"listening","port":N,"controlPort":M,"url":"..."}.
import fs from 'node:fs';
import path from 'node:path';
import { createFake } from './server.js';
import { ensurePki, tlsOptions } from '../../support/pki.mjs';

const HELP = `usage: main.js [options]
  --port N                 listen port (0: any; the default)
  --control-port N         plain-HTTP control port (0: any; -1: none)
  --tls-dir DIR            serve HTTPS with a test PKI kept in DIR (made with openssl when missing)
  --client-certs           ask for client certificates (CN recorded); --require-client-cert refuses requests without
  --token-file FILE        require this bearer token (or basic auth, or a client certificate)
  --basic-file FILE        accept basic auth "user:password" from FILE
  --minor N                /version minor (default 32)
  --no-controllers         switch the fake controllers off
  --controller-delay-ms N  delay of each controller pass (default 20)
  --watch-list MODE        on | 422 | ignore
  --bookmark-interval-ms N interval of watch bookmarks (default 5000)
  --max-watch-seconds N    longest watch or log follow (default 600)
  --idle-timeout-ms N      close keep-alive connections idle this long (default 30000, or
                           ZX_FAKE_IDLE_TIMEOUT_MS from the environment)
  --lifetime-seconds N     the process exits after N seconds (default 900)
  --seed FILE              objects to load at start (repeatable)
  --exit-on-stdin-close    exit when stdin reaches its end (the parent went away)
  --no-defaults            start without the default namespaces, node and service account
  --remove-on-exit DIR     remove DIR (the caller's private folder) when the process ends
`;

function positive(flag, text) {
  const n = Number(text);
  if (!Number.isInteger(n) || n <= 0) throw new Error(`${flag} needs a whole number above 0, not "${text}"`);
  return n;
}

function parse(argv) {
  const o = { seeds: [] };
  if (process.env.ZX_FAKE_IDLE_TIMEOUT_MS) o.idleTimeoutMs = positive('ZX_FAKE_IDLE_TIMEOUT_MS', process.env.ZX_FAKE_IDLE_TIMEOUT_MS);
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const val = () => { if (i + 1 >= argv.length) throw new Error(`${a} needs a value`); return argv[++i]; };
    switch (a) {
      case '--port': o.port = Number(val()); break;
      case '--control-port': o.controlPort = Number(val()); break;
      case '--host': o.host = val(); break;
      case '--tls-dir': o.tlsDir = val(); break;
      case '--client-certs': o.requestClientCert = true; break;
      case '--require-client-cert': o.requireClientCert = true; break;
      case '--token-file': o.token = fs.readFileSync(val(), 'utf8').trim(); break;
      case '--basic-file': { const [u, ...p] = fs.readFileSync(val(), 'utf8').trim().split(':'); o.basicUser = u; o.basicPassword = p.join(':'); break; }
      case '--minor': o.minor = val(); break;
      case '--no-controllers': o.controllers = false; break;
      case '--controller-delay-ms': o.controllerDelayMs = Number(val()); break;
      case '--watch-list': o.watchList = val(); break;
      case '--bookmark-interval-ms': o.bookmarkIntervalMs = Number(val()); break;
      case '--max-watch-seconds': o.maxWatchMs = Number(val()) * 1000; break;
      case '--idle-timeout-ms': o.idleTimeoutMs = positive(a, val()); break;
      case '--lifetime-seconds': o.lifetimeMs = Number(val()) * 1000; break;
      case '--seed': o.seeds.push(val()); break;
      case '--exit-on-stdin-close': o.exitOnStdinClose = true; break;
      case '--no-defaults': o.seedDefaults = false; break;
      case '--remove-on-exit': o.removeOnExit = path.resolve(val()); break;
      case '--help': case '-h': process.stdout.write(HELP); process.exit(0); break;
      default: throw new Error(`unknown option ${a}`);
    }
  }
  return o;
}

async function main() {
  let o;
  try { o = parse(process.argv.slice(2)); } catch (e) { process.stderr.write(`${e.message}\n${HELP}`); process.exit(2); }
  const options = { ...o, log: (l) => process.stderr.write(`${new Date().toISOString()} ${l}\n`) };
  options.lifetimeMs ??= 900 * 1000;
  options.onLifetimeEnd = () => process.exit(0);
  // A caller that crashes cannot clean up; its folder goes with this process.
  if (o.removeOnExit) process.on('exit', () => { try { fs.rmSync(o.removeOnExit, { recursive: true, force: true }); } catch { /* gone */ } });
  if (o.tlsDir) options.tls = tlsOptions(ensurePki(path.resolve(o.tlsDir)));
  options.seed = o.seeds.map((f) => fs.readFileSync(f, 'utf8')).join('\n---\n');
  // A fault in one request must not end a fixture that other requests still use.
  process.on('uncaughtException', (e) => options.log(`uncaught: ${e.stack || e}`));
  process.on('unhandledRejection', (e) => options.log(`unhandled rejection: ${e?.stack || e}`));
  const fake = await createFake(options);
  const stop = () => fake.stop().finally(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (o.exitOnStdinClose) {
    process.stdin.on('data', () => {});
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
  }
  process.stdout.write(`${JSON.stringify({ event: 'listening', port: fake.port, controlPort: fake.controlPort ?? null, url: fake.url, pid: process.pid })}\n`);
}

main().catch((e) => { process.stderr.write(`fake apiserver failed: ${e.stack || e}\n`); process.exit(1); });
