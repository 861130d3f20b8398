import { describe, expect, it, vi } from 'vitest';
import { languageOf, readResolved } from './editor-files';
import { boundMs, deduplicate, entriesOf, levelOf, readQuery, segments, writeQuery, type BuilderModel, type DedupMode, type LogEntry, type Operation } from './logql';

const entry = (line: string, i: number): LogEntry => ({ timestamp: '', line, labels: {}, id: String(i), duplicates: 0, ms: i });

describe('query range replies', () => {
  it('cuts 19-digit times to milliseconds and merges streams newest first', () => {
    const read = entriesOf({
      status: 'success',
      data: {
        result: [
          { stream: { app: 'a' }, values: [['1700000000001000000', 'a1'], ['1700000000003999999', 'a3']] },
          { stream: { app: 'b' }, values: [['1700000000002000000', 'b2']] },
        ],
        stats: { summary: { execTime: 0.5 } },
      },
    });
    expect(read?.entries.map((e) => [e.line, e.timestamp, e.labels.app])).toEqual([
      ['a3', '2023-11-14T22:13:20.003Z', 'a'],
      ['b2', '2023-11-14T22:13:20.002Z', 'b'],
      ['a1', '2023-11-14T22:13:20.001Z', 'a'],
    ]);
    expect(read?.entries[0]?.id).toBe('1700000000003999999-1');
    expect(entriesOf({ status: 'error' })).toBeNull();
  });
});

describe('de-duplication', () => {
  const lines = [
    '2024-01-02T03:04:05.123Z GET /api took 12ms from 10.0.0.1',
    '2024-01-02T03:04:06.456Z GET /api took 12ms from 10.0.0.1',
    '2024-01-02T03:04:07.789Z GET /api took 99ms from 10.0.0.2',
    '2024-01-02T03:04:08.000Z PUT /api took 1ms from 10.0.0.3',
    'other text',
  ];
  it.each([
    ['None', 5, 0],
    ['Exact', 4, 1],
    ['Numbers', 3, 2],
    ['Signature', 2, 3],
  ] as [DedupMode, number, number][])('%s shows %i lines and hides %i', (mode, shownCount, hidden) => {
    const out = deduplicate(lines.map(entry), mode);
    expect(out.shown.length).toBe(shownCount);
    expect(out.hidden).toBe(hidden);
    expect(out.shown.reduce((n, e) => n + e.duplicates, 0)).toBe(hidden);
  });

  it('counts folded lines on the entry that was kept, and only successive ones', () => {
    const out = deduplicate(['a 1', 'a 2', 'b', 'a 3'].map(entry), 'Numbers');
    expect(out.shown.map((e) => [e.line, e.duplicates])).toEqual([
      ['a 1', 1],
      ['b', 0],
      ['a 3', 0],
    ]);
  });
});

describe('levels and segments', () => {
  it.each([
    ['E0102 12:00:00 failed', 'error'],
    ['level=ERROR msg=x', 'error'],
    ['FATAL: out of memory', 'error'],
    ['W0102 slow', 'warn'],
    ['a WARNING here', 'warn'],
    ['I0102 started', 'info'],
    ['trace: entering', 'debug'],
    ['SUCCESS all done', 'success'],
    ['errors are not a word match', 'none'],
  ])('%s is %s', (line, level) => expect(levelOf(line)).toBe(level));

  it('marks addresses, methods, codes, quotes and keys, and keeps the text whole', () => {
    const line = '10.1.2.3 "GET /x" 503 user=bob <b>raw</b>';
    const parts = segments(line);
    expect(parts.map((p) => p.text).join('')).toBe(line);
    expect(parts.filter((p) => p.kind !== 'text').map((p) => [p.kind, p.text])).toEqual([
      ['ip', '10.1.2.3'],
      ['quoted', '"GET /x"'],
      ['status5', '503'],
      ['key', 'user='],
    ]);
  });
});

describe('time bounds', () => {
  const now = Date.UTC(2026, 0, 10, 12, 0, 0);
  it.each([
    ['now', now],
    ['now-5m', now - 5 * 60_000],
    ['now-1h', now - 3_600_000],
    ['now-2d', now - 2 * 86_400_000],
    ['now-1w', now - 7 * 86_400_000],
    ['2026-01-01T00:00:00Z', Date.UTC(2026, 0, 1)],
  ])('%s', (text, ms) => expect(boundMs(text, now)).toBe(ms));
  it('reads other text as no time', () => expect(boundMs('yesterday', now)).toBeNaN());
});

describe('the LogQL builder', () => {
  const full: BuilderModel = {
    matchers: [
      { label: 'namespace', operator: '=', value: 'shop' },
      { label: 'app', operator: '=~', value: 'api|web' },
    ],
    operations: [
      { kind: 'lineFilter', operator: '|=', value: 'error "quoted"' },
      { kind: 'parser', type: 'json' },
      { kind: 'labelFilter', label: 'level', operator: '!=', value: 'debug' },
      { kind: 'parser', type: 'pattern', expression: '<ip> - <_>' },
      { kind: 'parser', type: 'regexp', expression: '(?P<code>\\d+)' },
      { kind: 'lineFilter', operator: '!~', value: 'health' },
      { kind: 'lineFormat', expression: '{{.code}} {{.ip}}' },
      { kind: 'parser', type: 'unpack' },
    ],
  };

  it('reads back everything it writes, in order', () => {
    const query = writeQuery(full);
    expect(query).toBe(
      '{namespace="shop", app=~"api|web"} |= "error \\"quoted\\"" | json | level!="debug" | pattern `<ip> - <_>` | regexp `(?P<code>\\d+)` !~ "health" | line_format `{{.code}} {{.ip}}` | unpack',
    );
    expect(readQuery(query)).toEqual(full);
  });

  it.each([
    ['no matchers at all', { matchers: [], operations: [{ kind: 'parser', type: 'json' }] }, ''],
    ['matchers without a complete pair', { matchers: [{ label: 'app', operator: '=', value: '' }], operations: [{ kind: 'lineFilter', operator: '|=', value: 'x' }] }, '{} |= "x"'],
    ['incomplete operations are left out', { matchers: [{ label: 'a', operator: '=', value: 'b' }], operations: [{ kind: 'lineFilter', operator: '|=', value: '' }, { kind: 'lineFormat', expression: '' }] }, '{a="b"}'],
  ] as [string, BuilderModel, string][])('%s', (_name, model, query) => expect(writeQuery(model)).toBe(query));

  it('adds one empty matcher to a query without any', () => {
    expect(readQuery('')).toEqual({ matchers: [{ label: '', operator: '=', value: '' }], operations: [] });
  });

  // Each query read and written back as it was; the kinds of
  // its stages, "raw" for a stage the builder keeps as text.
  it.each<[string, string, string[], string?]>([
    ['a double-quoted pattern, and the label filter after it', '{app="web"} | pattern "<ip> - <_> \\"<method>\\"" | status="500"', ['parser', 'labelFilter']],
    ['a double-quoted line format with an escape, and the filter after it', '{app="web"} | json | line_format "{{.msg}}\\n" | level="error"', ['parser', 'lineFormat', 'labelFilter']],
    ['a duration compared bare', '{app="web"} | logfmt | duration > 10s', ['parser', 'labelFilter']],
    ['a size and a number compared bare', '{app="web"} | json | size >= 20MB | status = 200', ['parser', 'labelFilter', 'labelFilter']],
    ['stages it cannot read, kept in place', '{app="web"} | json | label_format lvl=level | lvl="error" | level="error" or level="warn" |= "x"', ['parser', 'raw', 'labelFilter', 'raw', 'lineFilter']],
    ['a line filter chain with "or" and a parser with parameters', '{app="web"} |= "a" or "b" | json first="a.b" != "c"', ['raw', 'raw', 'lineFilter']],
    ['a line filter after a parser that takes no expression', '{app="web"} | json != "healthz" | logfmt !~ "x"', ['parser', 'lineFilter', 'parser', 'lineFilter']],
    ['a line filter after a comment line', '{app="web"}\n# only errors\n|= "error"', ['raw', 'lineFilter']],
    ['empty values compared', '{app="web", container!=""} | json | __error__="" | trace_id != ""', ['parser', 'labelFilter', 'labelFilter']],
    ['a selector value holding "}" and "|"', '{app=~"a{1,2}|b"} |= "x|y" !~ `\\d+`', ['lineFilter', 'lineFilter']],
  ])('%s', (_name, query, kinds, written) => {
    const model = readQuery(query);
    expect(model.readOnly).toBeUndefined();
    expect(model.operations.map((o) => o.kind)).toEqual(kinds);
    expect(writeQuery(model)).toBe(written ?? query);
    expect(writeQuery(readQuery(writeQuery(model)))).toBe(written ?? query);
  });

  it('keeps the stages it cannot read through an edit of the others', () => {
    const model = readQuery('{app="web"} | json | label_format lvl=level | lvl="error"');
    model.matchers[0]!.value = 'api';
    model.operations.push({ kind: 'lineFilter', operator: '|=', value: 'slow' });
    expect(writeQuery(model)).toBe('{app="api"} | json | label_format lvl=level | lvl="error" |= "slow"');
  });

  it.each([
    ['a metric query', 'sum by (app) (rate({app="web"} |= "error" [5m]))'],
    ['a rate', 'rate({namespace="default"}[5m])'],
    ['a selector it cannot read', '{app="web", bad} |= "x"'],
    ['an open string', '{app="web"} |= "x'],
    ['an open selector', '{app="web"'],
  ])('opens %s read-only and writes it back unchanged', (_name, query) => {
    const model = readQuery(query);
    expect(model.readOnly?.note).toMatch(/cannot represent this query/);
    expect(writeQuery(model)).toBe(query);
  });
});

// Queries as users write them. Each is written back exactly as it was read,
// whatever else is edited; and the builder's own writing of every part reads
// back as the same query. `written`: the text written back, where only the
// spacing between stages may differ (a comment on a line of its own).
const QUERIES: [string, string?][] = [
  ['{namespace="shop"}'],
  ['{namespace="shop", app="web"} |= "error"'],
  ['{namespace="shop",app=~"web|api"} != "healthz"'],
  ['{namespace="shop", container!=""} | json'],
  ['{namespace="shop"} | json | __error__=""'],
  ['{namespace="shop"} | logfmt | __error__ = ""'],
  ['{app="web"} | json | trace_id != ""'],
  ['{app="web"} | logfmt | duration > 1m30s'],
  ['{app="web"} | logfmt | duration >= 250ms and status >= 500'],
  ['{app="web"} | json | size > 1.5KiB'],
  ['{app="web"} | json != "healthz"'],
  ['{app="web"} | logfmt !~ "GET /(health|ready)"'],
  ['{app="web"}\n# only the errors\n|= "error"'],
  ['{app="web"} # the web tier\n| json\n# and only slow ones\n| duration > 2s', '{app="web"}\n# the web tier\n| json\n# and only slow ones\n| duration > 2s'],
  ['{app="web"} |= "caf\\u00e9"'],
  ['{app="web"} |~ "\\\\d{3} \\\\w+"'],
  ['{app="web"} |~ `\\d{3} \\w+`'],
  ['{app="web"} |= "tab\\there" |= "\\x41"'],
  ['{app="web"} | json | level=~"error|warn" | line_format "{{.level}}: {{.msg}}"'],
  ['{app="web"} | json | line_format `{{ .method }} {{ .path }}`'],
  ['{app="web"} | pattern "<ip> - - <_> \\"<method> <path> <_>\\" <status> <_>" | status >= 400'],
  ['{app="web"} | regexp `(?P<method>\\w+) (?P<path>\\S+)` | path!~"/health.*"'],
  ['{app="web"} | json | label_format level=lvl | level="error"'],
  ['{app="web"} | json | keep level, msg'],
  ['{app="web"} | json | drop __error__, __error_details__'],
  ['{app="web"} | unpack | stream="stderr"'],
  ['{app="web"} | decolorize |= "panic"'],
  ['{app="web"} | json | status = 200'],
  ['{app="web"} | json | status == 500 or status == 503'],
  ['{app="web"} |= "a" or "b" | json'],
  ['{app="web"} | json first_name="name.first" | first_name="Ann"'],
  ['{job="ingress-nginx/controller"} | json | request_time > 0.5'],
  ['sum by (app) (rate({namespace="shop"} |= "error" [5m]))'],
  ['count_over_time({app="web"} | json | __error__="" [1m])'],
  ['topk(5, sum by (path) (rate({app="web"} | json | unwrap bytes [5m])))'],
];

describe('the LogQL builder on real queries', () => {
  it.each(QUERIES)('%j', (query, written) => {
    const model = readQuery(query);
    // Opened, then edited elsewhere: a stage added at the end.
    expect(writeQuery(model)).toBe(written ?? query);
    const added: Operation = { kind: 'lineFilter', operator: '|=', value: 'more' };
    if (!model.readOnly) expect(writeQuery({ ...model, operations: [...model.operations, added] })).toBe(`${written ?? query} |= "more"`);
    // Every part written by the builder itself (copies carry no text they
    // were read from) reads back as the same parts.
    const copied: BuilderModel = { ...model, matchers: model.matchers.map((m) => ({ ...m })), operations: model.operations.map((o) => ({ ...o })) };
    expect(readQuery(writeQuery(copied))).toEqual(model);
  });

  it('writes an edited part in its own way, and keeps the parts around it as written', () => {
    const model = readQuery('{app="web",container!=""} | logfmt | duration > 1m30s |= "caf\\u00e9"');
    expect(model.operations[1]).toEqual({ kind: 'labelFilter', label: 'duration', operator: '>', value: '1m30s', bare: true });
    expect(model.operations[2]).toEqual({ kind: 'lineFilter', operator: '|=', value: 'café' });
    const edited = { ...model, operations: model.operations.map((o, i) => (i === 1 ? { ...o, value: '2m' } : o)) };
    expect(writeQuery(edited)).toBe('{app="web",container!=""} | logfmt | duration>2m |= "caf\\u00e9"');
    const matcher = { ...model, matchers: model.matchers.map((m, i) => (i === 0 ? { ...m, value: 'api' } : m)) };
    expect(writeQuery(matcher)).toBe('{app="api", container!=""} | logfmt | duration > 1m30s |= "caf\\u00e9"');
  });
});

vi.mock('@/orchestrator', () => ({ getClusterConfig: vi.fn(), putClusterConfig: vi.fn() }));

describe('the Loki connection', () => {
  it('is read, changed and written back, keeping the other keys and members', async () => {
    const orchestrator = await import('@/orchestrator');
    const { saveLokiSettings } = await import('./loki');
    vi.mocked(orchestrator.getClusterConfig).mockResolvedValue({ config: { prometheus: { namespace: 'm' }, loki: { namespace: 'old', tenant: 't1' } } });
    const put = vi.mocked(orchestrator.putClusterConfig).mockResolvedValue(undefined);
    await saveLokiSettings('dev', { namespace: 'logging', service: 'loki-gateway:http' });
    expect(put).toHaveBeenCalledWith('dev', { prometheus: { namespace: 'm' }, loki: { namespace: 'logging', tenant: 't1', service_address: 'loki-gateway:http', enabled: true } });
    expect(JSON.parse(window.localStorage.getItem('dev.lokiConfig') ?? '')).toEqual({ namespace: 'logging', service: 'loki-gateway:http' });
  });

  it.each([
    [{ namespace: '', service: 'loki:3100' }, 'Namespace cannot be empty'],
    [{ namespace: 'logs', service: '' }, 'Service cannot be empty'],
    [{ namespace: 'Logs', service: 'loki:3100' }, 'Namespace must be'],
    [{ namespace: 'logs', service: 'loki:3100/x' }, 'Service must be'],
  ])('refuses %o before any write', async (connection, text) => {
    const orchestrator = await import('@/orchestrator');
    const { saveLokiSettings } = await import('./loki');
    const put = vi.mocked(orchestrator.putClusterConfig);
    put.mockClear();
    await expect(saveLokiSettings('dev', connection)).rejects.toThrow(text);
    expect(put).not.toHaveBeenCalled();
  });
});

describe('the editor tab\'s files', () => {
  const files = (present: string[]) => {
    const tried: string[] = [];
    return {
      tried,
      fs: {
        home: async () => '/home/u',
        cwd: async () => '/work',
        join: async (...parts: string[]) => parts.join('/'),
        read: async (p: string) => {
          tried.push(p);
          if (present.includes(p)) return `text of ${p}`;
          throw new Error(`No such file: ${p}`);
        },
      },
    };
  };

  it.each([
    ['a bare name found in the working folder', 'notes.md', ['/work/notes.md'], ['/work/notes.md']],
    ['a bare name found at home', 'notes.md', ['/home/u/notes.md'], ['/work/notes.md', '/home/u/notes.md']],
    ['a bare name found in ~/.zephranox', 'rules.md', ['/home/u/.zephranox/rules.md'], ['/work/rules.md', '/home/u/rules.md', '/home/u/.zephranox/rules.md']],
    ['a home path, read as it is', '~/a.txt', ['/home/u/a.txt'], ['/home/u/a.txt']],
    ['an absolute path', '/etc/hosts', ['/etc/hosts'], ['/etc/hosts']],
    ['a drive path', 'C:\\x.md', ['C:\\x.md'], ['C:\\x.md']],
  ])('%s', async (_name, path, present, tried) => {
    const f = files(present);
    const out = await readResolved(path, f.fs, () => undefined);
    expect(out.path).toBe(present[0]);
    expect(f.tried).toEqual(tried);
  });

  it('reports the last failure when no place has the file', async () => {
    const f = files([]);
    await expect(readResolved('gone.md', f.fs, () => undefined)).rejects.toThrow('No such file: /home/u/.zephranox/gone.md');
  });

  it.each([
    ['a.TSX', 'typescript'],
    ['b.jsx', 'javascript'],
    ['README.markdown', 'markdown'],
    ['x.yml', 'yaml'],
    ['run.zsh', 'shell'],
    ['Makefile', 'plaintext'],
    ['dir.d/file.unknown', 'plaintext'],
  ])('%s is %s', (path, language) => expect(languageOf(path)).toBe(language));
});
