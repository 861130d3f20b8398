#!/usr/bin/env node
// node src/main.js [--dir DIR] [--cert FILE --key FILE] [--helm PATH]
// Prints one line once it listens: {"event":"listening","port":N,"url":...,"repoUrl":...}
// and runs until it is signalled (or, with --stdin, until its standard input closes).
import { createFakeCharts } from './index.js';

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : undefined;
};
if (args.includes('--help')) {
  console.log('usage: main.js [--dir DIR] [--cert FILE --key FILE] [--helm PATH]');
  process.exit(0);
}
const fake = await createFakeCharts({ dir: opt('dir'), cert: opt('cert'), key: opt('key'), helm: opt('helm') });
console.log(JSON.stringify({ event: 'listening', port: fake.port, url: fake.url, repoUrl: fake.repoUrl }));
// With --stdin it ends when its standard input closes; otherwise when it is signalled.
if (args.includes('--stdin')) {
  process.stdin.on('end', async () => { await fake.stop(); process.exit(0); });
  process.stdin.resume();
}
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, async () => { await fake.stop(); process.exit(0); });
// A test that was killed leaves no stand-in behind.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500).unref();
setTimeout(() => process.exit(0), 600_000).unref();
