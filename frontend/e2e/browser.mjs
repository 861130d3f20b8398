// Debian's Chromium driven by playwright-core; no browser is downloaded.
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

function findChromium() {
  if (process.env.ZX_CHROMIUM) return process.env.ZX_CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

// Frames as fast as the page produces them, without the display's 60 Hz
// clock: for benchmarks that time our own work up to a painted frame.
export const UNTHROTTLED_ARGS = ['--disable-frame-rate-limit', '--disable-gpu-vsync'];

export function launchBrowser({ args = [] } = {}) {
  const sandbox = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
  return chromium.launch({ executablePath: findChromium(), headless: true, args: [...sandbox, ...args] });
}
