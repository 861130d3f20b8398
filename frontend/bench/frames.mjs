// The frames a page's renderer presented while `run` ran, read from a
// Chromium trace and set on the page's own clock (performance.now()), so a
// benchmark can check that its end marks are followed by a painted frame.
export async function presentedFrames(browser, page, run) {
  await browser.startTracing(page, { categories: ['disabled-by-default-devtools.timeline.frame', 'blink.user_timing'] });
  let result;
  let clock;
  try {
    clock = await page.evaluate(() => {
      performance.mark('zx-clock');
      return performance.now();
    });
    result = await run();
  } catch (error) {
    await browser.stopTracing().catch(() => {});
    throw error;
  }
  const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
  const mark = events.find((e) => e.name === 'zx-clock');
  // Trace times are in microseconds on the machine's monotonic clock.
  const offset = mark.ts / 1000 - clock;
  const open = new Map();
  const presented = [];
  const reporters = events.filter((e) => e.pid === mark.pid && e.name === 'PipelineReporter').sort((a, b) => a.ts - b.ts);
  for (const e of reporters) {
    const id = e.id2?.local ?? e.id;
    if (e.ph === 'b') open.set(id, e.args?.frame_reporter?.state ?? '');
    else if (e.ph === 'e' && open.has(id)) {
      if (/PRESENTED/.test(open.get(id))) presented.push(e.ts / 1000 - offset);
      open.delete(id);
    }
  }
  presented.sort((a, b) => a - b);
  return { result, presented };
}

// For each page time, the wait to the first frame presented after it.
export function toNextPresented(times, presented) {
  return times.map((t) => {
    let lo = 0;
    let hi = presented.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (presented[mid] <= t) lo = mid + 1;
      else hi = mid;
    }
    return lo < presented.length ? presented[lo] - t : NaN;
  });
}
