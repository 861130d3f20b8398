import { describe, expect, it } from 'vitest';
import { LineSplitter, Seam, entriesOf, followLog, retryDelay, stampKey, type LogEntry } from './live-log';
import { followParams } from './logs';

const at = (second: number, fraction = '') => `2026-01-02T03:04:${String(second).padStart(2, '0')}${fraction}Z`;
const entry = (stamp: string, text: string): LogEntry => ({ stamp, text });

describe('the seam between the lines shown and a follow stream', () => {
  const shown = [entry(at(4, '.9'), 'a'), entry(at(5, '.1'), 'b'), entry(at(5, '.1'), 'b'), entry(at(5, '.1'), 'c')];
  it.each([
    ['lines before the last stamp are dropped', [entry(at(4, '.9'), 'a'), entry(at(5, '.05'), 'unseen before')], []],
    [
      'each line shown at the last stamp is dropped once, a third "b" is new',
      [entry(at(5, '.1'), 'b'), entry(at(5, '.1'), 'b'), entry(at(5, '.1'), 'c'), entry(at(5, '.1'), 'b')],
      ['b'],
    ],
    ['a new text at the last stamp is kept', [entry(at(5, '.1'), 'd'), entry(at(5, '.1'), 'b')], ['d']],
    ['past the last stamp every line is new, repeated texts too', [entry(at(5, '.2'), 'b'), entry(at(5, '.2'), 'b'), entry(at(5, '.1'), 'x')], ['b', 'b', 'x']],
    // The kubelet drops trailing zeros of the fraction: ".1" is ".100000000".
    ['stamps order in time whatever their fraction digits', [entry(at(5, '.100000000'), 'c'), entry(at(5, '.09999'), 'older'), entry(at(5, '.100000001'), 'newer')], ['newer']],
    ['a line without a stamp passes', [{ stamp: null, text: 'plain' }], ['plain']],
  ])('%s', (_name, stream, kept) => {
    const seam = new Seam(shown);
    expect(seam.since()).toBe(at(5, '.1'));
    seam.restart();
    expect(stream.filter((e) => seam.accept(e)).map((e) => e.text)).toEqual(kept);
  });

  it('moves with the lines it lets through, and starts from nothing without a stamp', () => {
    const seam = new Seam(shown);
    seam.restart();
    seam.accept(entry(at(6), 'e'));
    seam.accept(entry(at(6), 'f'));
    expect(seam.since()).toBe(at(6));
    seam.restart();
    const again = [entry(at(5, '.1'), 'b'), entry(at(6), 'e'), entry(at(6), 'f'), entry(at(6), 'g')];
    expect(again.filter((e) => seam.accept(e)).map((e) => e.text)).toEqual(['g']);
    expect(new Seam([]).since()).toBeNull();
    expect(new Seam([{ stamp: null, text: 'x' }]).since()).toBeNull();
  });

  it('orders stamps with offsets and refuses what is no stamp', () => {
    expect(stampKey('2026-01-02T05:04:05+02:00')).toBe(stampKey(at(5)));
    expect(stampKey(at(5, '.5'))! < stampKey(at(5, '.123456789'))!).toBe(false);
    expect(stampKey('yesterday')).toBeNull();
  });
});

describe('reading and cutting streamed lines', () => {
  it('splits the stamp off only for a read that asked for it', () => {
    const body = `${at(1, '.5')} one\n${at(2)}  two spaced\r\nno stamp\n`;
    expect(entriesOf(body, true)).toEqual([entry(at(1, '.5'), 'one'), entry(at(2), ' two spaced'), { stamp: null, text: 'no stamp' }]);
    expect(entriesOf(`${at(1)} one`, false)).toEqual([{ stamp: null, text: `${at(1)} one` }]);
    expect(entriesOf('', true)).toEqual([]);
  });

  it('keeps a cut line until its end comes, and drops it when the stream ends', () => {
    const s = new LineSplitter();
    expect(s.push('a\nb')).toEqual(['a']);
    expect(s.push('c\r\nd\n')).toEqual(['bc', 'd']);
    expect(s.push('half')).toEqual([]);
    s.reset();
    expect(s.push('whole\n')).toEqual(['whole']);
  });

  it('follows from the last stamp, or from the range start when nothing was shown', () => {
    expect(followParams('app', at(5, '.1'), '10m')).toEqual([['container', 'app'], ['sinceTime', at(5, '.1')], ['timestamps', 'true']]);
    expect(followParams('app', null, '10m')).toEqual([['container', 'app'], ['sinceSeconds', '600'], ['timestamps', 'true']]);
    expect(followParams('app', null, 'all')).toEqual([['container', 'app'], ['timestamps', 'true']]);
  });
});

// A log whose writer numbers its lines, three to a millisecond, and a follow
// stream that answers from a stamp's whole second as the API server does:
// in pieces cut anywhere, ending as each round says.
type End = 'limit' | 'dropped' | 'refused';

function world(rounds: End[]) {
  const log: LogEntry[] = [];
  let ms = Date.parse(at(5, '.998'));
  let seq = 0;
  const write = (n: number) => {
    for (let i = 0; i < n; i++) {
      log.push(entry(new Date(ms).toISOString(), `seq ${seq++}`));
      if (seq % 3 === 0) ms++;
    }
  };
  const wire = (from: number) =>
    log
      .slice(from)
      .map((e) => `${e.stamp} ${e.text}\n`)
      .join('');
  const opened: (string | null)[] = [];
  const states: string[] = [];
  const delays: number[] = [];
  let clock = 0;
  const controller = new AbortController();
  let round = 0;
  const stream = async (since: string | null, onOpen: () => void, onText: (t: string) => void) => {
    opened.push(since);
    const end = rounds[round++];
    if (end === undefined) {
      controller.abort();
      return;
    }
    write(40); // written while no stream was open
    if (end === 'refused') throw new Error('Failed to fetch logs: Not Found');
    onOpen();
    const second = since === null ? 0 : Math.floor(Date.parse(since) / 1000) * 1000;
    const from = log.findIndex((e) => Date.parse(e.stamp!) >= second);
    let text = wire(from < 0 ? log.length : from);
    write(25); // written while the stream was open
    text += wire(log.length - 25);
    // Cut into pieces of 7 characters, across lines and stamps.
    const cut = end === 'dropped' ? text.length - 11 : text.length;
    for (let i = 0; i < cut; i += 7) onText(text.slice(i, Math.min(i + 7, cut)));
    clock += 1000;
    if (end === 'dropped') throw new Error('connection reset');
  };
  return { log, write, opened, states, delays, controller, stream, now: () => clock, wait: async (ms: number) => void delays.push(ms) };
}

describe('following a log across stream ends', () => {
  it('holds every numbered line once, in order, and the badge tells each state', async () => {
    const w = world(['limit', 'dropped', 'refused', 'refused', 'limit', 'dropped', 'limit']);
    w.write(100);
    const shown = w.log.slice(-30);
    const got: LogEntry[] = [...shown];
    await followLog(shown, { stream: w.stream, onLines: (l) => got.push(...l), onState: (s, f) => w.states.push(f ? `${s}: ${f}` : s), wait: w.wait, now: w.now }, w.controller.signal);
    const seqs = got.map((e) => Number(e.text.slice(4)));
    expect(seqs).toEqual(Array.from({ length: seqs.length }, (_, i) => 70 + i));
    expect(seqs.at(-1)).toBe(w.log.length - 1);
    expect(w.opened[0]).toBe(shown.at(-1)!.stamp);
    expect(w.states).toEqual([
      'live',
      'reconnecting',
      'live',
      'reconnecting: connection reset',
      'reconnecting: Failed to fetch logs: Not Found',
      'reconnecting: Failed to fetch logs: Not Found',
      'live',
      'reconnecting',
      'live',
      'reconnecting: connection reset',
      'live',
      'reconnecting',
    ]);
    // At once after a stream that brought lines, then less and less often.
    expect(w.delays).toEqual([0, 0, 500, 1000, 0, 0, 0]);
  });

  it('never gives up, and waits at most 5 s between tries', async () => {
    const w = world([...Array<End>(30).fill('refused'), 'limit']);
    w.write(3);
    const got: LogEntry[] = [];
    await followLog(w.log.slice(), { stream: w.stream, onLines: (l) => got.push(...l), onState: () => {}, wait: w.wait, now: w.now }, w.controller.signal);
    expect(w.delays.slice(0, 7)).toEqual([0, 500, 1000, 2000, 4000, 5000, 5000]);
    expect(Math.max(...w.delays)).toBe(5000);
    expect(got.map((e) => e.text)).toEqual(w.log.slice(3).map((e) => e.text));
    expect(retryDelay(1)).toBe(0);
  });

  it('hands nothing on once the signal aborted, not even a piece already on its way', async () => {
    const controller = new AbortController();
    const got: LogEntry[] = [];
    const states: string[] = [];
    const stream = async (_since: string | null, onOpen: () => void, onText: (t: string) => void) => {
      controller.abort();
      onOpen();
      onText(`${at(1)} late\n`);
    };
    await followLog([], { stream, onLines: (l) => got.push(...l), onState: (s) => states.push(s), wait: async () => {}, now: () => 0 }, controller.signal);
    expect(got).toEqual([]);
    expect(states).toEqual([]);
  });
});
