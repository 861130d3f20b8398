// A test double of the assistant orchestrator on 127.0.0.1: the routes the
// front-end calls, the streamed answers as server-sent events, CORS headers
// for a browser harness, and control routes under "/__fake/" for tests.
//
//   node fake-orchestrator.mjs [--port N]   prints "listening <port>"
import { createServer } from 'node:http';
import { pathToFileURL } from 'node:url';
import { initialState, isObject, mergePatch } from './state.mjs';

export const CORS_HEADERS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Headers': 'Content-Type, Accept',
  'Access-Control-Allow-Methods': 'GET,POST,PUT,PATCH,DELETE',
};

export const BASE = '/orchestrator';

// The routes with parameters, as "<method> <path>" with ":" for a parameter.
const PATTERNS = [
  'DELETE mcp/:', 'GET mcp/servers/:/tools', 'GET clusters/:', 'PUT clusters/:', 'DELETE session/:',
  'GET session/:/messages', 'GET session/:/todos', 'GET tasks/:', 'PATCH tasks/:', 'GET investigate/:',
  'POST investigate/:/cancel', 'DELETE investigate/:', 'GET investigate/:/event',
];

// The route key of a request: its own path when it is a fixed route, else the
// parameter pattern that matches it.
function routeKey(method, parts) {
  for (const pattern of PATTERNS) {
    const [m, path] = pattern.split(' ');
    const segments = path.split('/');
    if (m !== method || segments.length !== parts.length) continue;
    if (segments.every((seg, i) => seg === ':' || seg === parts[i])) return pattern;
  }
  return `${method} ${parts.join('/')}`;
}

export function sseData(value) {
  return `data: ${JSON.stringify(value)}\n\n`;
}

// A script is a list of chunks: text, or {text, delayMs} to wait first.
// Two more items:
//   {awaitApproval: "<call_id>", tool?, timeoutMs?, orElse?} holds the stream
//     until that call's approval arrives, then sends "tool_approved" (scope
//     "once" or "session"), "tool_denied" or "tool_redirected"; after timeoutMs
//     without one, "tool_timeout". With orElse (a list of texts), an answer
//     other than an approval sends those texts and ends the stream there;
//   {generate: {count, text?, size?, events?, durationMs?}} sends count
//     events (a long stream), each its own chunk: text events, or the given
//     events in turn with "{i}" in their texts replaced by the event's number;
//     with durationMs, spread evenly over that time.
function toChunks(script) {
  return script.map((c) => {
    if (typeof c === 'string') return { text: c, delayMs: 0 };
    if (c.awaitApproval !== undefined) return { gate: String(c.awaitApproval), tool: String(c.tool ?? 'shell'), timeoutMs: c.timeoutMs, orElse: c.orElse, delayMs: Number(c.delayMs ?? 0) };
    if (c.generate) return { generate: c.generate, delayMs: Number(c.delayMs ?? 0) };
    return { text: String(c.text ?? ''), delayMs: Number(c.delayMs ?? 0) };
  });
}

export function longStream(count, text = 'abcde') {
  const out = [];
  for (let i = 0; i < count; i++) out.push(sseData({ type: 'text', content: text }));
  return out;
}

const APPROVAL_EVENTS = {
  approve: (tool, callId) => ({ type: 'tool_approved', tool, call_id: callId, scope: 'once', message: 'Approved' }),
  approve_for_session: (tool, callId) => ({ type: 'tool_approved', tool, call_id: callId, scope: 'session', message: 'Approved for this session' }),
  deny: (tool, callId) => ({ type: 'tool_denied', tool, call_id: callId, message: 'Denied by user' }),
  redirect: (tool, callId, message) => ({ type: 'tool_redirected', tool, call_id: callId, message: 'Redirected by user', new_instruction: message ?? '' }),
};

function send(res, status, body, headers = {}) {
  if (res.headersSent || res.destroyed) return;
  const text = body === undefined ? '' : JSON.stringify(body);
  res.writeHead(status, { ...CORS_HEADERS, ...(text ? { 'Content-Type': 'application/json' } : {}), ...headers });
  res.end(text);
}

async function readBody(req) {
  const parts = [];
  for await (const part of req) parts.push(part);
  const text = Buffer.concat(parts).toString('utf8');
  if (text === '') return { ok: true, value: undefined, text };
  try {
    return { ok: true, value: JSON.parse(text), text };
  } catch {
    return { ok: false, text };
  }
}

// `chat(body, newId)`, when given, writes the script of a chat that no test queued (the
// default echoes the message).
export async function startFakeOrchestrator({ port = 0, host = '127.0.0.1', chat } = {}) {
  let state = initialState();
  const requests = [];
  const scripts = new Map(); // path -> list of scripts, used once each
  const openStreams = new Set();
  // The open event streams of each investigation, so a cancel can end them.
  const eventStreams = new Map();

  const newId = (prefix) => `${prefix}-${state.nextId++}`;

  function scriptStream(path, script) {
    if (!scripts.has(path)) scripts.set(path, []);
    scripts.get(path).push(toChunks(script));
  }

  // Waiters for tool approvals by call id, and answers that came first.
  const approvalWaiters = new Map();
  const approvalAnswers = new Map();
  // One record per stream: where it ended and whether the client closed it first.
  const streams = [];
  // Failures on demand: {method, path, status, count}.
  let failures = [];

  function waitApproval(callId, timeoutMs, closed) {
    if (approvalAnswers.has(callId)) {
      const answer = approvalAnswers.get(callId);
      approvalAnswers.delete(callId);
      return Promise.resolve(answer);
    }
    return new Promise((resolve) => {
      let timer;
      const done = (value) => {
        clearTimeout(timer);
        approvalWaiters.delete(callId);
        resolve(value);
      };
      approvalWaiters.set(callId, done);
      closed.then(() => done(null));
      if (timeoutMs !== undefined) timer = setTimeout(() => done({ timeout: true }), Number(timeoutMs));
    });
  }

  // The session a chat stream belongs to follows what the stream says: the
  // user message, then the answer's parts, "busy" while it runs.
  function sessionFollower(body) {
    let s = null;
    let answer = null;
    const ensure = (id) => {
      if (s) return;
      s = session(id);
      const message = String(body?.message ?? '');
      if (!s) {
        s = { id, title: message.slice(0, 40) || 'New chat', status: 'busy', time: { updated: Math.floor(Date.now() / 1000) }, messages: [], todos: [] };
        state.sessions.unshift(s);
      }
      s.status = 'busy';
      s.messages.push({ role: 'user', content: message, parts: [{ type: 'text', text: message }] });
      answer = { role: 'assistant', content: '', parts: [] };
      s.messages.push(answer);
    };
    const addText = (type, text) => {
      const last = answer.parts.at(-1);
      if (last && last.type === type) last.text += text;
      else answer.parts.push({ type, text });
      if (type === 'text') answer.content += text;
    };
    let buffer = '';
    return {
      write(text) {
        buffer += text;
        const lines = buffer.split('\n');
        buffer = lines.pop();
        for (const line of lines) {
          if (!line.startsWith('data: ') || line.trim() === 'data: [DONE]') continue;
          let e;
          try {
            e = JSON.parse(line.slice(6));
          } catch {
            continue;
          }
          if (!isObject(e)) continue;
          if (typeof e.session_id === 'string' && !s) ensure(e.session_id);
          if (!s) continue;
          if (e.type === 'text') addText('text', String(e.content ?? ''));
          else if (e.type === 'reasoning_text') addText('reasoning', String(e.content ?? ''));
          else if (e.type === 'tool_call_start') answer.parts.push({ type: 'tool', tool_name: e.tool, arguments: e.arguments, call_id: e.call_id, state: 'running' });
          else if (e.type === 'tool_call_end') {
            const part = answer.parts.find((p) => p.type === 'tool' && p.call_id === e.call_id);
            if (part) Object.assign(part, { result: e.result, success: e.success, state: 'completed' });
          }
          s.time.updated = Math.floor(Date.now() / 1000);
        }
      },
      finish() {
        if (!s) return;
        s.status = 'idle';
        s.time.updated = Math.floor(Date.now() / 1000);
        if (answer.parts.length === 0) s.messages.splice(s.messages.indexOf(answer), 1);
      },
    };
  }

  // onEnd(ended) runs when the script stops: ended is true when it ran to its end.
  function stream(req, res, path, fallback, body, onEnd) {
    const queued = scripts.get(path);
    const scripted = queued && queued.length > 0;
    const chunks = scripted ? queued.shift() : toChunks(fallback());
    if (scripted) onEnd = undefined;
    const record = { path, body, sentChunks: 0, closedEarly: false, closedAtChunk: null, ended: false };
    streams.push(record);
    const follower = path === '/api/chat' ? sessionFollower(body) : null;
    res.writeHead(200, { ...CORS_HEADERS, 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
    res.flushHeaders();
    let stopped = false;
    let markClosed;
    const closed = new Promise((r) => (markClosed = r));
    const stop = () => {
      if (!stopped && !record.ended) {
        record.closedEarly = true;
        record.closedAtChunk = record.sentChunks;
      }
      stopped = true;
      openStreams.delete(stop);
      markClosed();
    };
    openStreams.add(stop);
    res.on('close', stop);
    const pause = (ms) => (ms > 0 ? Promise.race([new Promise((r) => setTimeout(r, ms)), closed]) : Promise.resolve());
    const write = (text) => {
      if (stopped) return;
      res.write(text);
      record.sentChunks++;
      follower?.write(text);
    };
    void (async () => {
      for (const chunk of chunks) {
        if (stopped) break;
        await pause(chunk.delayMs);
        if (stopped) break;
        if (chunk.gate !== undefined) {
          const answer = await waitApproval(chunk.gate, chunk.timeoutMs, closed);
          if (stopped || answer === null) break;
          if (answer.timeout) write(sseData({ type: 'tool_timeout', tool: chunk.tool, call_id: chunk.gate, message: 'Approval timed out' }));
          else write(sseData((APPROVAL_EVENTS[answer.decision] ?? APPROVAL_EVENTS.deny)(chunk.tool, chunk.gate, answer.message)));
          const approved = !answer.timeout && String(answer.decision ?? '').startsWith('approve');
          if (!approved && Array.isArray(chunk.orElse)) {
            for (const text of chunk.orElse) write(String(text));
            break;
          }
        } else if (chunk.generate) {
          const { count = 1000, text, size = 5, events, durationMs = 0 } = chunk.generate;
          const piece = text ?? 'abcdefghij'.repeat(Math.ceil(size / 10)).slice(0, size);
          const templates = Array.isArray(events) && events.length > 0 ? events.map((e) => JSON.stringify(e)) : null;
          const started = Date.now();
          for (let i = 0; i < count && !stopped; i++) {
            if (durationMs > 0) {
              // Behind time, the due events go out together.
              const wait = started + (i * durationMs) / count - Date.now();
              if (wait > 0) await pause(wait);
              if (stopped) break;
            }
            write(templates ? `data: ${templates[i % templates.length].replaceAll('{i}', String(i))}\n\n` : sseData({ type: 'text', content: piece }));
            // Let the socket drain now and then.
            if (durationMs <= 0 && i % 500 === 499) await pause(1);
          }
        } else {
          write(chunk.text);
        }
      }
      record.ended = !stopped;
      follower?.finish();
      onEnd?.(record.ended);
      if (!stopped) {
        stop();
        res.end();
      }
    })();
    return () => {
      if (stopped) return;
      stop();
      res.end();
    };
  }

  function session(id) {
    return state.sessions.find((s) => s.id === id);
  }

  function defaultChat(body) {
    const sessionId = typeof body?.session_id === 'string' && body.session_id ? body.session_id : newId('s');
    const answer = `You said: ${body?.message ?? ''}`;
    return [
      sseData({ type: 'session', session_id: sessionId, trace_id: newId('t') }),
      sseData({ type: 'iteration_start', iteration: 1 }),
      sseData({ type: 'text', content: answer }),
      ': ping\n\n',
      sseData({ type: 'usage', tokens: { input: 12, output: 8 } }),
      sseData({ type: 'done', reason: 'stop' }),
      'data: [DONE]\n\n',
    ];
  }

  function defaultInvestigation(body) {
    const taskId = newId('task');
    const task = {
      task_id: taskId,
      title: String(body?.prompt ?? 'Investigation').slice(0, 60),
      status: 'processed',
      severity: 'medium',
      tags: [],
      duration: 0,
      created_at: new Date().toISOString(),
      resolved: 'no',
      events: [],
      sub_tasks: [],
    };
    state.tasks.unshift(task);
    state.investigations[taskId] = {
      task_id: taskId,
      model: body?.model ?? 'openai/gpt-4o-mini',
      prompt: body?.prompt ?? '',
      context: { kubecontext: body?.context?.kubecontext ?? '', namespace: '' },
      resource_context: body?.resource_context ?? [],
      log_context: body?.log_context ?? [],
      created_at: task.created_at,
    };
    return [sseData({ type: 'investigation_started', task_id: taskId, title: task.title }), ': ping\n\n', sseData({ type: 'done' })];
  }

  // What a running investigation reports, one of every live type. The
  // events' gap (state.investigationEventDelayMs, default 100) lets a page
  // show them arriving.
  function liveEvents(id) {
    const at = (n) => new Date(Date.now() + n * 1000).toISOString();
    const subTask = { _agent_type: 'logging', subject: 'Pod logs read', status: 1, reason: 'The container exits with code 137.', goal: 'Find errors in logs', plan: [{ tool_name: 'kubectl', arguments: { command: 'kubectl logs web-1' }, output: '{"command":"kubectl logs web-1","output":"OOMKilled"}' }], discovery: 'Out of memory.' };
    const title = state.tasks.find((t) => t.task_id === id)?.title ?? 'Investigation';
    return [
      { type: 'investigation_started', task_id: id, title },
      { type: 'investigation_plan', plan: [{ description: 'Read the pod logs' }, { description: 'Check the memory limits' }] },
      { type: 'tool_call', tool_name: 'create_todo', arguments: { content: 'Read the pod logs', priority: 'high' }, timestamp: at(1) },
      { type: 'tool_call', tool_name: 'kubectl', title: 'Listing pods', arguments: { content: 'kubectl get pods' }, timestamp: at(2) },
      { type: 'analysis_step', title: 'Reading pods', tool_name: 'kubectl', detail: 'Read 3 pods', status: 'completed', timestamp: at(3) },
      { type: 'agent_phase_complete', sub_task: subTask },
      { type: 'pattern_confidence', confidence: 85, matched_pattern: 'OOMKilled' },
      // Half a minute past the hour, so that a page whose clock was read a moment earlier still says "1h ago".
      { type: 'impact_analysis', impact_duration: 120, service_affected: 2, impacted_since: Math.floor(Date.now() / 1000) - 3630 },
      { type: 'confidence_complete', confidence: 90, matched_pattern: 'OOMKilled', services_affected: 2, impacted_since: new Date(Date.now() - 3_630_000).toISOString() },
      { type: 'task_duration', duration: 65 },
      { type: 'investigation_summary', summary: 'The **web** container runs out of memory.' },
      { type: 'investigation_remediation', remediation: '- Raise the memory limit to `512Mi`' },
      { type: 'investigation_complete' },
      { type: 'done' },
    ];
  }

  function investigationEvents(id) {
    const delayMs = Number(state.investigationEventDelayMs ?? 100);
    return liveEvents(id).map((e) => ({ text: sseData(e), delayMs }));
  }

  // A live stream that ran to its end leaves the task completed with what it said.
  function finishInvestigation(id, ended) {
    const task = state.tasks.find((t) => t.task_id === id);
    if (!ended || !task || task.status !== 'processed') return;
    const events = liveEvents(id);
    Object.assign(task, {
      status: 'completed',
      duration: 65,
      events,
      sub_tasks: [events[5].sub_task],
      pattern_confidence: 90,
      matched_pattern: 'OOMKilled',
      impact: { impact_duration: 120, service_affected: 2, impacted_since: events[7].impacted_since },
      summary: events[10].summary,
      remediation: events[11].remediation,
    });
  }

  // The server states follow the configuration: each configured server with
  // its type, address or command and its variable names (values masked).
  // Connection, tool count and error come from seeded states by name;
  // seeded states of servers not configured are listed as they are.
  function mcpStates() {
    const seeded = new Map((state.mcpServerStates ?? []).map((s) => [s.name, s]));
    const configured = Object.entries(state.mcp?.mcpServers ?? {}).map(([name, c]) => {
      const seed = seeded.get(name) ?? {};
      const process = c.command !== undefined || c.transport === 'stdio';
      return {
        name,
        type: process ? 'stdio' : 'sse',
        url: process ? '' : String(c.url ?? ''),
        command: process ? String(c.command ?? '') : '',
        args: Array.isArray(c.args) ? c.args : [],
        env: Object.fromEntries(Object.keys(c.env ?? {}).map((k) => [k, '********'])),
        connected: seed.connected ?? false,
        tools_count: seed.tools_count ?? (state.mcpTools[name]?.length ?? 0),
        error: seed.error ?? '',
      };
    });
    const names = new Set(configured.map((s) => s.name));
    return [...configured, ...(state.mcpServerStates ?? []).filter((s) => !names.has(s.name))];
  }

  async function route(req, res, url) {
    const method = req.method ?? 'GET';
    const path = url.pathname;
    const parsed = await readBody(req);
    const record = { method, path, query: Object.fromEntries(url.searchParams), headers: req.headers, body: parsed.ok ? parsed.value : parsed.text };
    if (!path.startsWith('/__fake/')) requests.push(record);

    if (method === 'OPTIONS') {
      res.writeHead(204, CORS_HEADERS);
      res.end();
      return;
    }
    if (!parsed.ok) return send(res, 400, { error: 'invalid JSON body' });
    const body = parsed.value;

    // Control routes for tests in other processes.
    if (path === '/__fake/requests' && method === 'GET') return send(res, 200, requests);
    if (path === '/__fake/reset' && method === 'POST') {
      state = initialState();
      requests.length = 0;
      scripts.clear();
      streams.length = 0;
      failures = [];
      approvalAnswers.clear();
      return send(res, 200, { status: 'reset' });
    }
    if (path === '/__fake/stream' && method === 'POST') {
      if (typeof body?.path !== 'string' || !Array.isArray(body?.chunks)) return send(res, 400, { error: 'need path and chunks' });
      scriptStream(body.path, body.chunks);
      return send(res, 200, { status: 'scripted' });
    }
    if (path === '/__fake/fail' && method === 'POST') {
      if (typeof body?.path !== 'string') return send(res, 400, { error: 'need path' });
      failures.push({ method: String(body.method ?? 'GET').toUpperCase(), path: body.path, status: Number(body.status ?? 500), count: Number(body.count ?? 1) });
      return send(res, 200, { status: 'armed' });
    }
    if (path === '/__fake/streams' && method === 'GET') return send(res, 200, streams.map(({ body: _b, ...r }) => r));
    if (path === '/__fake/state' && method === 'GET') return send(res, 200, state);
    if (path === '/__fake/state' && method === 'PATCH') {
      state = { ...state, ...body };
      return send(res, 200, { status: 'updated' });
    }

    // An armed failure answers in place of the route, as often as asked.
    const failure = failures.find((f) => f.count > 0 && f.method === method && (f.path === path || `${BASE}${f.path}` === path));
    if (failure) {
      failure.count--;
      return send(res, failure.status, { error: 'injected failure' });
    }

    if (path === '/health' && method === 'GET') return send(res, 200, { status: 'healthy' });
    // Stand-ins for the public model catalogue and the MCP marketplace list.
    if (path === '/api/v1/models' && method === 'GET') return send(res, 200, { data: state.catalogue });
    if (path.endsWith('/servers.json') && method === 'GET') return send(res, 200, { servers: state.marketplace });
    if (!path.startsWith(`${BASE}/api/`)) return send(res, 404, { error: 'not found' });
    const parts = path.slice(BASE.length + 5).split('/').map(decodeURIComponent);
    const [, second, third] = parts;
    const key = routeKey(method, parts);

    switch (key) {
      case 'POST handle':
        // The service's event watcher posts each change here; the body stays in the request log.
        return send(res, 200, {});
      case 'GET auth/user':
        return send(res, 200, { id: 'guest', email: 'guest@localhost', name: 'Guest' });
      case 'GET config':
        return send(res, 200, state.settings);
      case 'PATCH config':
        if (!isObject(body?.config)) return send(res, 400, { error: 'config must be an object' });
        state.settings = mergePatch(state.settings, body.config);
        return send(res, 200, state.settings);
      case 'GET mcp':
        return send(res, 200, state.mcp);
      case 'PATCH mcp':
        if (!isObject(body?.mcp)) return send(res, 400, { error: 'mcp must be an object' });
        state.mcp = structuredClone(body.mcp);
        return send(res, 200, state.mcp);
      case 'DELETE mcp/:':
        if (!state.mcp.mcpServers?.[second]) return send(res, 404, { error: 'server not found' });
        delete state.mcp.mcpServers[second];
        return send(res, 200, { status: 'deleted' });
      case 'GET mcp/servers':
        return send(res, 200, mcpStates());
      case 'GET mcp/servers/:/tools':
        return send(res, 200, state.mcpTools[third] ?? []);
      case 'GET agents/denylist':
        return send(res, 200, { denyList: state.settings.agents?.denyList ?? [] });
      case 'GET rules/user':
      case 'GET rules/cluster':
        return send(res, 200, { content: state.rules[second] });
      case 'PUT rules/user':
      case 'PUT rules/cluster':
        state.rules[second] = String(body?.content ?? '');
        return send(res, 200, { status: 'updated' });
      case 'GET kubeignore':
        return send(res, 200, { content: state.kubeignore });
      case 'PUT kubeignore':
        state.kubeignore = String(body?.content ?? '');
        return send(res, 200, { status: 'updated' });
      case 'GET clusters/:':
        if (!state.clusters[second]) return send(res, 404, { error: 'cluster configuration not found' });
        return send(res, 200, { config: state.clusters[second] });
      case 'PUT clusters/:':
        if (!isObject(body?.config)) return send(res, 400, { error: 'config must be an object' });
        state.clusters[second] = { ...(state.clusters[second] ?? {}), ...body.config };
        return send(res, 200, { cluster_name: second, config: state.clusters[second] });
      case 'GET models':
        // state.customModels: enabled models the full list does not know.
        return send(res, 200, [...state.models.filter((m) => m.enabled), ...(state.customModels ?? [])]);
      case 'GET models/all':
        return send(res, 200, state.models);
      case 'POST models/enable':
      case 'POST models/disable': {
        const found = state.models.find((m) => m.provider_id === body?.provider_id && m.id === body?.model_id);
        if (!found) {
          // A model the full list lacks (one from the catalogue) is kept among the custom ones.
          const custom = state.customModels ?? [];
          const same = (m) => m.provider_id === body?.provider_id && m.id === body?.model_id;
          if (second === 'enable' && typeof body?.provider_id === 'string' && typeof body?.model_id === 'string') {
            if (!custom.some(same)) custom.push({ id: body.model_id, name: body.model_id, provider_id: body.provider_id, full_id: `${body.provider_id}/${body.model_id}`, enabled: true });
            state.customModels = custom;
            return send(res, 200, { status: 'ok' });
          }
          if (second === 'disable' && custom.some(same)) {
            state.customModels = custom.filter((m) => !same(m));
            return send(res, 200, { status: 'ok' });
          }
          return send(res, 404, { error: 'model not found' });
        }
        found.enabled = second === 'enable';
        return send(res, 200, { status: 'ok' });
      }
      case 'GET session': {
        const limit = Number(url.searchParams.get('limit') ?? 20);
        return send(res, 200, { sessions: state.sessions.slice(0, limit).map(({ id, title, status, time }) => ({ id, title, status, time })) });
      }
      case 'DELETE session/:':
        if (!session(second)) return send(res, 404, { error: 'session not found' });
        state.sessions = state.sessions.filter((s) => s.id !== second);
        return send(res, 200, { status: 'deleted' });
      case 'GET session/:/messages': {
        const s = session(second);
        if (!s) return send(res, 404, { error: 'session not found' });
        const limit = Number(url.searchParams.get('limit') ?? 100);
        return send(res, 200, { messages: s.messages.slice(-limit), count: s.messages.length });
      }
      case 'GET session/:/todos': {
        const s = session(second);
        if (!s) return send(res, 404, { error: 'session not found' });
        return send(res, 200, { todos: s.todos });
      }
      case 'POST execute':
        return send(res, 200, { command: String(body?.command ?? ''), output: `ran: ${body?.command ?? ''}`, success: true });
      case 'POST chat/tool-approval': {
        const callId = String(body?.call_id ?? '');
        const answer = { decision: body?.decision, message: body?.message };
        const waiter = approvalWaiters.get(callId);
        if (waiter) waiter(answer);
        else approvalAnswers.set(callId, answer);
        return send(res, 200, { status: 'ok' });
      }
      case 'GET tasks': {
        // state.ignoreTaskLimit: every task whatever the limit (a benchmark's long list).
        const limit = state.ignoreTaskLimit ? state.tasks.length : Number(url.searchParams.get('limit') ?? 50);
        return send(res, 200, { tasks: state.tasks.slice(0, limit) });
      }
      case 'GET tasks/:': {
        const task = state.tasks.find((t) => t.task_id === second);
        return task ? send(res, 200, task) : send(res, 404, { error: 'task not found' });
      }
      case 'PATCH tasks/:': {
        const task = state.tasks.find((t) => t.task_id === second);
        if (!task) return send(res, 404, { error: 'task not found' });
        if (body?.resolved !== 'yes' && body?.resolved !== 'no') return send(res, 400, { error: 'resolved must be yes or no' });
        task.resolved = body.resolved;
        return send(res, 200, task);
      }
      case 'GET investigate/:':
        return state.investigations[second] ? send(res, 200, state.investigations[second]) : send(res, 404, { error: 'investigation not found' });
      case 'POST investigate/:/cancel': {
        const task = state.tasks.find((t) => t.task_id === second);
        if (!task) return send(res, 404, { error: 'task not found' });
        task.status = 'cancelled';
        for (const end of eventStreams.get(second) ?? []) end();
        eventStreams.delete(second);
        return send(res, 200, { status: 'cancelled' });
      }
      case 'DELETE investigate/:':
        if (!state.investigations[second]) return send(res, 404, { error: 'investigation not found' });
        delete state.investigations[second];
        state.tasks = state.tasks.filter((t) => t.task_id !== second);
        return send(res, 200, { status: 'deleted', message: 'Investigation deleted' });
      case 'POST analytics/send-event':
        state.usageEvents.push({ event: body?.event, properties: body?.properties ?? {} });
        return send(res, 200, { status: 'ok' });

      // Streamed answers.
      case 'POST chat':
        return stream(req, res, '/api/chat', () => (chat ? chat(body, newId) : defaultChat(body)), body);
      case 'POST investigate':
        return stream(req, res, '/api/investigate', () => defaultInvestigation(body));
      case 'GET investigate/:/event':
      {
        const end = stream(req, res, `/api/investigate/${second}/event`, () => investigationEvents(second), undefined, (ended) => {
          eventStreams.get(second)?.delete(end);
          finishInvestigation(second, ended);
        });
        if (!eventStreams.has(second)) eventStreams.set(second, new Set());
        eventStreams.get(second).add(end);
        return;
      }
      case 'POST generate/title':
        return stream(req, res, '/api/generate/title', () => [
          sseData({ type: 'title_token', token: 'Investigation ' }),
          sseData({ type: 'title_token', token: 'summary' }),
          sseData({ type: 'title_complete', title: 'Investigation summary' }),
        ]);
      case 'POST analyze/events':
      case 'POST analyze/logs':
        return stream(req, res, `/api/analyze/${second}`, () => [
          sseData({ trace_id: newId('t') }),
          sseData({ text: 'No problems found.' }),
          ': ping\n\n',
          sseData({ done: true }),
          'data: [DONE]\n\n',
        ]);
      case 'POST security/chat':
        return stream(req, res, '/api/security/chat', () => [sseData({ text: 'Set runAsNonRoot: true.' }), sseData({ done: true })]);
      default:
        return send(res, 404, { error: 'not found' });
    }
  }

  const server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://localhost');
    route(req, res, url).catch((error) => {
      console.error('fake orchestrator:', error);
      send(res, 500, { error: String(error?.message ?? error) });
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const address = server.address();
  return {
    port: address.port,
    url: `http://${host}:${address.port}`,
    requests,
    get state() {
      return state;
    },
    scriptStream,
    streams,
    close() {
      for (const stop of [...openStreams]) stop();
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const i = process.argv.indexOf('--port');
  const port = i > 0 ? Number(process.argv[i + 1]) : 4689;
  const host = process.env.ZX_FAKE_ORCHESTRATOR_HOST ?? '127.0.0.1';
  const fake = await startFakeOrchestrator({ port, host });
  console.log(`listening ${fake.port}`);
  const stop = () => fake.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}
