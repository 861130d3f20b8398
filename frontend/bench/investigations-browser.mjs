// The investigations pages in headless Chromium through the real service and
// the orchestrator double:
//  1. a live report fed 5,000 events in 10 s: the frame gaps (rAF deltas) and
//     the long tasks while the stream plays;
//  2. the tasks page holding 5,000 tasks: the time from a search keystroke to
//     the next paint.
// The reducer over all 5,000 events alone is timed by the Vitest bench
// bench/investigations.bench.ts. Prints the figures; never fails on a time.
//   ZX_BROWSER_TEST_DIST_DIR=... ZX_OPERATOR=... node bench/investigations-browser.mjs
import { startStack } from '../e2e/stack.mjs';
import { fmt, median, pct } from './stats.mjs';

const RUNS = Number(process.env.ZX_BENCH_RUNS ?? 3);
const EVENTS = 5000;
const STREAM_MS = 10_000;
const TASKS = 5000;
const data = (value) => `data: ${JSON.stringify(value)}\n\n`;

// What a long investigation says, in turn: tool calls and to-dos, analysis
// steps, finished checks, confidence, a summary and title tokens, each new.
const MIX = [
  { type: 'tool_call', tool_name: 'kubectl', title: 'Listing pods {i}', arguments: { content: 'kubectl get pods -n ns-{i}' }, timestamp: '2026-01-01T00:00:00.{i}Z' },
  { type: 'analysis_step', title: 'Reading events {i}', tool_name: 'kubectl', detail: 'Read 3 events', status: 'completed', timestamp: '2026-01-01T00:00:01.{i}Z' },
  { type: 'agent_phase_complete', sub_task: { _agent_type: 'logging', subject: 'Pod logs read {i}', status: 1, reason: 'The container exits with code 137.' } },
  { type: 'tool_call', tool_name: 'create_todo', arguments: { content: 'Check the limits of web-{i}', priority: 'high' }, timestamp: '2026-01-01T00:00:02.{i}Z' },
  { type: 'pattern_confidence', confidence: 85, matched_pattern: 'OOMKilled' },
  { type: 'investigation_summary', summary: 'The **web** container runs out of memory ({i}).' },
  { type: 'title_token', token: 't' },
];

const stack = await startStack({ contexts: [{ name: 'fake' }] });
const orchestrator = (path, body, method = 'POST') => fetch(`${stack.orchestrator.url}${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });

async function openPage(route, init) {
  const { page } = await stack.newPage({ storage: { 'current-kube-context': 'fake' } });
  if (init) await page.addInitScript(init);
  await page.goto(`${stack.relay.url}/index.html#${route}`);
  return page;
}

// The frame gaps and long tasks while the report says "Progressing".
function watchStream() {
  window.__frames = [];
  window.__longTasks = [];
  window.__window = { start: 0, end: 0 };
  let last = 0;
  const tick = (t) => {
    const status = document.querySelector('[data-testid="report-status"]')?.textContent;
    if (status === 'Progressing') {
      if (!window.__window.start) window.__window.start = t;
      else window.__frames.push(t - last);
    } else if (window.__window.start && !window.__window.end) window.__window.end = t;
    last = t;
    if (!window.__window.end) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push({ at: e.startTime, ms: e.duration });
  }).observe({ type: 'longtask', buffered: true });
}

const report = { p95: [], longest: [], longTask: [], seconds: [], frames: [] };
const keys = { median: [], p95: [], max: [] };
try {
  for (let run = 0; run < RUNS; run++) {
    const id = `task-bench-${run}`;
    await orchestrator('/__fake/reset');
    await orchestrator(
      '/__fake/state',
      {
        tasks: [{ task_id: id, title: 'Memory pressure on web', status: 'processed', severity: 'high', tags: [], duration: 0, created_at: new Date().toISOString(), resolved: 'no', events: [], sub_tasks: [] }],
        investigations: { [id]: { task_id: id, model: 'openai/gpt-4o-mini', prompt: 'why is web restarting', context: { kubecontext: 'fake', namespace: '' }, created_at: new Date().toISOString() } },
      },
      'PATCH',
    );
    await orchestrator('/__fake/stream', {
      path: `/api/investigate/${id}/event`,
      chunks: [
        data({ type: 'investigation_started', task_id: id, title: 'Memory pressure on web' }),
        { generate: { count: EVENTS - 3, events: MIX, durationMs: STREAM_MS } },
        data({ type: 'investigation_complete' }),
        data({ type: 'done' }),
      ],
    });
    const page = await openPage(`/dashboard/tasks/report/${id}`, watchStream);
    await page.waitForFunction(() => window.__window.end > 0, null, { timeout: 120_000, polling: 500 });
    const status = await page.getByTestId('report-status').textContent();
    if (status !== 'Completed') throw new Error(`the report ended as "${status}"`);
    // Every step and check made it to the page: one step per event but the title tokens, the repeated summaries and the end.
    const earlier = Number(/^(\d+) previous tasks$/.exec((await page.getByText(/ previous tasks$/).textContent()) ?? '')?.[1] ?? 0);
    const checks = await page.getByTestId('check').count();
    const expected = 1 + [0, 1, 2, 3, 4].reduce((n, k) => n + Math.ceil((EVENTS - 3 - k) / MIX.length), 0) + 2;
    if (earlier + 6 !== expected || checks !== Math.ceil((EVENTS - 5) / MIX.length)) throw new Error(`the report shows ${earlier + 6} steps and ${checks} checks, not ${expected} and ${Math.ceil((EVENTS - 5) / MIX.length)}`);
    const f = await page.evaluate(() => ({
      frames: window.__frames,
      window: window.__window,
      longTasks: window.__longTasks.filter((t) => t.at >= window.__window.start && t.at <= window.__window.end).map((t) => t.ms),
      supported: PerformanceObserver.supportedEntryTypes.includes('longtask'),
    }));
    if (!f.supported) console.log('this browser reports no long tasks');
    const p95 = pct(f.frames, 95);
    report.p95.push(p95);
    report.longest.push(Math.max(...f.frames));
    report.longTask.push(f.longTasks.length ? Math.max(...f.longTasks) : 0);
    report.seconds.push((f.window.end - f.window.start) / 1000);
    report.frames.push(f.frames.length);
    console.log(
      `run ${run + 1}: live report, ${EVENTS} events over ${fmt((f.window.end - f.window.start) / 1000, 1)} s: ${f.frames.length} frames, p95 ${fmt(p95)} ms, longest ${fmt(Math.max(...f.frames))} ms; ${f.longTasks.length} long tasks, longest ${fmt(report.longTask.at(-1), 0)} ms`,
    );
    await page.close();

    // The tasks page with 5,000 tasks.
    const now = Date.now();
    const tasks = Array.from({ length: TASKS }, (_, i) => ({
      task_id: `task-${i}`,
      title: `Investigation of deployment web-${i}`,
      status: ['completed', 'processed', 'cancelled'][i % 3],
      severity: ['critical', 'high', 'medium', 'low'][i % 4],
      tags: ['pods', `ns-${i % 40}`],
      duration: i % 600,
      created_at: new Date(now - i * 60_000).toISOString(),
      resolved: i % 5 === 0 ? 'yes' : 'no',
    }));
    await orchestrator('/__fake/state', { tasks, ignoreTaskLimit: true }, 'PATCH');
    const list = await openPage('/dashboard/investigations');
    await list.getByText(`Showing 1 to 9 of ${TASKS} tasks`).waitFor({ timeout: 60_000 });
    // Each keystroke: from the key's own time stamp to the first moment after the next paint.
    await list.evaluate(() => {
      window.__keys = [];
      document.addEventListener(
        'keydown',
        (e) => {
          if (e.target?.getAttribute?.('aria-label') !== 'Search tasks') return;
          const t0 = e.timeStamp;
          requestAnimationFrame(() => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => window.__keys.push(performance.now() - t0);
            channel.port2.postMessage(0);
          });
        },
        true,
      );
    });
    const search = list.getByLabel('Search tasks');
    await search.click();
    const typed = 'web-4 ns-1'.split('');
    for (const [n, ch] of typed.entries()) {
      await list.keyboard.press(ch === ' ' ? 'Space' : ch);
      await list.waitForFunction((count) => window.__keys.length >= count, n + 1, { timeout: 10_000 });
    }
    for (let n = 0; n < typed.length; n++) {
      await list.keyboard.press('Backspace');
      await list.waitForFunction((count) => window.__keys.length >= count, typed.length + n + 1, { timeout: 10_000 });
    }
    await list.getByText(`Showing 1 to 9 of ${TASKS} tasks`).waitFor({ timeout: 10_000 });
    const times = await list.evaluate(() => window.__keys);
    keys.median.push(median(times));
    keys.p95.push(pct(times, 95));
    keys.max.push(Math.max(...times));
    console.log(`run ${run + 1}: ${TASKS} tasks, ${times.length} keystrokes to the next paint: median ${fmt(median(times))} ms, p95 ${fmt(pct(times, 95))} ms, longest ${fmt(Math.max(...times))} ms`);
    await list.close();
  }
  console.log(
    `live report, ${EVENTS} events in ${STREAM_MS / 1000} s (median of ${RUNS} runs): frame p95 ${fmt(median(report.p95))} ms (target under 33), longest frame ${fmt(median(report.longest))} ms, longest task ${fmt(median(report.longTask), 0)} ms, stream ${fmt(median(report.seconds))} s, ${median(report.frames)} frames`,
  );
  console.log(
    `${TASKS} tasks, a search keystroke to the next paint (median of ${RUNS} runs): median ${fmt(median(keys.median))} ms, p95 ${fmt(median(keys.p95))} ms, longest ${fmt(median(keys.max))} ms (target within 50)`,
  );
} finally {
  await stack.stop();
}
