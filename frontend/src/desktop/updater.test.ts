import { describe, expect, it } from 'vitest';
import { applyDownloadEvent, NO_PROGRESS, type DownloadEvent } from './updater';

const started = (contentLength: number | null | undefined): DownloadEvent => ({ event: 'Started', data: { contentLength } });
const chunk = (chunkLength: number): DownloadEvent => ({ event: 'Progress', data: { chunkLength } });

function percents(events: DownloadEvent[]): number[] {
  const out: number[] = [];
  let state = NO_PROGRESS;
  for (const e of events) {
    state = applyDownloadEvent(state, e);
    out.push(state.percent);
  }
  return out;
}

describe('update download progress', () => {
  it.each([
    ['adds the chunks and rounds the share', [started(1000), chunk(333), chunk(2), chunk(500), { event: 'Finished' }], [0, 33, 34, 84, 100]],
    ['never shows more than 100', [started(100), chunk(60), chunk(60)], [0, 60, 100]],
    ['shows no share without a total, and 100 at the end', [started(null), chunk(10), chunk(10), { event: 'Finished' }], [0, 0, 0, 100]],
    ['an announced length of 0 is complete from the first piece', [started(0), chunk(10), { event: 'Finished' }], [0, 100, 100]],
    ['a second start begins again', [started(10), chunk(5), started(200), chunk(50)], [0, 50, 0, 25]],
  ] as [string, DownloadEvent[], number[]][])('%s', (_name, events, expected) => {
    expect(percents(events)).toEqual(expected);
  });
});
