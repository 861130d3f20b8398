// The assistant chat in headless Chromium against the orchestrator double:
//  1. a long stream (10,000 text events of 5 characters at full speed) against
//     a same-run baseline that appends the stream to a <pre> with a minimal
//     reader: the time to the final paint, the 95th percentile frame and the
//     longest task;
//  2. a 1,000-event answer in an empty chat and after 1,000 sends (2,000
//     messages);
//  3. loading a session of 100 messages with tables and code.
// Needs the browser-test build: node bench/chat-browser.mjs <dist-browser-test dir>
import { createServer } from 'node:http';
import { startFakeOrchestrator } from '../../tests/fake-orchestrator/fake-orchestrator.mjs';
import { launchBrowser } from '../e2e/browser.mjs';
import { startRelayServer } from '../e2e/relay-server.mjs';
import { median } from './stats.mjs';

const dist = process.argv[2] ?? process.env.ZX_BROWSER_TEST_DIST_DIR;
if (!dist) throw new Error('usage: node bench/chat-browser.mjs <dist-browser-test dir>');
const RUNS = Number(process.env.ZX_BENCH_RUNS ?? 3);
const SENDS = Number(process.env.ZX_BENCH_SENDS ?? 1000);
const data = (value) => `data: ${JSON.stringify(value)}\n\n`;

// A service with no clusters that leaves every other request unanswered.
const held = [];
const service = createServer((req, res) => {
  if (req.url === '/api/v1/contexts') return res.writeHead(200, { 'Content-Type': 'application/json' }).end('[]');
  if (req.url === '/api/v1/workspaces') return res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"workspaces":[]}');
  held.push(res);
});
await new Promise((r) => service.listen(0, '127.0.0.1', r));
const orchestrator = await startFakeOrchestrator();
const relay = await startRelayServer({
  root: dist,
  targets: { 'http://127.0.0.1:4688': `http://127.0.0.1:${service.address().port}`, 'http://127.0.0.1:4689': orchestrator.url },
});
const browser = await launchBrowser();

function longStream(count) {
  return [data({ type: 'session', session_id: 's-bench', trace_id: 't' }), { generate: { count, size: 5 } }, data({ type: 'done' }), 'data: [DONE]\n\n'];
}

async function openChat() {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(() => {
    localStorage.setItem('theme_set', 'true');
    localStorage.setItem('0.0.12.featured_update_shown', 'true');
    window.__ZX_STANDIN__ = { commands: { 'plugin:os|platform': 'linux', 'plugin:app|version': '0.0.12', get_network_status: { online: true }, start_network_monitoring: null } };
  });
  await page.goto(`${relay.url}/index.html#/settings/general`);
  const drawer = page.locator('aside[aria-label="Assistant"]');
  for (let i = 0; i < 40 && (await drawer.getAttribute('data-state', { timeout: 1000 }).catch(() => null)) !== 'open'; i++) {
    await page.keyboard.press('Control+l');
    await page.waitForTimeout(250);
  }
  return { page, input: drawer.getByRole('textbox', { name: 'Message' }) };
}

// Frame gaps and long tasks from now on.
function watchFrames(page) {
  return page.evaluate(() => {
    window.__frames = [];
    window.__longest = 0;
    let last = performance.now();
    const tick = (t) => {
      window.__frames.push(t - last);
      last = t;
      if (!window.__stopFrames) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    }).observe({ type: 'longtask', buffered: false });
  });
}

async function frameFigures(page) {
  return page.evaluate(() => {
    window.__stopFrames = true;
    const f = [...window.__frames].sort((a, b) => a - b);
    return { frames: f, longest: window.__longest, longtasks: PerformanceObserver.supportedEntryTypes.includes('longtask') };
  });
}

// Sends a message and waits until the answer's text has `chars` characters, then one frame.
async function timedAnswer(page, input, chars) {
  await input.fill('stream please');
  const started = await page.evaluate(() => performance.now());
  await input.press('Enter');
  await page.waitForFunction(
    (n) => {
      const answers = document.querySelectorAll('[data-testid="assistant-message"]');
      const last = answers[answers.length - 1];
      return last && last.textContent.replace(/[^a-j]/g, '').length >= n && !document.querySelector('[data-testid="streamed-answer"]');
    },
    chars,
    { timeout: 300_000, polling: 'raf' },
  );
  const ended = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now()))));
  return ended - started;
}

// The baseline: the same stream read by a minimal reader into a <pre>.
async function baseline(page, chars) {
  return page.evaluate(async (n) => {
    const pre = document.createElement('pre');
    document.body.appendChild(pre);
    const started = performance.now();
    const url = `/__relay?url=${encodeURIComponent('http://127.0.0.1:4689/orchestrator/api/chat')}`;
    const response = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' }, body: '{"message":"x"}' });
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let rest = '';
    let length = 0;
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      const lines = (rest + decoder.decode(value, { stream: true })).split('\n');
      rest = lines.pop();
      for (const line of lines) {
        if (!line.startsWith('data: ') || line === 'data: [DONE]') continue;
        const e = JSON.parse(line.slice(6));
        if (e.type === 'text') {
          pre.append(e.content);
          length += e.content.length;
        }
      }
    }
    if (length < n) throw new Error(`baseline read ${length} characters`);
    const ended = await new Promise((r) => requestAnimationFrame(() => r(performance.now())));
    pre.remove();
    return ended - started;
  }, chars);
}


// 1. The long stream.
{
  const chat = [];
  const base = [];
  const frameGaps = [];
  const longest = [];
  for (let run = 0; run < RUNS; run++) {
    const { page, input } = await openChat();
    orchestrator.scriptStream('/api/chat', longStream(10_000));
    base.push(await baseline(page, 50_000));
    orchestrator.scriptStream('/api/chat', longStream(10_000));
    await watchFrames(page);
    chat.push(await timedAnswer(page, input, 50_000));
    const figures = await frameFigures(page);
    // The frames of all runs together: one run of a stream at full speed lasts only a few frames.
    frameGaps.push(...figures.frames);
    if (!figures.longtasks) console.log('this browser reports no long tasks');
    longest.push(figures.longest);
    await page.close();
  }
  const ratio = median(chat) / median(base);
  console.log(`long stream, 10,000 events: chat ${median(chat).toFixed(0)} ms, baseline <pre> ${median(base).toFixed(0)} ms, ratio ${ratio.toFixed(2)} (target ≤ 2)`);
  const frames = [...frameGaps].sort((a, b) => a - b);
  const p95 = frames[Math.floor(frames.length * 0.95)] ?? 0;
  console.log(`long stream frames (${frames.length} over ${RUNS} runs): p95 ${p95.toFixed(1)} ms, longest ${frames.at(-1).toFixed(1)} ms (target p95 < 33), longest task ${Math.max(...longest).toFixed(0)} ms (target ≤ 100)`);
}

// 2. A 1,000-event answer in an empty chat and in a chat of 2,000 messages.
if (!process.env.ZX_BENCH_STREAM_ONLY) {
  const { page, input } = await openChat();
  orchestrator.scriptStream('/api/chat', longStream(1000));
  const empty = await timedAnswer(page, input, 5000);
  for (let i = 0; i < SENDS; i++) {
    await input.fill(`message ${i}`, { timeout: 5000 }).catch(async (e) => {
      await page.screenshot({ path: '/tmp/chat-bench-fail.png' });
      throw e;
    });
    await input.press('Enter');
    await page.waitForFunction(
      (text) => !document.querySelector('[data-testid="streamed-answer"]') && [...document.querySelectorAll('[data-testid="assistant-message"]')].some((m) => m.textContent.includes(text)),
      `You said: message ${i}`,
      { timeout: 60_000 },
    );
  }
  orchestrator.scriptStream('/api/chat', longStream(1000));
  const full = await timedAnswer(page, input, 5000);
  console.log(`1,000-event answer: empty chat ${empty.toFixed(0)} ms, after 2,000 messages ${full.toFixed(0)} ms, ratio ${(full / empty).toFixed(2)} (target ≤ 1.3)`);
  await page.close();
}

// 3. Loading a session of 100 messages with tables and code.
if (!process.env.ZX_BENCH_STREAM_ONLY) {
  const table = '| name | status |\n|---|---|\n' + Array.from({ length: 8 }, (_, i) => `| pod-${i} | Running |`).join('\n');
  const messages = Array.from({ length: 100 }, (_, i) =>
    i % 2 === 0
      ? { role: 'user', content: `question ${i}` }
      : { role: 'assistant', content: `Answer ${i}\n\n${table}\n\n\`\`\`yaml\nkind: Pod\nmetadata:\n  name: pod-${i}\n\`\`\`\n`, parts: [] },
  );
  const times = [];
  for (let run = 0; run < RUNS; run++) {
    await fetch(`${orchestrator.url}/__fake/state`, {
      method: 'PATCH',
      body: JSON.stringify({ sessions: [{ id: `s-load-${run}`, title: 'Big session', status: 'idle', time: { updated: Math.floor(Date.now() / 1000) }, messages, todos: [] }] }),
    });
    const { page } = await openChat();
    await page.getByRole('button', { name: 'Chat history' }).click();
    const entry = page.getByTestId('history-entry').first();
    await entry.waitFor();
    const started = await page.evaluate(() => performance.now());
    await entry.getByRole('button').first().click();
    // The end of the conversation is on screen.
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="assistant-message"]')].some((m) => m.textContent.includes('Answer 99')), null, { timeout: 60_000, polling: 'raf' });
    const ended = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now()))));
    times.push(ended - started);
    await page.close();
  }
  console.log(`session of 100 messages with tables and code, click to paint: median ${median(times).toFixed(0)} ms (target ≤ 300)`);
}

for (const res of held) res.destroy();
await browser.close();
await relay.close();
await orchestrator.close();
service.closeAllConnections?.();
service.close();
