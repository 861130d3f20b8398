import assert from 'node:assert/strict';
import { request } from 'node:http';
import { after, before, beforeEach, describe, test } from 'node:test';
import { startFakeOrchestrator } from '../fake-orchestrator.mjs';
import { mergePatch } from '../state.mjs';

let fake;
before(async () => {
  fake = await startFakeOrchestrator();
});
after(() => fake.close());
beforeEach(() => fetch(`${fake.url}/__fake/reset`, { method: 'POST' }));

const api = (path) => `${fake.url}/orchestrator/api${path}`;
async function call(method, path, body) {
  const res = await fetch(api(path), {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, headers: res.headers, body: text ? JSON.parse(text) : undefined };
}

// Reads a streamed reply chunk by chunk, as the client sees it.
async function readChunks(path, body) {
  const res = await fetch(api(path), {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(res.headers.get('content-type'), 'text/event-stream');
  const chunks = [];
  const decoder = new TextDecoder();
  for await (const chunk of res.body) chunks.push(decoder.decode(chunk, { stream: true }));
  return chunks;
}

const dataObjects = (text) =>
  text
    .split('\n')
    .filter((l) => l.startsWith('data: ') && l !== 'data: [DONE]')
    .map((l) => JSON.parse(l.slice(6)));

describe('merge patch', () => {
  test('merges objects member by member, removes on null, replaces arrays and scalars', () => {
    const doc = { agents: { webSearch: true, recon: false, denyList: ['a'] }, general: { language: 'en' } };
    assert.deepEqual(mergePatch(doc, { agents: { recon: true, denyList: ['b'] }, general: null, extra: { x: 1 } }), {
      agents: { webSearch: true, recon: true, denyList: ['b'] },
      extra: { x: 1 },
    });
    assert.deepEqual(doc.agents.denyList, ['a'], 'the target is not changed in place');
  });
});

describe('routes', () => {
  test('health, the user route and CORS preflight', async () => {
    const health = await fetch(`${fake.url}/health`);
    assert.deepEqual(await health.json(), { status: 'healthy' });
    assert.equal(health.headers.get('access-control-allow-origin'), '*');
    assert.equal((await call('GET', '/auth/user')).status, 200);
    const preflight = await fetch(api('/config'), { method: 'OPTIONS' });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers.get('access-control-allow-headers'), 'Content-Type, Accept');
    assert.equal(preflight.headers.get('access-control-allow-methods'), 'GET,POST,PUT,PATCH,DELETE');
  });

  test('a nested settings PATCH keeps the sibling settings', async () => {
    await call('PATCH', '/config', { config: { agents: { recon: true } } });
    await call('PATCH', '/config', { config: { models: { providers: { anthropic: { apiKey: 'a2V5', enabled: true } } } } });
    const { body } = await call('GET', '/config');
    assert.deepEqual(body.agents, { webSearch: false, recon: true, denyList: [] });
    assert.deepEqual(Object.keys(body.models.providers).sort(), ['anthropic', 'ollama', 'openai']);
    assert.equal(body.general.usageAnalytics, true);
    assert.equal((await call('PATCH', '/config', { notConfig: 1 })).status, 400);
  });

  test('cluster configurations: 404 until written, then merged by key', async () => {
    assert.equal((await call('GET', '/clusters/kind-dev')).status, 404);
    await call('PUT', '/clusters/kind-dev', { cluster_name: 'kind-dev', config: { prometheus: { namespace: 'mon', service_address: 'p:9090' } } });
    await call('PUT', '/clusters/kind-dev', { cluster_name: 'kind-dev', config: { loki: { namespace: 'logs', service_address: 'l:3100', enabled: true } } });
    const { status, body } = await call('GET', '/clusters/kind-dev');
    assert.equal(status, 200);
    assert.deepEqual(Object.keys(body.config).sort(), ['loki', 'prometheus']);
    assert.equal((await call('GET', `/clusters/${encodeURIComponent('arn:x/y')}`)).status, 404);
  });

  test('models: the first enabled one is the default, and enable/disable toggle the list', async () => {
    const enabled = (await call('GET', '/models')).body;
    assert.equal(enabled[0].full_id, 'openai/gpt-4o-mini');
    await call('POST', '/models/enable', { provider_id: 'anthropic', model_id: 'claude-sonnet' });
    await call('POST', '/models/disable', { provider_id: 'openai', model_id: 'gpt-4o' });
    const ids = (await call('GET', '/models')).body.map((m) => m.full_id);
    assert.deepEqual(ids, ['openai/gpt-4o-mini', 'anthropic/claude-sonnet']);
    assert.equal((await call('GET', '/models/all')).body.length, 3);
  });

  test('rules, ignore rules and tasks round-trip', async () => {
    await call('PUT', '/rules/user', { content: 'be brief' });
    await call('PUT', '/kubeignore', { content: 'secrets/*' });
    assert.deepEqual((await call('GET', '/rules/user')).body, { content: 'be brief' });
    assert.deepEqual((await call('GET', '/kubeignore')).body, { content: 'secrets/*' });
    const started = dataObjects((await readChunks('/investigate', { prompt: 'why is web down' })).join(''));
    const taskId = started[0].task_id;
    assert.equal((await call('PATCH', `/tasks/${taskId}`, { resolved: 'yes' })).body.resolved, 'yes');
    assert.deepEqual((await call('POST', `/investigate/${taskId}/cancel`)).body, { status: 'cancelled' });
    assert.equal((await call('GET', '/tasks?limit=100')).body.tasks[0].task_id, taskId);
    assert.equal((await call('DELETE', `/investigate/${taskId}`)).body.status, 'deleted');
    assert.equal((await call('GET', `/tasks/${taskId}`)).status, 404);

    const tasks = ['a', 'b', 'c'].map((task_id) => ({ task_id }));
    await fetch(`${fake.url}/__fake/state`, { method: 'PATCH', body: JSON.stringify({ tasks }) });
    assert.equal((await call('GET', '/tasks?limit=2')).body.tasks.length, 2);
    await fetch(`${fake.url}/__fake/state`, { method: 'PATCH', body: JSON.stringify({ ignoreTaskLimit: true }) });
    assert.equal((await call('GET', '/tasks?limit=2')).body.tasks.length, 3);
  });

  test('records every request with its headers and body', async () => {
    await call('POST', '/execute', { kubecontext: 'dev', command: 'kubectl get ns' });
    const recorded = await (await fetch(`${fake.url}/__fake/requests`)).json();
    const last = recorded.at(-1);
    assert.equal(last.path, '/orchestrator/api/execute');
    assert.equal(last.headers['content-type'], 'application/json');
    assert.deepEqual(last.body, { kubecontext: 'dev', command: 'kubectl get ns' });
  });

  test('the event webhook answers 200 and keeps the posted message', async () => {
    const message = { eventmeta: { kind: 'Pod', name: 'web-1', namespace: 'shop', reason: 'Created', host: 'dev' }, text: 'x', time: '2026-12-19T12:00:00Z' };
    const r = await call('POST', '/handle', message);
    assert.equal(r.status, 200);
    const recorded = await (await fetch(`${fake.url}/__fake/requests`)).json();
    assert.deepEqual(recorded.at(-1).body, message);
  });
});

describe('streams', () => {
  test('the default chat stream: session first, ping lines, done, then the end marker; the session is kept', async () => {
    const text = (await readChunks('/chat', { message: 'hello' })).join('');
    const objects = dataObjects(text);
    assert.equal(objects[0].type, 'session');
    assert.ok(text.includes('\n: ping\n'));
    assert.equal(objects.at(-1).type, 'done');
    assert.ok(text.trimEnd().endsWith('data: [DONE]'));
    const sessionId = objects[0].session_id;
    const { body } = await call('GET', '/session?limit=20');
    assert.equal(body.sessions[0].id, sessionId);
    const messages = (await call('GET', `/session/${encodeURIComponent(sessionId)}/messages?limit=100`)).body;
    assert.deepEqual(messages.messages.map((m) => m.role), ['user', 'assistant']);
  });

  test('a scripted stream arrives in its pieces, a data line split across two', async () => {
    await fetch(`${fake.url}/__fake/stream`, {
      method: 'POST',
      body: JSON.stringify({
        path: '/api/chat',
        chunks: ['data: {"type":"te', { text: 'xt","content":"a"}\n\n', delayMs: 30 }, { text: ': ping\n\n', delayMs: 30 }],
      }),
    });
    const chunks = await readChunks('/chat', { message: 'x' });
    assert.deepEqual(chunks, ['data: {"type":"te', 'xt","content":"a"}\n\n', ': ping\n\n']);
    const next = (await readChunks('/chat', { message: 'y' })).join('');
    assert.equal(dataObjects(next)[0].type, 'session', 'a script is used once');
  });

  test('a client that goes away mid-stream does not disturb the server', async () => {
    fake.scriptStream('/api/chat', ['data: {"type":"text","content":"a"}\n\n', { text: 'late', delayMs: 5000 }]);
    await new Promise((resolve, reject) => {
      const req = request(api('/chat'), { method: 'POST', headers: { 'Content-Type': 'application/json' } }, (res) => {
        res.once('data', () => {
          req.destroy();
          resolve();
        });
      });
      req.on('error', () => {});
      req.once('error', reject);
      req.end('{"message":"x"}');
    });
    assert.equal((await call('GET', '/config')).status, 200);
  });

  test('investigation events, the title stream and the analysis stream', async () => {
    const events = dataObjects((await readChunks('/investigate/task-9/event')).join(''));
    assert.equal(events[0].type, 'investigation_started');
    assert.equal(events.at(-1).type, 'done');
    const title = dataObjects((await readChunks('/generate/title', { task_id: 't', user_prompt: 'p', root_cause: 'r' })).join(''));
    assert.deepEqual(title.at(-1), { type: 'title_complete', title: 'Investigation summary' });
    const analysis = (await readChunks('/analyze/logs', { logs: 'x' })).join('');
    assert.ok(dataObjects(analysis).some((o) => o.done === true));
  });

  test('a live investigation runs, completes with what it reported, and a cancel ends its stream', async () => {
    await fetch(`${fake.url}/__fake/state`, { method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ investigationEventDelayMs: 5 }) });
    const first = dataObjects((await readChunks('/investigate', { prompt: 'one' })).join(''))[0].task_id;
    assert.equal((await call('GET', `/tasks/${first}`)).body.status, 'processed');
    const types = dataObjects((await readChunks(`/investigate/${first}/event`)).join('')).map((e) => e.type);
    for (const type of ['investigation_plan', 'tool_call', 'analysis_step', 'agent_phase_complete', 'impact_analysis', 'investigation_summary', 'investigation_remediation', 'investigation_complete'])
      assert.ok(types.includes(type), type);
    const done = (await call('GET', `/tasks/${first}`)).body;
    assert.equal(done.status, 'completed');
    assert.equal(done.sub_tasks.length, 1);
    assert.ok(done.summary && done.remediation && done.events.length === types.length);

    await fetch(`${fake.url}/__fake/state`, { method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ investigationEventDelayMs: 200 }) });
    const second = dataObjects((await readChunks('/investigate', { prompt: 'two' })).join(''))[0].task_id;
    const reading = readChunks(`/investigate/${second}/event`);
    await new Promise((r) => setTimeout(r, 300));
    await call('POST', `/investigate/${second}/cancel`);
    const seen = dataObjects((await reading).join(''));
    assert.ok(seen.length < types.length);
    assert.equal((await call('GET', `/tasks/${second}`)).body.status, 'cancelled');
  });

  test('MCP states follow the configuration, with seeded connections and masked values', async () => {
    const patch = (value) => fetch(`${fake.url}/__fake/state`, { method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(value) });
    await patch({ mcpServerStates: [{ name: 'fs', connected: true, tools_count: 2, error: '' }], mcpTools: { fs: [{ name: 'read' }, { name: 'write' }] } });
    await call('PATCH', '/mcp', { mcp: { mcpServers: { fs: { command: 'npx', args: ['-y', 'fs'], env: { ROOT: '/secret' }, transport: 'stdio', enabled: true }, web: { url: 'http://127.0.0.1:1/sse', transport: 'sse', enabled: false } } } });
    const states = (await call('GET', '/mcp/servers')).body;
    assert.deepEqual(states.map((s) => [s.name, s.type, s.connected, s.tools_count]), [['fs', 'stdio', true, 2], ['web', 'sse', false, 0]]);
    assert.equal(JSON.stringify(states).includes('/secret'), false);
    assert.deepEqual((await call('GET', '/mcp/servers/fs/tools')).body.map((t) => t.name), ['read', 'write']);
  });

  test('each remediation data line is whole within one chunk', async () => {
    const chunks = await readChunks('/security/chat', { message: 'fix' });
    for (const chunk of chunks) for (const line of chunk.split('\n').filter(Boolean)) JSON.parse(line.slice(6));
  });
});

describe('chat gates, records, sessions and failures', () => {
  const gateScript = (extra = {}) => [
    sseLine({ type: 'session', session_id: 's-gate', trace_id: 't-gate' }),
    sseLine({ type: 'tool_approval_request', tool: 'shell', arguments: { command: 'kubectl delete pod x' }, call_id: 'c1', message: 'May I?' }),
    { awaitApproval: 'c1', ...extra },
    sseLine({ type: 'text', content: 'after' }),
    sseLine({ type: 'done', reason: 'stop' }),
  ];
  const sseLine = (v) => `data: ${JSON.stringify(v)}\n\n`;

  for (const [decision, message, expected] of [
    ['approve', undefined, { type: 'tool_approved', scope: 'once' }],
    ['approve_for_session', undefined, { type: 'tool_approved', scope: 'session' }],
    ['deny', undefined, { type: 'tool_denied' }],
    ['redirect', 'list pods instead', { type: 'tool_redirected', new_instruction: 'list pods instead' }],
  ]) {
    test(`a gate holds the stream until the approval: ${decision}`, async () => {
      fake.scriptStream('/api/chat', gateScript());
      const reading = readChunks('/chat', { message: 'delete it' });
      // The session is busy while the stream waits at the gate.
      for (let i = 0; i < 500 && (await call('GET', '/session?limit=20')).body.sessions[0]?.status !== 'busy'; i++) await new Promise((r) => setTimeout(r, 20));
      assert.equal(fake.streams.at(-1).ended, false);
      await call('POST', '/chat/tool-approval', { trace_id: 's-gate', call_id: 'c1', decision, ...(message ? { message } : {}) });
      const objects = dataObjects((await reading).join(''));
      assert.deepEqual(objects.map((o) => o.type), ['session', 'tool_approval_request', expected.type, 'text', 'done']);
      assert.deepEqual({ ...objects[2], ...expected }, objects[2]);
    });
  }

  test('a gate with orElse ends the stream with those texts unless the call is approved', async () => {
    const orElse = [sseLine({ type: 'text', content: 'not run' }), sseLine({ type: 'done', reason: 'stop' })];
    for (const [decision, types] of [
      ['deny', ['session', 'tool_approval_request', 'tool_denied', 'text', 'done']],
      ['approve', ['session', 'tool_approval_request', 'tool_approved', 'text', 'done']],
    ]) {
      fake.scriptStream('/api/chat', gateScript({ orElse }));
      const reading = readChunks('/chat', { message: 'x' });
      for (let i = 0; i < 500 && (await call('GET', '/session?limit=20')).body.sessions[0]?.status !== 'busy'; i++) await new Promise((r) => setTimeout(r, 20));
      await call('POST', '/chat/tool-approval', { call_id: 'c1', decision });
      const objects = dataObjects((await reading).join(''));
      assert.deepEqual(objects.map((o) => o.type), types);
      assert.equal(objects[3].content, decision === 'deny' ? 'not run' : 'after');
    }
  });

  test('a gate without an answer times out', async () => {
    fake.scriptStream('/api/chat', gateScript({ timeoutMs: 50 }));
    const objects = dataObjects((await readChunks('/chat', { message: 'x' })).join(''));
    assert.equal(objects[2].type, 'tool_timeout');
  });

  test('the session follows the stream: the user message, text, reasoning and tool parts, then idle', async () => {
    fake.scriptStream('/api/chat', [
      sseLine({ type: 'session', session_id: 's-f', trace_id: 't' }),
      sseLine({ type: 'reasoning_text', content: 'thinking' }),
      sseLine({ type: 'text', content: 'A' }),
      sseLine({ type: 'tool_call_start', tool: 'shell', arguments: { command: 'ls' }, call_id: 'k' }),
      sseLine({ type: 'tool_call_end', tool: 'shell', result: 'ok', success: true, call_id: 'k' }),
      sseLine({ type: 'text', content: 'B' }),
      'data: [DONE]\n\n',
    ]);
    await readChunks('/chat', { message: 'hi' });
    const listed = (await call('GET', '/session?limit=20')).body.sessions[0];
    assert.equal(listed.status, 'idle');
    assert.ok(listed.time.updated > 0);
    const { messages } = (await call('GET', '/session/s-f/messages?limit=100')).body;
    assert.deepEqual(messages[0], { role: 'user', content: 'hi', parts: [{ type: 'text', text: 'hi' }] });
    assert.deepEqual(messages[1].parts, [
      { type: 'reasoning', text: 'thinking' },
      { type: 'text', text: 'A' },
      { type: 'tool', tool_name: 'shell', arguments: { command: 'ls' }, call_id: 'k', state: 'completed', result: 'ok', success: true },
      { type: 'text', text: 'B' },
    ]);
  });

  test('records where a client closed a stream, and generates a long one', async () => {
    fake.scriptStream('/api/chat', [sseLine({ type: 'text', content: 'a' }), { text: 'late', delayMs: 5000 }]);
    await new Promise((resolve) => {
      const req = request(api('/chat'), { method: 'POST', headers: { 'Content-Type': 'application/json' } }, (res) => {
        res.once('data', () => {
          req.destroy();
          resolve();
        });
      });
      req.end('{}');
    });
    const deadline = Date.now() + 10_000;
    let records;
    while (Date.now() < deadline) {
      records = (await (await fetch(`${fake.url}/__fake/streams`)).json());
      if (records[0]?.closedEarly) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.deepEqual(records[0], { path: '/api/chat', sentChunks: 1, closedEarly: true, closedAtChunk: 1, ended: false });

    fake.scriptStream('/api/chat', [{ generate: { count: 2000, size: 5 } }, 'data: [DONE]\n\n']);
    const objects = dataObjects((await readChunks('/chat', { message: 'long' })).join(''));
    assert.equal(objects.length, 2000);
    assert.equal(objects.map((o) => o.content).join('').length, 10_000);

    // Given events in turn, numbered, spread over the time asked for.
    const events = [{ type: 'analysis_step', title: 'Step {i}' }, { type: 'title_token', token: '{i} ' }];
    fake.scriptStream('/api/chat', [{ generate: { count: 5, events, durationMs: 300 } }]);
    const started = Date.now();
    const paced = dataObjects((await readChunks('/chat', { message: 'paced' })).join(''));
    assert.ok(Date.now() - started >= 200, 'the events are spread out');
    assert.deepEqual(paced, [
      { type: 'analysis_step', title: 'Step 0' },
      { type: 'title_token', token: '1 ' },
      { type: 'analysis_step', title: 'Step 2' },
      { type: 'title_token', token: '3 ' },
      { type: 'analysis_step', title: 'Step 4' },
    ]);
  });

  test('an armed failure answers its route as often as asked', async () => {
    await fetch(`${fake.url}/__fake/fail`, { method: 'POST', body: JSON.stringify({ method: 'POST', path: '/api/chat/tool-approval', status: 503, count: 1 }) });
    const body = { trace_id: 's', call_id: 'c', decision: 'approve' };
    assert.equal((await call('POST', '/chat/tool-approval', body)).status, 503);
    assert.equal((await call('POST', '/chat/tool-approval', body)).status, 200);
  });
});
