#!/usr/bin/env node
// node src/main.js [--dir DIR] [--cert FILE --key FILE] [--helm PATH]
// Prints one line once it listens: {"event":"listening","port":N,"url":...,"repoUrl":...}
// and ends when its standard input closes.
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
process.stdin.on('end', async () => { await fake.stop(); process.exit(0); });
process.stdin.resume();
setTimeout(() => process.exit(0), 600_000).unref();
