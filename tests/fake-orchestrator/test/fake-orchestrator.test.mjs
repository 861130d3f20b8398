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

  test('each remediation data line is whole within one chunk', async () => {
    const chunks = await readChunks('/security/chat', { message: 'fix' });
    for (const chunk of chunks) for (const line of chunk.split('\n').filter(Boolean)) JSON.parse(line.slice(6));
  });
});
