// The YAML tab in headless Chromium through the real service and the fake
// API server, warm (the editor's chunks loaded once before measuring):
//   - time from opening a config map's YAML tab to highlighted text, for a
//     100-line and a 10,000-line object (target: at most 2x);
//   - time from opening the Diff tab to the drawn diff of a one-line edit,
//     same sizes (target: at most 5x);
//   - input-to-paint of typed keys in the 10,000-line text, at its end and
//     on its first line (Event Timing; target: p95 under 16 ms), beside a
//     bare text box typed the same way,
//     in a browser held to the display's 60 Hz and in one that draws a
//     frame as soon as there is a change;
//   - the sizes of the entry chunk and the editor's chunks.
// Prints the figures beside their targets; never fails on a time.
//   ZX_BROWSER_TEST_DIST_DIR=... ZX_OPERATOR=... node bench/details-browser.mjs
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { UNTHROTTLED_ARGS } from '../e2e/browser.mjs';
import { seed } from '../e2e/kube.mjs';
import { startStack } from '../e2e/stack.mjs';
import { presentedFrames } from './frames.mjs';
import { fmt, median, pct } from './stats.mjs';

const RUNS = Number(process.env.ZX_BENCH_RUNS ?? 5);
const KEYS = 200;

// A config map whose YAML has about `lines` lines: one data entry per line.
function configMap(name, lines) {
  const data = Array.from({ length: Math.max(1, lines - 8) }, (_, i) => `  key-${String(i).padStart(5, '0')}: "value ${i} of the benchmark"`).join('\n');
  return `apiVersion: v1\nkind: ConfigMap\nmetadata: {name: ${name}, namespace: bench}\ndata:\n${data}\n`;
}

const HIGHLIGHTED = () => {
  const spans = document.querySelectorAll('.monaco-editor .view-line span span');
  return new Set(Array.from(spans, (s) => s.className)).size >= 2;
};

async function openYaml(stack, page, name) {
  await page.goto(`${stack.relay.url}/index.html#/dashboard/explore/configmaps/bench/${name}`);
  await page.getByRole('heading', { name }).waitFor();
  // From the tab click to the first frame that shows highlighted text.
  return page.evaluate(
    (highlighted) =>
      new Promise((resolve) => {
        const check = new Function(`return (${highlighted})()`);
        const tab = Array.from(document.querySelectorAll('[role=tab]')).find((t) => t.textContent === 'YAML');
        const start = performance.now();
        tab.click();
        const frame = () => (check() ? resolve(performance.now() - start) : requestAnimationFrame(frame));
        requestAnimationFrame(frame);
      }),
    HIGHLIGHTED.toString(),
  );
}

async function diffTime(page, mark) {
  await page.locator('.monaco-editor .view-lines').first().click();
  await page.keyboard.press('Control+Home');
  await page.keyboard.press('End');
  // A new edit each run: nothing of an earlier diff is reused.
  await page.keyboard.type(` edit-${mark}`);
  await page.getByRole('button', { name: 'Assist', exact: true }).click();
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const tab = Array.from(document.querySelectorAll('[role=tab]')).find((t) => t.textContent === 'Diff');
        const start = performance.now();
        tab.click();
        const frame = () =>
          document.querySelector('[data-diff] .monaco-diff-editor .line-insert, [data-diff] .monaco-diff-editor .char-insert, [data-diff] .monaco-diff-editor .line-delete')
            ? resolve(performance.now() - start)
            : requestAnimationFrame(frame);
        requestAnimationFrame(frame);
      }),
  );
}

// Typed keys, timed by Event Timing: from the key's input to the frame
// presented after its handlers ran. Entries are kept from 16 ms up (the
// shortest threshold there is), so a key without one took less. Also counts
// the frames the renderer presented while typing (from a trace).
async function typing(browser, page, focus, where = 'end') {
  await focus();
  // At the end of the text, or at the end of its first line.
  if (where === 'end') await page.keyboard.press('Control+End');
  else {
    await page.keyboard.press('Control+Home');
    await page.keyboard.press('End');
  }
  await page.evaluate(() => {
    window.__slow = new Map();
    // The keys typed from here on: Control+End's entry may come in later.
    const since = performance.now();
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (e.interactionId && e.name.startsWith('key') && e.startTime >= since) window.__slow.set(e.interactionId, Math.max(e.duration, window.__slow.get(e.interactionId) ?? 0));
    }).observe({ type: 'event', durationThreshold: 16, buffered: false });
  });
  const text = 'abcdefghij klmnopqrst';
  const started = Date.now();
  const { presented } = await presentedFrames(browser, page, async () => {
    for (let i = 0; i < KEYS; i++) await page.keyboard.type(text[i % text.length], { delay: 20 });
    await page.waitForTimeout(500);
  });
  const seconds = (Date.now() - started) / 1000;
  const durations = await page.evaluate(() => [...window.__slow.values()]);
  const all = [...durations, ...Array(Math.max(0, KEYS - durations.length)).fill(0)];
  // Keys (interactions) with an event that took longer than 16 ms to the next
  // paint; p95 stays under 16 ms while fewer than 5 % of them did.
  return { slow: durations.filter((d) => d > 16).length, keys: KEYS, p95: pct(all, 95), frames: presented.length, seconds };
}

const editor = (page) => () => page.locator('.monaco-editor .view-lines').first().click();

// A bare text box holding the same text, with no script of ours.
async function bareTextarea(stack, browser, lines) {
  const { page } = await stack.newPage({ browser });
  await page.route(`${stack.relay.url}/bench-textarea.html`, (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>bare</title>' }));
  await page.goto(`${stack.relay.url}/bench-textarea.html`);
  await page.evaluate((text) => {
    document.body.innerHTML = '<textarea style="width:1200px;height:700px;font:13px monospace"></textarea>';
    document.querySelector('textarea').value = text;
  }, configMap('bare', lines));
  return page;
}

// The editor widget alone on an empty page, from the same built chunk and with
// the YAML tab's options and theme: what typing costs in the widget itself,
// without the detail screen around it.
async function bareWidget(stack, browser, lines) {
  const { page } = await stack.newPage({ browser });
  await page.route(`${stack.relay.url}/bench-widget.html`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>widget</title><link rel="stylesheet" href="/assets/monaco-setup.css"><div id="box" style="width:1200px;height:560px"></div>' }),
  );
  await page.goto(`${stack.relay.url}/bench-widget.html`);
  await page.evaluate(async (text) => {
    const { setupMonaco } = await import('/assets/monaco-setup.js');
    const monaco = await setupMonaco();
    const options = { fontSize: 14, lineNumbers: 'on', tabSize: 2, minimap: { enabled: false }, formatOnPaste: true, formatOnType: true, automaticLayout: true, scrollBeyondLastLine: false };
    monaco.editor.create(document.getElementById('box'), { ...options, value: text, language: 'yaml', theme: 'github-dark' });
  }, configMap('widget', lines));
  await page.waitForFunction(HIGHLIGHTED);
  return page;
}

// Typing in our 100- and 10,000-line YAML tabs, in the editor widget alone and
// in the bare text box.
async function typingSet(stack, browser) {
  const { page } = await stack.newPage({ browser });
  await openYaml(stack, page, 'small');
  await openYaml(stack, page, 'large');
  await openYaml(stack, page, 'small');
  const small = await typing(browser, page, editor(page));
  await openYaml(stack, page, 'large');
  const large = await typing(browser, page, editor(page));
  await openYaml(stack, page, 'large');
  const largeTop = await typing(browser, page, editor(page), 'top');
  await page.close();
  const bare = async (lines) => {
    const page = await bareTextarea(stack, browser, lines);
    const typed = await typing(browser, page, () => page.locator('textarea').click());
    await page.close();
    return typed;
  };
  const widgetPage = await bareWidget(stack, browser, 10_000);
  const widget = await typing(browser, widgetPage, editor(widgetPage));
  await widgetPage.close();
  return { small, large, largeTop, widget, plainSmall: await bare(100), plain: await bare(10_000) };
}

function chunkSizes(dir) {
  const assets = join(dir, 'assets');
  const size = (name) => statSync(join(assets, name)).size;
  const files = readdirSync(assets);
  const pick = (re) => files.filter((f) => re.test(f)).map((f) => [f, size(f)]);
  return [
    ...pick(/^index\.js$/),
    ...pick(/^monaco-setup\.(js|css)$/),
    ...pick(/^editor\.worker.*\.js$/),
    ...pick(/^(github-dark|vitesse-dark|yaml)\.js$/),
    ...pick(/^(DetailScreen|screens|kinds|EditorScreen|DriftPanel).*\.js$/),
  ];
}

const stack = await startStack({ contexts: [{ name: 'dev-cluster' }] });
try {
  await seed(stack, configMap('small', 100) + '---\n' + configMap('large', 10_000));
  const { page } = await stack.newPage();
  // Warm: every chunk loaded once.
  await openYaml(stack, page, 'small');
  await openYaml(stack, page, 'large');
  const times = { small: [], large: [] };
  const diffs = { small: [], large: [] };
  for (let run = 0; run < RUNS; run++) {
    for (const name of ['small', 'large']) {
      times[name].push(await openYaml(stack, page, name));
      diffs[name].push(await diffTime(page, `${name}-${run}`));
    }
  }
  await page.close();
  const typed60 = await typingSet(stack, stack.browser);
  // The same keys in a browser that draws a frame as soon as there is a
  // change, without waiting for the display's 60 Hz clock.
  const typedFast = await typingSet(stack, await stack.openBrowser(UNTHROTTLED_ARGS));
  const [s, l] = [median(times.small), median(times.large)];
  const [ds, dl] = [median(diffs.small), median(diffs.large)];
  console.log(`YAML tab to highlighted text (median of ${RUNS}): 100 lines ${fmt(s)} ms, 10,000 lines ${fmt(l)} ms, ratio ${fmt(l / s, 2)}x (target <= 2x)`);
  console.log(`Diff tab to drawn diff (median of ${RUNS}): 100 lines ${fmt(ds)} ms, 10,000 lines ${fmt(dl)} ms, ratio ${fmt(dl / ds, 2)}x (target <= 5x)`);
  const key = (what, t) =>
    console.log(
      `  ${what.padEnd(46)} ${String(t.slow).padStart(3)} of ${t.keys} keys over 16 ms, p95 ${t.p95 < 16 ? '< 16' : fmt(t.p95)} ms;` +
        ` ${t.frames} frames presented in ${fmt(t.seconds)} s`,
    );
  console.log('Typing, input to the next presented frame (Event Timing; target p95 < 16 ms in 10,000 lines):');
  for (const [mode, t] of [
    ['60 Hz', typed60],
    ['unthrottled', typedFast],
  ]) {
    key(`${mode}, 10,000 lines`, t.large);
    key(`${mode}, 10,000 lines, first line`, t.largeTop);
    key(`${mode}, 100 lines`, t.small);
    key(`${mode}, editor widget alone, 10,000 lines`, t.widget);
    key(`${mode}, bare textarea, 100 lines`, t.plainSmall);
    key(`${mode}, bare textarea, 10,000 lines`, t.plain);
  }
  // Our keys over 16 ms in the 10,000-line text against the bare text box's in
  // the same browser and run. The 100-line box is the peer: the 10,000-line one
  // lays out its whole text on every key and misses nearly every frame.
  console.log('Typing in 10,000 lines, keys over 16 ms of 200 against the bare text box (target <= 2x its count):');
  for (const [mode, t] of [
    ['60 Hz', typed60],
    ['unthrottled', typedFast],
  ]) {
    for (const [where, ours] of [
      ['at the end', t.large],
      ['first line', t.largeTop],
      ['widget alone', t.widget],
    ]) {
      const bare = t.plainSmall.slow;
      const ratio = bare > 0 ? `${fmt(ours.slow / bare, 2)}x` : 'n/a';
      console.log(`  ${`${mode}, ${where}`.padEnd(24)} ${String(ours.slow).padStart(3)} against ${String(bare).padStart(3)}, ratio ${ratio} (target <= 2x: ${ours.slow <= 2 * bare ? 'met' : 'missed'})`);
    }
  }
  for (const [name, bytes] of chunkSizes(process.env.ZX_BROWSER_TEST_DIST_DIR)) console.log(`chunk ${name}: ${fmt(bytes / 1024, 1)} KiB`);
} finally {
  await stack.stop();
}
