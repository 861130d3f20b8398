// Following a container's log: the lines of a read kept with the server's
// time stamp, the seam between what is shown and a follow stream that starts
// from the last stamp, and the loop that takes an ended stream up again.

// One line of the log as read. `stamp` is the server's time of the line when
// the read asked for "timestamps", else null; `text` is the line without it.
export interface LogEntry {
  stamp: string | null;
  text: string;
}

const STAMP = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})) (.*)$/s;

// A line of a read with "timestamps": the server's stamp and the rest.
export function splitStamp(raw: string): LogEntry {
  const m = STAMP.exec(raw);
  return m ? { stamp: m[1]!, text: m[2]! } : { stamp: null, text: raw };
}

// The lines of a reply (the last one may lack its line break).
export function entriesOf(body: string, stamped: boolean): LogEntry[] {
  if (body === '') return [];
  const lines = body.replace(/\n$/, '').split('\n');
  return lines.map((l) => {
    const line = l.endsWith('\r') ? l.slice(0, -1) : l;
    return stamped ? splitStamp(line) : { stamp: null, text: line };
  });
}

// The line as a read with or without "timestamps" gives it.
export function entryText(e: LogEntry, withStamp: boolean): string {
  return withStamp && e.stamp !== null ? `${e.stamp} ${e.text}` : e.text;
}

// The log as text, each line as such a read gives it.
export function logText(entries: LogEntry[], withStamp: boolean): string {
  return entries.map((e) => `${entryText(e, withStamp)}\n`).join('');
}

// A key that orders stamps in time to the nanosecond: the kubelet writes
// RFC 3339 with up to nine fraction digits and drops trailing zeros, so the
// texts themselves do not sort.
export function stampKey(stamp: string): string | null {
  const m = /^(.{19})(?:\.(\d+))?(Z|[+-]\d{2}:\d{2})$/.exec(stamp);
  if (!m) return null;
  const seconds = Date.parse(`${m[1]}${m[3]}`);
  if (Number.isNaN(seconds)) return null;
  return `${String(seconds / 1000).padStart(12, '0')}.${(m[2] ?? '').padEnd(9, '0').slice(0, 9)}`;
}

// Where the view's lines end, and the filter that joins a follow stream to
// them. A stream from the last stamp repeats what the server holds from that
// stamp's whole second on: lines before the last stamp are dropped, and at
// the last stamp each line already shown is dropped once by its text. Past
// the last stamp every line is new.
export class Seam {
  private key: string | null = null;
  private stamp: string | null = null;
  // The texts shown at the last stamp, and those a new stream may still repeat.
  private atLast: string[] = [];
  private repeatable: string[] = [];
  private joined = true;

  constructor(shown: LogEntry[]) {
    for (const e of shown) this.note(e);
  }

  // The stamp a new stream starts from; null when no line had one.
  since(): string | null {
    return this.stamp;
  }

  // A new stream starts: its first lines may repeat the last ones shown.
  restart(): void {
    this.joined = false;
    this.repeatable = [...this.atLast];
  }

  // Whether the line is new; a new line moves the seam.
  accept(e: LogEntry): boolean {
    const key = e.stamp === null ? null : stampKey(e.stamp);
    if (key === null || this.key === null) {
      this.note(e);
      return true;
    }
    if (!this.joined) {
      if (key < this.key) return false;
      if (key === this.key) {
        const i = this.repeatable.indexOf(e.text);
        if (i >= 0) {
          this.repeatable.splice(i, 1);
          return false;
        }
      } else {
        this.joined = true;
      }
    }
    this.note(e);
    return true;
  }

  private note(e: LogEntry) {
    const key = e.stamp === null ? null : stampKey(e.stamp);
    if (key === null) return;
    if (key !== this.key) {
      this.key = key;
      this.stamp = e.stamp;
      this.atLast = [];
    }
    this.atLast.push(e.text);
  }
}

// Cuts streamed text into whole lines; the piece after the last line break
// waits for the rest of its line.
export class LineSplitter {
  private partial = '';

  push(text: string): string[] {
    const all = this.partial + text;
    const cut = all.lastIndexOf('\n');
    if (cut < 0) {
      this.partial = all;
      return [];
    }
    this.partial = all.slice(cut + 1);
    return all.slice(0, cut).split('\n').map((l) => (l.endsWith('\r') ? l.slice(0, -1) : l));
  }

  // A stream that ended mid-line: the piece is dropped, and the next stream,
  // which starts at or before its stamp, sends the line whole.
  reset() {
    this.partial = '';
  }
}

// The pause before the next try after `failures` ends in a row without a
// line: at once after the first, then doubling up to 5 s.
export function retryDelay(failures: number): number {
  if (failures <= 1) return 0;
  return Math.min(500 * 2 ** (failures - 2), 5000);
}

// A stream that stayed open this long was healthy, even without a line.
const HEALTHY_MS = 10_000;

export type LiveState = 'live' | 'reconnecting';

export interface FollowHooks {
  // One follow stream from the stamp (null: the first read had no line), whose
  // text goes to onText once onOpen has told that it is open. Resolves when
  // the stream ends; rejects when it cannot be opened or breaks.
  stream(since: string | null, onOpen: () => void, onText: (text: string) => void, signal: AbortSignal): Promise<void>;
  // The new lines, in order.
  onLines(lines: LogEntry[]): void;
  // The stream opened, or ended (with the failure's text when it failed).
  onState(state: LiveState, failure?: string): void;
  wait(ms: number, signal: AbortSignal): Promise<void>;
  now(): number;
}

// Follows the log from the lines shown until the signal aborts: every ended
// or failed stream is taken up again from the last stamp, never given up.
export async function followLog(shown: LogEntry[], hooks: FollowHooks, signal: AbortSignal): Promise<void> {
  const seam = new Seam(shown);
  const splitter = new LineSplitter();
  let failures = 0;
  while (!signal.aborted) {
    const started = hooks.now();
    let fresh = false;
    let failure: string | undefined;
    seam.restart();
    try {
      // Nothing is handed on once the signal aborted: a piece already on its
      // way must not reach a view that moved on to another container.
      await hooks.stream(
        seam.since(),
        () => {
          if (!signal.aborted) hooks.onState('live');
        },
        (text) => {
          if (signal.aborted) return;
          const lines = splitter.push(text).map(splitStamp).filter((e) => seam.accept(e));
          if (lines.length === 0) return;
          fresh = true;
          hooks.onLines(lines);
        },
        signal,
      );
    } catch (e) {
      failure = e instanceof Error && e.message ? e.message : 'An error occurred fetching logs';
    }
    splitter.reset();
    if (signal.aborted) return;
    hooks.onState('reconnecting', failure);
    failures = fresh || hooks.now() - started >= HEALTHY_MS ? 1 : failures + 1;
    await hooks.wait(retryDelay(failures), signal);
  }
}

// A pause that an abort ends early.
export function abortableWait(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (ms <= 0 || signal.aborted) return resolve();
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      signal.removeEventListener('abort', done);
      resolve();
    }
    signal.addEventListener('abort', done, { once: true });
  });
}
