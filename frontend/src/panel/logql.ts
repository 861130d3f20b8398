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
  // Read as "": written back with its empty value (`container!=""`).
  empty?: true;
}

export type Operation =
  | { kind: 'lineFilter'; operator: FilterOp; value: string }
  // `literal`: the expression as it was read in double quotes, written back
  // as it stands while the expression is unchanged.
  | { kind: 'parser'; type: ParserType; expression?: string; literal?: string }
  // `bare`: the value was read without quotes (a number, a duration, a size).
  // `empty`: read as "", and written back so (`| __error__=""`).
  | { kind: 'labelFilter'; label: string; operator: string; value: string; bare?: boolean; empty?: true }
  | { kind: 'lineFormat'; expression: string; literal?: string }
  // A stage the builder cannot read, kept as it was written, in its place.
  | { kind: 'raw'; text: string };

export interface BuilderModel {
  matchers: Matcher[];
  operations: Operation[];
  // Set when the builder cannot represent the query (a metric query, a
  // selector it cannot read): the note to show, and the query kept as it is.
  readOnly?: { note: string; query: string };
}

// A double-quoted LogQL string: "\\" and "\"" escaped, and the control
// characters a query field cannot hold.
const quote = (v: string) =>
  // eslint-disable-next-line no-control-regex -- the control characters are what is escaped
  `"${v.replace(/[\\"\u0000-\u001f\u007f]/g, (c) => ({ '\n': '\\n', '\r': '\\r', '\t': '\\t', '\\': '\\\\', '"': '\\"' })[c] ?? `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`)}"`;
const ESCAPES: Record<string, string> = { a: '\u0007', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t', v: '\v' };
// The escapes of a double-quoted string, as the query language (Go's string
// literals) has them: one letter, \xhh, \ooo, \uhhhh and \Uhhhhhhhh.
const ESCAPE = /\\(?:x([0-9A-Fa-f]{2})|u([0-9A-Fa-f]{4})|U([0-9A-Fa-f]{8})|([0-7]{3})|(.))/gs;
// The text of a string literal: double-quoted with escapes, or between backquotes as it stands.
const unquote = (v: string) =>
  v.startsWith('`')
    ? v.slice(1, -1)
    : v.slice(1, -1).replace(ESCAPE, (_, x?: string, u?: string, big?: string, octal?: string, c?: string) => {
        const code = x ?? u ?? big;
        if (code) return String.fromCodePoint(parseInt(code, 16));
        if (octal) return String.fromCodePoint(parseInt(octal, 8));
        return ESCAPES[c!] ?? c!;
      });

// An expression between backquotes, unless it holds one; the literal it was
// read as while it is unchanged.
function expressionText(expression: string, literal?: string): string {
  if (literal !== undefined && unquote(literal) === expression) return literal;
  return expression.includes('`') ? quote(expression) : `\`${expression}\``;
}

const COMPARISONS = new Set(['>', '<', '>=', '<=', '==']);
// A number, a size or a duration of one or more parts ("1m30s").
const NUMBERISH = /^[-+]?(?:\d+(?:\.\d+)?[A-Za-z\u00b5]*)+$/;
// What a label filter's value can be without quotes.
const BARE = /^[^\s|"`()]+$/;

// The text each matcher and stage was read from, with what it was read as:
// written back as it was while it is still the same, so that a query opened
// and edited elsewhere keeps every other part exactly as the user wrote it.
const READ_FROM = new WeakMap<object, { text: string; as: string }>();
const SELECTOR_READ = new WeakMap<object, { matchers: readonly Matcher[]; text: string; as: string }>();

function readFrom<T extends object>(part: T, text: string): T {
  READ_FROM.set(part, { text, as: JSON.stringify(part) });
  return part;
}

function unchanged(part: object): string | undefined {
  const read = READ_FROM.get(part);
  return read && read.as === JSON.stringify(part) ? read.text : undefined;
}

function matcherText(m: Matcher): string | undefined {
  if (!m.label || !(m.value || m.empty)) return undefined;
  return unchanged(m) ?? `${m.label}${m.operator}${quote(m.value)}`;
}

function operationText(op: Operation): string | undefined {
  const kept = unchanged(op);
  if (kept !== undefined) return kept;
  if (op.kind === 'lineFilter' && op.value) return `${op.operator} ${quote(op.value)}`;
  if (op.kind === 'parser') return `| ${op.type}${op.expression ? ` ${expressionText(op.expression, op.literal)}` : ''}`;
  if (op.kind === 'labelFilter' && op.label && op.operator && (op.value || op.empty)) {
    const bare = op.bare ? BARE.test(op.value) : COMPARISONS.has(op.operator) && NUMBERISH.test(op.value);
    return `| ${op.label}${op.operator}${bare ? op.value : quote(op.value)}`;
  }
  if (op.kind === 'lineFormat' && op.expression) return `| line_format ${expressionText(op.expression, op.literal)}`;
  if (op.kind === 'raw' && op.text) return op.text;
  return undefined;
}

export function writeQuery(model: BuilderModel): string {
  if (model.readOnly) return model.readOnly.query;
  if (model.matchers.length === 0) return '';
  const selector = SELECTOR_READ.get(model.matchers);
  const sameSelector = selector && selector.as === JSON.stringify(model.matchers) && selector.matchers.every((m, i) => m === model.matchers[i]);
  let out = sameSelector ? selector.text : `{${model.matchers.flatMap((m) => matcherText(m) ?? []).join(', ')}}`;
  for (const op of model.operations) {
    const text = operationText(op);
    if (text === undefined) continue;
    // A comment runs to the end of its line: it stands on a line of its own.
    if (text.startsWith('#')) out = `${out.replace(/[ \t]+$/, '')}${out.endsWith('\n') ? '' : '\n'}${text}\n`;
    else out += `${out.endsWith('\n') ? '' : ' '}${text}`;
  }
  return out.replace(/\n$/, '');
}

const STRING = '"(?:[^"\\\\]|\\\\.)*"|`[^`]*`';
const MATCHER = new RegExp(`([A-Za-z_][\\w.]*)\\s*(=~|!~|!=|=)\\s*("(?:[^"\\\\]|\\\\.)*")`, 'g');
// The stages the builder reads, each one whole.
const LINE_FILTER = new RegExp(`^(\\|=|!=|\\|~|!~)\\s*(${STRING})$`);
const PARSER = new RegExp(`^\\|\\s*(?:(json|logfmt|unpack)|(pattern|regexp)(?:\\s*(${STRING}))?)$`);
const LINE_FORMAT = new RegExp(`^\\|\\s*line_format\\s*(${STRING})$`);
const LABEL_FILTER = new RegExp(`^\\|\\s*([A-Za-z_][\\w.]*)\\s*(=~|!~|!=|==|>=|<=|=|>|<)\\s*("(?:[^"\\\\]|\\\\.)*"|[^\\s|"\`()]+)$`);

// The end of the string literal that starts at s[i] (just past its closing
// quote), or -1 when it is not closed.
function stringEnd(s: string, i: number): number {
  if (s[i] === '`') {
    const j = s.indexOf('`', i + 1);
    return j < 0 ? -1 : j + 1;
  }
  for (let j = i + 1; j < s.length; j++) {
    if (s[j] === '\\') j++;
    else if (s[j] === '"') return j + 1;
  }
  return -1;
}

// The pipeline after the selector, cut into stages: each starts at a "|" or
// at a line filter's "!=" or "!~", outside strings and parentheses. A "!="
// that follows a label name belongs to its label filter.
function stages(pipeline: string): string[] | null {
  const out: string[] = [];
  let start = 0;
  let depth = 0;
  for (let i = 0; i < pipeline.length; i++) {
    const c = pipeline[i]!;
    if (c === '"' || c === '`') {
      const end = stringEnd(pipeline, i);
      if (end < 0) return null;
      i = end - 1;
      continue;
    }
    if (c === '#') {
      // A comment, to the end of its line, is a stage of its own.
      const end = pipeline.indexOf('\n', i);
      const stop = end < 0 ? pipeline.length : end;
      if (depth === 0) {
        out.push(pipeline.slice(start, i).trim(), pipeline.slice(i, stop).trimEnd());
        start = stop;
      }
      i = stop - 1;
      continue;
    }
    if (c === '(') depth++;
    else if (c === ')') depth = Math.max(0, depth - 1);
    if (depth > 0 || i === start) continue;
    const lineFilter = c === '!' && (pipeline[i + 1] === '=' || pipeline[i + 1] === '~') && /^\s*["`]/.test(pipeline.slice(i + 2));
    // "!=" after a label name is that label's filter; after a parser that
    // takes no expression ("| json != ..."), it starts a line filter.
    const before = pipeline.slice(start, i);
    const labelFilter = /(?:^|[|\s])[A-Za-z_][\w.]*\s*$/.test(before) && !/^\|\s*(?:json|logfmt|unpack|decolorize)\s*$/.test(before.trim());
    if (c === '|' || (lineFilter && !labelFilter)) {
      out.push(pipeline.slice(start, i).trim());
      start = i;
    }
  }
  const last = pipeline.slice(start).trim();
  if (last) out.push(last);
  return out.filter((stage) => stage !== '');
}

function operationOf(stage: string): Operation {
  return readFrom(operationFrom(stage), stage);
}

function operationFrom(stage: string): Operation {
  let m = LINE_FILTER.exec(stage);
  // An empty line filter would not be written back: it stays as it is.
  if (m && unquote(m[2]!) === '') return { kind: 'raw', text: stage };
  if (m) return { kind: 'lineFilter', operator: m[1] as FilterOp, value: unquote(m[2]!) };
  m = PARSER.exec(stage);
  if (m) {
    if (m[1]) return { kind: 'parser', type: m[1] as ParserType };
    const literal = m[3];
    if (!literal) return { kind: 'parser', type: m[2] as ParserType };
    return { kind: 'parser', type: m[2] as ParserType, expression: unquote(literal), ...(literal.startsWith('"') ? { literal } : {}) };
  }
  m = LINE_FORMAT.exec(stage);
  if (m) return { kind: 'lineFormat', expression: unquote(m[1]!), ...(m[1]!.startsWith('"') ? { literal: m[1]! } : {}) };
  m = LABEL_FILTER.exec(stage);
  if (m) {
    const v = m[3]!;
    if (!v.startsWith('"')) return { kind: 'labelFilter', label: m[1]!, operator: m[2]!, value: v, bare: true };
    const value = unquote(v);
    return { kind: 'labelFilter', label: m[1]!, operator: m[2]!, value, ...(value === '' ? { empty: true as const } : {}) };
  }
  return { kind: 'raw', text: stage };
}

const READ_ONLY = 'The builder cannot represent this query, so it is shown read-only. Edit it in the query field.';

// Reads a query back into the model: the matchers of the selector, then every
// pipeline stage after it in its written order, a stage the builder cannot
// read as raw text in its place. A query that is no log query of a selector
// and a pipeline (a metric query, say) is kept whole, read-only. Without
// matchers one empty one is added.
export function readQuery(query: string): BuilderModel {
  const text = query.trim();
  const empty: Matcher = { label: '', operator: '=', value: '' };
  if (!text) return { matchers: [empty], operations: [] };
  const readOnly = { matchers: [empty], operations: [], readOnly: { note: READ_ONLY, query } };
  if (!text.startsWith('{')) return readOnly;
  let close = -1;
  for (let i = 1; i < text.length && close < 0; i++) {
    if (text[i] === '"' || text[i] === '`') {
      const end = stringEnd(text, i);
      if (end < 0) return readOnly;
      i = end - 1;
    } else if (text[i] === '}') close = i;
  }
  if (close < 0) return readOnly;
  const selector = text.slice(1, close);
  const matchers: Matcher[] = [];
  for (const m of selector.matchAll(MATCHER)) {
    const value = unquote(m[3]!);
    matchers.push(readFrom({ label: m[1]!, operator: m[2] as MatchOp, value, ...(value === '' ? { empty: true as const } : {}) }, m[0]));
  }
  // Anything in the selector but its matchers would be lost on the way back.
  if (selector.replace(MATCHER, '').replace(/[\s,]/g, '') !== '') return readOnly;
  const pipeline = stages(text.slice(close + 1));
  if (!pipeline) return readOnly;
  if (matchers.length === 0) matchers.push(empty);
  else SELECTOR_READ.set(matchers, { matchers: [...matchers], text: text.slice(0, close + 1), as: JSON.stringify(matchers) });
  return { matchers, operations: pipeline.map(operationOf) };
}

export const QUERY_PATTERNS: readonly { name: string; description: string; query: string }[] = [
  { name: 'Basic stream selector', description: 'Select logs by label', query: '{namespace="default"}' },
  { name: 'Filter by content', description: 'Find logs containing text', query: '{namespace="default"} |= "error"' },
  { name: 'JSON parsing', description: 'Parse JSON logs and filter', query: '{namespace="default"} | json | level="error"' },
  { name: 'Rate query', description: 'Count logs per second', query: 'rate({namespace="default"}[5m])' },
  { name: 'Error rate by app', description: 'Count errors grouped by app', query: 'sum by (app) (rate({namespace="default"} |= "error" [5m]))' },
];
