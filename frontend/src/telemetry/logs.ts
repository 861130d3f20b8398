// The Logs tab's rules: the log request's parameters, the line parser and the
// search over parsed lines.

export const TIME_RANGES: { label: string; value: string }[] = [
  { label: '5m ago', value: '5m' },
  { label: '10m ago', value: '10m' },
  { label: '30m ago', value: '30m' },
  { label: '1h ago', value: '1h' },
  { label: '6h ago', value: '6h' },
  { label: '24h ago', value: '24h' },
  { label: '7d ago', value: '7d' },
  { label: '30d ago', value: '30d' },
  { label: 'All Logs', value: 'all' },
  { label: 'Terminated', value: 'terminated' },
];

export const TAIL_CHOICES = [10, 20, 50, 100, 200, 500, 1000, 5000];

// The most lines a followed log keeps: the largest tail the picker offers.
export const LIVE_LINE_CAP = TAIL_CHOICES[TAIL_CHOICES.length - 1]!;

// "10m" → 600; "all", "terminated" and anything else have no limit.
export function rangeSeconds(value: string): number | null {
  const m = /^(\d+)([mhd])$/.exec(value);
  if (!m) return null;
  return Number(m[1]) * { m: 60, h: 3600, d: 86400 }[m[2] as 'm' | 'h' | 'd'];
}

export interface LogQuery {
  container: string;
  tailLines: number;
  range: string;
  timestamps: boolean;
}

// The log request's query parameters, in the order the service forwards them.
export function logParams(q: LogQuery): [string, string][] {
  const params: [string, string][] = [
    ['container', q.container],
    ['tailLines', String(q.tailLines)],
  ];
  if (q.range === 'terminated') params.push(['previous', 'true']);
  const since = rangeSeconds(q.range);
  if (since !== null) params.push(['sinceSeconds', String(since)]);
  if (q.timestamps) params.push(['timestamps', 'true']);
  return params;
}

// The query of a follow stream: from the last stamp shown, or, when the
// first read had no line, from the start of its time range; always with the
// server's stamps, which join the stream to the lines shown.
export function followParams(container: string, since: string | null, range: string): [string, string][] {
  const params: [string, string][] = [['container', container]];
  const seconds = rangeSeconds(range);
  if (since !== null) params.push(['sinceTime', since]);
  else if (seconds !== null) params.push(['sinceSeconds', String(seconds)]);
  params.push(['timestamps', 'true']);
  return params;
}

export interface LogLine {
  timestamp: Date | null;
  content: string;
  raw: string;
}

const ISO = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})?)\s?(.*)$/s;

export function parseLine(raw: string): LogLine {
  const m = ISO.exec(raw);
  if (m) {
    const time = new Date(m[1]!);
    if (!Number.isNaN(time.getTime())) return { timestamp: time, content: m[2] ?? '', raw };
  }
  return { timestamp: null, content: raw, raw };
}

// Splits a reply at line breaks, dropping blank lines.
export function parseLog(text: string): LogLine[] {
  return text
    .split(/\r?\n/)
    .filter((l) => l.trim() !== '')
    .map(parseLine);
}

// "HH:MM:SS.cc": the local time on a 24-hour clock, as en-US shows it, with
// hundredths. Written out by hand: the locale formatter is far too slow for
// thousands of lines.
const two = (n: number) => (n < 10 ? `0${n}` : String(n));
export function formatTime(time: Date): string {
  return `${two(time.getHours())}:${two(time.getMinutes())}:${two(time.getSeconds())}.${two(Math.floor(time.getMilliseconds() / 10))}`;
}

// The text a search looks in: the shown time (when the line has one) and the content.
export function searchText(line: LogLine): string {
  return (line.timestamp ? formatTime(line.timestamp) : '') + line.content;
}

// The indices of the lines holding the text, case-insensitively and literally.
export function findMatches(lines: LogLine[], text: string): number[] {
  if (text.trim() === '') return [];
  const needle = text.toLowerCase();
  const out: number[] = [];
  lines.forEach((line, i) => {
    if (searchText(line).toLowerCase().includes(needle)) out.push(i);
  });
  return out;
}

// The next (or previous) match position, wrapping around.
export function stepMatch(current: number, count: number, backwards: boolean): number {
  if (count === 0) return -1;
  if (current < 0) return backwards ? count - 1 : 0;
  return (current + (backwards ? count - 1 : 1)) % count;
}

export function matchCounter(current: number, count: number): string {
  return count === 0 ? 'No matches' : `${current + 1}/${count}`;
}

// A line's text cut into plain and marked pieces, for rendering as text nodes.
export function markSegments(text: string, needle: string): { text: string; mark: boolean }[] {
  if (needle === '') return [{ text, mark: false }];
  const lower = text.toLowerCase();
  const n = needle.toLowerCase();
  const out: { text: string; mark: boolean }[] = [];
  let at = 0;
  for (let i = lower.indexOf(n); i >= 0; i = lower.indexOf(n, i + n.length)) {
    if (i > at) out.push({ text: text.slice(at, i), mark: false });
    out.push({ text: text.slice(i, i + n.length), mark: true });
    at = i + n.length;
  }
  if (at < text.length || out.length === 0) out.push({ text: text.slice(at), mark: false });
  return out;
}

// The chat hand-over of selected log text.
export function logSelectionContext(pod: string, namespace: string, container: string, selection: string) {
  return {
    resourceType: 'pod',
    resourceName: pod,
    namespace,
    namespaced: true,
    group: '',
    version: 'v1',
    resourceContent: `**Container Logs** ${pod}/${container}\n\n${selection}`,
  };
}

export const logFileName = (pod: string, container: string) => `${pod}_${container}_logs.txt`;
