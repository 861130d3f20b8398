// A test double of the in-cluster monitoring services on 127.0.0.1. Tests put it
// behind a Service of the fake API server (annotation "fake.zx/proxy-target"),
// so requests reach it through the API server's service proxy.
//
// Prometheus: "/api/v1/query", "/api/v1/query_range", "/api/v1/metadata" and
// "/api/v1/targets", answered from a table keyed by the PromQL text. Other
// stand-ins (cost allocation, alerts) add their routes to `ROUTES`.
//
// Control routes under "/__fake/" (JSON bodies), also offered as methods of the
// handle that `startFakePrometheus` returns:
//   POST /__fake/answers   {"<query>": answer, ...}   merged into the table
//   POST /__fake/reset                                  empty table, log, faults
//   GET  /__fake/queries                                every query seen, in order
//   POST /__fake/fail      {path?, status?, count?, body?, nonJson?}
//   POST /__fake/delay     {ms}                         wait before each answer
//   POST /__fake/metadata  {...}   POST /__fake/targets {...}
//   POST /__fake/alerts    [alert, ...]                 the Alertmanager's active alerts
//
// An answer is one of:
//   {value: "0.25", metric?: {...}}       one sample; a range gets one per step
//   {series: [{metric, value}, ...]}      several samples
//   {resultType, result}                  sent as it stands
//   {empty: true}                         a success with no result
//   {error: "text", status?: 400}         a Prometheus error answer
//   {nonJson: "text"}                     a body that is not JSON
// A query with no answer gets a success with no result.
//
//   node fake-prometheus.mjs [--port N]   prints "listening <port>"
import { createServer } from 'node:http';
import { pathToFileURL } from 'node:url';

// The Alertmanager stand-in's alerts: one firing and one silenced.
const DEFAULT_ALERTS = [
  {
    labels: { alertname: 'KubePodCrashLooping', severity: 'warning', namespace: 'default', pod: 'web-1' },
    annotations: { summary: 'Pod is crash looping.', description: 'Pod default/web-1 is restarting often.' },
    status: { state: 'active', silencedBy: [], inhibitedBy: [], mutedBy: [] },
    startsAt: '2026-01-01T00:00:00Z',
    fingerprint: 'a1',
  },
  {
    labels: { alertname: 'Watchdog', severity: 'none' },
    annotations: { summary: 'Always firing.' },
    status: { state: 'suppressed', silencedBy: ['s1'], inhibitedBy: [], mutedBy: [] },
    startsAt: '2026-01-01T00:00:00Z',
    fingerprint: 'b2',
  },
];

// Alertmanager's filters: "active", "silenced", "inhibited" (and "muted"), each "true" by default.
function alertsFor(alerts, q) {
  const want = (name) => q.get(name) !== 'false';
  return alerts.filter((a) => {
    const s = a.status ?? {};
    if ((s.silencedBy ?? []).length > 0) return want('silenced');
    if ((s.inhibitedBy ?? []).length > 0) return want('inhibited');
    if ((s.mutedBy ?? []).length > 0) return want('muted');
    return want('active');
  });
}

function sendJson(res, status, value) {
  if (res.headersSent || res.destroyed) return;
  const text = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function sendText(res, status, text) {
  if (res.headersSent || res.destroyed) return;
  res.writeHead(status, { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

async function readBody(req) {
  const parts = [];
  for await (const part of req) parts.push(part);
  return Buffer.concat(parts).toString('utf8');
}

// Query parameters from the address and, for a form POST, from the body.
function params(url, method, body, contentType) {
  const out = new URLSearchParams(url.search);
  if (method === 'POST' && /application\/x-www-form-urlencoded/.test(contentType ?? '')) {
    for (const [k, v] of new URLSearchParams(body)) out.append(k, v);
  }
  return out;
}

function num(text, fallback) {
  if (text === null || text === undefined || text === '') return fallback;
  const n = Number(text);
  if (Number.isFinite(n)) return n;
  const t = Date.parse(text);
  return Number.isFinite(t) ? t / 1000 : fallback;
}

// Prometheus steps are seconds or durations such as "15s", "1m", "1h".
function stepSeconds(text) {
  if (!text) return 60;
  const m = /^(\d+(?:\.\d+)?)(ms|s|m|h|d)?$/.exec(text);
  if (!m) return 60;
  const n = Number(m[1]);
  return { ms: n / 1000, s: n, m: n * 60, h: n * 3600, d: n * 86400 }[m[2] ?? 's'];
}

function samples(answer) {
  if (Array.isArray(answer.series)) return answer.series.map((s) => ({ metric: s.metric ?? {}, value: String(s.value) }));
  return [{ metric: answer.metric ?? {}, value: String(answer.value) }];
}

export function createFakePrometheus() {
  const state = {
    answers: new Map(),
    queries: [],
    faults: [],
    delayMs: 0,
    metadata: {},
    targets: { activeTargets: [], droppedTargets: [] },
    alerts: DEFAULT_ALERTS.map((a) => structuredClone(a)),
  };

  // Takes the first fault that matches the path, counting it down.
  function takeFault(path) {
    const i = state.faults.findIndex((f) => !f.path || f.path === path);
    if (i < 0) return null;
    const fault = state.faults[i];
    if (fault.count !== undefined && --fault.count <= 0) state.faults.splice(i, 1);
    return fault;
  }

  function answerQuery(res, q, range) {
    const answer = state.answers.get(q.get('query') ?? '');
    if (answer?.nonJson !== undefined) return sendText(res, 200, String(answer.nonJson));
    if (answer?.error !== undefined) {
      return sendJson(res, answer.status ?? 400, { status: 'error', errorType: 'bad_data', error: String(answer.error) });
    }
    const resultType = range ? 'matrix' : 'vector';
    if (!answer || answer.empty) return sendJson(res, 200, { status: 'success', data: { resultType, result: [] } });
    if (answer.resultType) return sendJson(res, 200, { status: 'success', data: { resultType: answer.resultType, result: answer.result ?? [] } });
    const now = Date.now() / 1000;
    if (!range) {
      const time = num(q.get('time'), now);
      return sendJson(res, 200, {
        status: 'success',
        data: { resultType, result: samples(answer).map((s) => ({ metric: s.metric, value: [time, s.value] })) },
      });
    }
    const end = num(q.get('end'), now);
    const start = num(q.get('start'), end - 3600);
    const step = stepSeconds(q.get('step'));
    const times = [];
    for (let t = start; t <= end && times.length < 11000; t += step) times.push(t);
    return sendJson(res, 200, {
      status: 'success',
      data: { resultType, result: samples(answer).map((s) => ({ metric: s.metric, values: times.map((t) => [t, s.value]) })) },
    });
  }

  // The stand-in routes, "<METHOD> <path>" to a handler (res, query parameters, body text).
  const ROUTES = {
    'GET /api/v1/query': (res, q) => answerQuery(res, q, false),
    'POST /api/v1/query': (res, q) => answerQuery(res, q, false),
    'GET /api/v1/query_range': (res, q) => answerQuery(res, q, true),
    'POST /api/v1/query_range': (res, q) => answerQuery(res, q, true),
    'GET /api/v1/metadata': (res) => sendJson(res, 200, { status: 'success', data: state.metadata }),
    'GET /api/v1/targets': (res) => sendJson(res, 200, { status: 'success', data: state.targets }),
    // Alertmanager: the alerts as its v2 API lists them, filtered by state.
    'GET /api/v2/alerts': (res, q) => sendJson(res, 200, alertsFor(state.alerts, q)),
  };

  const control = {
    setAnswers(table) {
      for (const [query, answer] of Object.entries(table ?? {})) state.answers.set(query, answer);
    },
    reset() {
      state.answers.clear();
      state.queries.length = 0;
      state.faults.length = 0;
      state.delayMs = 0;
    },
    queries: () => state.queries.map((q) => ({ ...q })),
    fail(fault) {
      state.faults.push({ status: 500, ...fault });
    },
    delay(ms) {
      state.delayMs = Number(ms) || 0;
    },
    setMetadata(value) {
      state.metadata = value ?? {};
    },
    setTargets(value) {
      state.targets = { activeTargets: [], droppedTargets: [], ...(value ?? {}) };
    },
  };

  async function handle(req, res) {
    const url = new URL(req.url, 'http://fake');
    const body = await readBody(req);
    if (url.pathname.startsWith('/__fake/')) {
      let value;
      try {
        value = body ? JSON.parse(body) : undefined;
      } catch {
        return sendJson(res, 400, { error: 'body is not JSON' });
      }
      switch (`${req.method} ${url.pathname}`) {
        case 'POST /__fake/answers': control.setAnswers(value); return sendJson(res, 200, { ok: true });
        case 'POST /__fake/reset': control.reset(); return sendJson(res, 200, { ok: true });
        case 'GET /__fake/queries': return sendJson(res, 200, control.queries());
        case 'POST /__fake/fail': control.fail(value ?? {}); return sendJson(res, 200, { ok: true });
        case 'POST /__fake/delay': control.delay(value?.ms); return sendJson(res, 200, { ok: true });
        case 'POST /__fake/metadata': control.setMetadata(value); return sendJson(res, 200, { ok: true });
        case 'POST /__fake/targets': control.setTargets(value); return sendJson(res, 200, { ok: true });
        case 'POST /__fake/alerts': state.alerts = Array.isArray(value) ? value : []; return sendJson(res, 200, { ok: true });
        default: return sendJson(res, 404, { error: `no control route ${req.method} ${url.pathname}` });
      }
    }
    const q = params(url, req.method, body, req.headers['content-type']);
    state.queries.push({
      method: req.method,
      path: url.pathname,
      query: q.get('query'),
      time: q.get('time'),
      start: q.get('start'),
      end: q.get('end'),
      step: q.get('step'),
      params: Object.fromEntries(q),
      at: Date.now(),
    });
    if (state.delayMs > 0) await new Promise((r) => setTimeout(r, state.delayMs));
    const fault = takeFault(url.pathname);
    if (fault) {
      if (fault.nonJson !== undefined) return sendText(res, fault.status, String(fault.nonJson));
      return sendJson(res, fault.status, fault.body ?? { status: 'error', errorType: 'internal', error: 'injected failure' });
    }
    const route = ROUTES[`${req.method} ${url.pathname}`];
    if (!route) return sendJson(res, 404, { status: 'error', errorType: 'not_found', error: `no route ${url.pathname}` });
    return route(res, q, body);
  }

  return { handle, control, routes: ROUTES, state };
}

// Starts the double on 127.0.0.1 (port 0 picks a free one).
export async function startFakePrometheus({ port = 0 } = {}) {
  const fake = createFakePrometheus();
  const sockets = new Set();
  const server = createServer((req, res) => {
    fake.handle(req, res).catch((e) => sendJson(res, 500, { error: String(e?.message ?? e) }));
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const actual = server.address().port;
  return {
    ...fake.control,
    port: actual,
    url: `http://127.0.0.1:${actual}`,
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
      }),
  };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const i = process.argv.indexOf('--port');
  const handle = await startFakePrometheus({ port: i > 0 ? Number(process.argv[i + 1]) : 0 });
  process.stdout.write(`listening ${handle.port}\n`);
  const stop = () => handle.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
