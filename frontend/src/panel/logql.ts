// The log query tab's rules: the entries of a query-range reply, de-duplication,
// line levels, highlighted segments, time bounds, and the LogQL builder's model
// with its writer and reader.

export interface LogEntry {
  timestamp: string;
  line: string;
  labels: Record<string, string>;
  id: string;
  duplicates: number;
  // Milliseconds since the epoch, for sorting.
  ms: number;
}

const rec = (v: unknown): Record<string, unknown> => (typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

// The entries of a query-range reply, newest first; null for a reply that is not a success.
export function entriesOf(reply: unknown): { entries: LogEntry[]; stats: unknown } | null {
  const r = rec(reply);
  if (r.status !== 'success') return null;
  const data = rec(r.data);
  const result = Array.isArray(data.result) ? data.result : [];
  const entries: LogEntry[] = [];
  for (const stream of result) {
    const s = rec(stream);
    const labels: Record<string, string> = {};
    for (const [k, v] of Object.entries(rec(s.stream))) labels[k] = String(v);
    const values = Array.isArray(s.values) ? s.values : [];
    values.forEach((value, index) => {
      if (!Array.isArray(value)) return;
      const raw = String(value[0] ?? '');
      const ms = Number(raw.slice(0, 13));
      const time = new Date(Number.isFinite(ms) ? ms : 0);
      entries.push({ timestamp: Number.isNaN(time.getTime()) ? '' : time.toISOString(), line: String(value[1] ?? ''), labels, id: `${raw}-${index}`, duplicates: 0, ms: Number.isFinite(ms) ? ms : 0 });
    });
  }
  entries.sort((a, b) => b.ms - a.ms);
  return { entries, stats: data.stats };
}

export type DedupMode = 'None' | 'Exact' | 'Numbers' | 'Signature';

export const DEDUP_TITLES: Record<DedupMode, string> = {
  None: 'No de-duplication',
  Exact: 'De-duplication of successive lines that are identical, ignoring ISO datetimes',
  Numbers: 'De-duplication of successive lines that are identical when ignoring numbers (e.g., IP addresses, latencies)',
  Signature: 'De-duplication of successive lines that have identical punctuation and whitespace',
};

const ISO = /\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(?:[.,]\d+)?(?:Z|[+-]\d{2}:?\d{2})?/g;
const TIME = /\d{1,2}:\d{2}:\d{2}(?:[.,]\d+)?/g;
const DATE = /\d{4}\/\d{2}\/\d{2}|\d{2}\/\d{2}\/\d{4}/g;

export function reduceLine(line: string, mode: DedupMode): string {
  switch (mode) {
    case 'Exact':
      return line.replace(ISO, '').replace(TIME, '').replace(DATE, '');
    case 'Numbers':
      return line.replace(/\d/g, '');
    case 'Signature':
      return line.replace(/[\p{L}\p{N}]/gu, '');
    default:
      return line;
  }
}

// Successive entries whose reduced lines match fold into the first of them.
export function deduplicate(entries: LogEntry[], mode: DedupMode): { shown: LogEntry[]; hidden: number } {
  if (mode === 'None') return { shown: entries.map((e) => (e.duplicates ? { ...e, duplicates: 0 } : e)), hidden: 0 };
  const shown: LogEntry[] = [];
  let last: string | undefined;
  let hidden = 0;
  for (const e of entries) {
    const reduced = reduceLine(e.line, mode);
    const kept = shown[shown.length - 1];
    if (kept && reduced === last) {
      shown[shown.length - 1] = { ...kept, duplicates: kept.duplicates + 1 };
      hidden++;
      continue;
    }
    shown.push(e.duplicates ? { ...e, duplicates: 0 } : e);
    last = reduced;
  }
  return { shown, hidden };
}

export type Level = 'error' | 'warn' | 'info' | 'debug' | 'success' | 'none';

const LEVELS: [Level, RegExp][] = [
  ['error', /\b(?:ERROR|ERR|FATAL|CRITICAL)\b|^[EF]\d{4}/i],
  ['warn', /\b(?:WARN|WARNING)\b|^W\d{4}/i],
  ['info', /\bINFO\b|^I\d{4}/i],
  ['debug', /\b(?:DEBUG|TRACE)\b/i],
  ['success', /\bSUCCESS\b/i],
];

export function levelOf(line: string): Level {
  for (const [level, pattern] of LEVELS) if (pattern.test(line)) return level;
  return 'none';
}

export const LEVEL_BADGE: Record<Level, string> = { error: 'Error', warn: 'Warn', info: 'Info', success: 'OK', debug: 'Debug', none: '' };

export type SegmentKind = 'text' | 'ip' | 'method' | 'status5' | 'status4' | 'status2' | 'quoted' | 'key';

// The line as text segments, each marked with what it is; rendered as text, never as markup.
const TOKENS = /(\b\d{1,3}(?:\.\d{1,3}){3}\b)|(\b(?:GET|POST|PUT|DELETE|PATCH)\b)|(\b[2-5]\d{2}\b)|("(?:[^"\\]|\\.)*")|(\b[\w.-]+=)/g;

export function segments(line: string): { text: string; kind: SegmentKind }[] {
  const out: { text: string; kind: SegmentKind }[] = [];
  let at = 0;
  for (const m of line.matchAll(TOKENS)) {
    const index = m.index ?? 0;
    let kind: SegmentKind = 'text';
    if (m[1]) kind = 'ip';
    else if (m[2]) kind = 'method';
    else if (m[3]) kind = m[3][0] === '5' ? 'status5' : m[3][0] === '4' ? 'status4' : 'status2';
    else if (m[4]) kind = 'quoted';
    else if (m[5]) kind = 'key';
    if (index > at) out.push({ text: line.slice(at, index), kind: 'text' });
    out.push({ text: m[0], kind });
    at = index + m[0].length;
  }
  if (at < line.length) out.push({ text: line.slice(at), kind: 'text' });
  return out;
}

// The first {...} object of the line (the whole line when it starts with "{"), when it parses.
export function jsonOf(line: string): unknown {
  const start = line.trimStart().startsWith('{') ? line.indexOf('{') : line.indexOf('{');
  if (start < 0) return undefined;
  const text = line.trimStart().startsWith('{') ? line.trim() : line.slice(start, line.lastIndexOf('}') + 1);
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === 'object' && value !== null ? value : undefined;
  } catch {
    return undefined;
  }
}

const UNIT_MS: Record<string, number> = { m: 60_000, h: 3_600_000, d: 86_400_000, w: 604_800_000 };

// A bound of the time range in milliseconds: "now", "now-<n><m|h|d|w>", or a date.
export function boundMs(text: string, now: number): number {
  const t = text.trim();
  if (t === 'now') return now;
  const m = /^now-(\d+)([mhdw])$/.exec(t);
  if (m) return now - Number(m[1]) * (UNIT_MS[m[2] ?? 'm'] ?? 0);
  return Date.parse(t);
}

export const PRESETS: readonly { label: string; from: string }[] = [
  ['Last 5 minutes', 'now-5m'],
  ['Last 15 minutes', 'now-15m'],
  ['Last 30 minutes', 'now-30m'],
  ['Last 1 hour', 'now-1h'],
  ['Last 3 hours', 'now-3h'],
  ['Last 6 hours', 'now-6h'],
  ['Last 12 hours', 'now-12h'],
  ['Last 24 hours', 'now-24h'],
  ['Last 2 days', 'now-2d'],
  ['Last 7 days', 'now-7d'],
  ['Last 30 days', 'now-30d'],
  ['Last 90 days', 'now-90d'],
].map(([label, from]) => ({ label: label as string, from: from as string }));

export type MatchOp = '=' | '!=' | '=~' | '!~';
export type FilterOp = '|=' | '!=' | '|~' | '!~';
export type ParserType = 'json' | 'logfmt' | 'pattern' | 'regexp' | 'unpack';

export interface Matcher {
  label: string;
  operator: MatchOp;
  value: string;
}

export type Operation =
  | { kind: 'lineFilter'; operator: FilterOp; value: string }
  | { kind: 'parser'; type: ParserType; expression?: string }
  | { kind: 'labelFilter'; label: string; operator: string; value: string }
  | { kind: 'lineFormat'; expression: string };

export interface BuilderModel {
  matchers: Matcher[];
  operations: Operation[];
}

const quote = (v: string) => `"${v.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
const unquote = (v: string) => v.slice(1, -1).replace(/\\(.)/g, '$1');

export function writeQuery(model: BuilderModel): string {
  if (model.matchers.length === 0) return '';
  const pairs = model.matchers.filter((m) => m.label && m.value).map((m) => `${m.label}${m.operator}${quote(m.value)}`);
  let out = `{${pairs.join(', ')}}`;
  for (const op of model.operations) {
    if (op.kind === 'lineFilter' && op.value) out += ` ${op.operator} ${quote(op.value)}`;
    else if (op.kind === 'parser') out += ` | ${op.type}${op.expression ? ` \`${op.expression}\`` : ''}`;
    else if (op.kind === 'labelFilter' && op.label && op.operator && op.value) out += ` | ${op.label}${op.operator}${quote(op.value)}`;
    else if (op.kind === 'lineFormat' && op.expression) out += ` | line_format \`${op.expression}\``;
  }
  return out;
}

const STRING = '"(?:[^"\\\\]|\\\\.)*"';
const MATCHER = new RegExp(`([A-Za-z_][\\w.]*)\\s*(=~|!~|!=|=)\\s*(${STRING})`, 'g');
const STEP = new RegExp(
  [
    `^(\\|=|!=|\\|~|!~)\\s*(${STRING}|\`[^\`]*\`)`, // line filter
    '^\\|\\s*(json|logfmt|unpack|pattern|regexp)\\b(?:\\s*`([^`]*)`)?', // parser
    '^\\|\\s*line_format\\s*`([^`]*)`', // line format
    `^\\|\\s*([A-Za-z_][\\w.]*)\\s*(=~|!~|!=|==|>=|<=|=|>|<)\\s*(${STRING}|[^\\s|]+)`, // label filter
  ].join('|'),
);

// Reads a query back into the model: the matchers of the first {...}, then every
// pipeline step after it in its written order. Without matchers one empty one is added.
export function readQuery(query: string): BuilderModel {
  const open = query.indexOf('{');
  const close = open < 0 ? -1 : query.indexOf('}', open);
  const matchers: Matcher[] = [];
  if (open >= 0 && close > open) {
    for (const m of query.slice(open + 1, close).matchAll(MATCHER)) matchers.push({ label: m[1] ?? '', operator: (m[2] ?? '=') as MatchOp, value: unquote(m[3] ?? '""') });
  }
  const operations: Operation[] = [];
  let rest = close > open ? query.slice(close + 1).trim() : '';
  while (rest) {
    const m = STEP.exec(rest);
    if (!m) break;
    if (m[1]) {
      const v = m[2] ?? '""';
      operations.push({ kind: 'lineFilter', operator: m[1] as FilterOp, value: v.startsWith('`') ? v.slice(1, -1) : unquote(v) });
    } else if (m[3]) operations.push({ kind: 'parser', type: m[3] as ParserType, ...(m[4] ? { expression: m[4] } : {}) });
    else if (m[5] !== undefined) operations.push({ kind: 'lineFormat', expression: m[5] });
    else if (m[6]) {
      const v = m[8] ?? '';
      operations.push({ kind: 'labelFilter', label: m[6], operator: m[7] ?? '=', value: v.startsWith('"') ? unquote(v) : v });
    }
    rest = rest.slice(m[0].length).trim();
  }
  if (matchers.length === 0) matchers.push({ label: '', operator: '=', value: '' });
  return { matchers, operations };
}

export const QUERY_PATTERNS: readonly { name: string; description: string; query: string }[] = [
  { name: 'Basic stream selector', description: 'Select logs by label', query: '{namespace="default"}' },
  { name: 'Filter by content', description: 'Find logs containing text', query: '{namespace="default"} |= "error"' },
  { name: 'JSON parsing', description: 'Parse JSON logs and filter', query: '{namespace="default"} | json | level="error"' },
  { name: 'Rate query', description: 'Count logs per second', query: 'rate({namespace="default"}[5m])' },
  { name: 'Error rate by app', description: 'Count errors grouped by app', query: 'sum by (app) (rate({namespace="default"} |= "error" [5m]))' },
];
