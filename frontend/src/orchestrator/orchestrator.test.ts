import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeDesktop, jsonResponse, type FakeDesktop, type Handler } from '@/desktop/testing';
import * as api from './index';
import { BackendNotRunningError } from './client';
import { chunked } from './testing';

let desktop: FakeDesktop | undefined;
afterEach(() => desktop?.uninstall());

const sse = (pieces: string[]) => new Response(chunked(pieces), { headers: { 'Content-Type': 'text/event-stream' } });
const fail = (status: number, statusText: string) => () => new Response('{"detail":"ignored"}', { status, statusText });

function install(handler: Handler) {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  desktop = installFakeDesktop(handler);
  return desktop;
}

describe('plain operations', () => {
  it.each<[string, () => Promise<unknown>, string]>([
    ['read settings', () => api.getConfig(), 'Failed to fetch settings: 500 Internal Server Error'],
    ['patch settings', () => api.patchConfig({ a: 1 }), 'Failed to patch config: 500 Internal Server Error'],
    ['MCP tools', () => api.listMcpServerTools('k8s'), 'Failed to fetch tools for server k8s: 500 Internal Server Error'],
    ['user rules', () => api.userRules.put('x'), 'Failed to update user rules: 500 Internal Server Error'],
    ['sessions', () => api.listSessions(), 'Failed to fetch sessions: Internal Server Error'],
    ['session messages', () => api.getSessionMessages('s'), 'Failed to fetch session messages: Internal Server Error'],
    ['palette command', () => api.executeCommand('c', 'ls'), 'failed to execute the command'],
    ['chat command', () => api.executeChatCommand('ls', 'c'), 'Command execution failed with status: 500'],
    ['tool approval', () => api.answerToolApproval('t', 'c', 'approve_for_session'), 'Failed to approve_for_session tool call: 500'],
    ['list tasks', () => api.listTasks(), 'Failed to list tasks: 500 Internal Server Error'],
    ['cluster config', () => api.getClusterConfig('dev'), 'Failed to fetch cluster config: 500 Internal Server Error'],
  ])('%s fails with its text', async (_name, run, text) => {
    install(fail(500, 'Internal Server Error'));
    await expect(run()).rejects.toThrow(new Error(text));
  });

  it.each<[string, unknown, string]>([
    ['a refused connection', new TypeError('Could not connect to 127.0.0.1: Connection refused'), "The assistant's backend is not running: Could not connect to 127.0.0.1: Connection refused"],
    [
      "a port the app would not send to",
      new TypeError('The assistant\'s backend is not running: 127.0.0.1:4689 is held by the account "nobody" (uid 65534)'),
      'The assistant\'s backend is not running: 127.0.0.1:4689 is held by the account "nobody" (uid 65534)',
    ],
  ])('says the backend is not running on %s, on both roads', async (_name, failure, text) => {
    install(() => Promise.reject(failure));
    // A TypeError still, as fetch reports a request with no answer.
    await expect(api.patchConfig({ models: {} })).rejects.toThrow(new BackendNotRunningError(text));
    await expect(api.getTask('t')).rejects.toThrow(new BackendNotRunningError(text));
    await expect(api.getTask('t')).rejects.toBeInstanceOf(TypeError);
  });

  it('answers 404 on a cluster configuration with its own text', async () => {
    install(fail(404, 'Not Found'));
    await expect(api.getClusterConfig('kind-dev')).rejects.toThrow(new Error("Cluster 'kind-dev' configuration not found"));
  });

  it('takes each operation on its road with encoded path values and JSON headers', async () => {
    const d = install(() => jsonResponse(200, { tasks: [{ task_id: 't' }] }));
    await api.putClusterConfig('arn:a/b', { loki: { enabled: true } });
    await api.deleteSession('a/b c');
    expect(await api.listTasks(100)).toEqual([{ task_id: 't' }]);
    const seen = d.requests.map(({ road, request }) => [road, request.method, request.url, request.headers.get('content-type')]);
    expect(seen).toEqual([
      ['bridge', 'PUT', 'http://127.0.0.1:4689/orchestrator/api/clusters/arn%3Aa%2Fb', 'application/json'],
      ['bridge', 'DELETE', 'http://127.0.0.1:4689/orchestrator/api/session/a%2Fb%20c', null],
      ['plugin', 'GET', 'http://127.0.0.1:4689/orchestrator/api/tasks?limit=100', null],
    ]);
    expect(await d.requests[0]!.request.json()).toEqual({ cluster_name: 'arn:a/b', config: { loki: { enabled: true } } });
  });

  it('answers a task list that is a bare array as it is', async () => {
    install(() => jsonResponse(200, [{ task_id: 'a' }]));
    expect(await api.listTasks()).toEqual([{ task_id: 'a' }]);
  });
});

describe('settings readings', () => {
  it.each<[unknown, string]>([
    [undefined, 'openai/gpt-4o-mini'],
    [{ provider: 'default', model: 'x' }, 'openai/gpt-4o-mini'],
    [{ provider: 'anthropic', model: '' }, 'openai/gpt-4o-mini'],
    [{ provider: 'anthropic', model: 'claude-x' }, 'anthropic/claude-x'],
  ])('agent model for %j is %s', async (entry, model) => {
    install(() => jsonResponse(200, { agentModelMapping: entry === undefined ? {} : { chat: entry } }));
    expect(await api.getAgentModel('chat')).toBe(model);
  });

  it('answers the default model when the settings cannot be read', async () => {
    install(fail(503, 'Service Unavailable'));
    expect(await api.getAgentModel('logAnalyzer')).toBe('openai/gpt-4o-mini');
  });

  it('writes the read-only flag as a nested partial document', async () => {
    const d = install(() => new Response(null, { status: 204 }));
    await api.setReconFlag(true);
    expect(d.requests[0]!.request.method).toBe('PATCH');
    expect(await d.requests[0]!.request.json()).toEqual({ config: { agents: { recon: true } } });
  });

  it('captureEvent sends nothing while disabled and reports failures as values', async () => {
    const d = install(fail(502, 'Bad Gateway'));
    expect(await api.captureEvent(false, 'x')).toEqual({ success: false, message: 'Analytics disabled in settings' });
    expect(d.requests).toHaveLength(0);
    expect(await api.captureEvent(true, 'settings_changed')).toEqual({
      success: false,
      message: 'Error: Analytics request failed with status: 502',
    });
    expect(d.requests[0]!.road).toBe('plugin');
    expect(await d.requests[0]!.request.json()).toEqual({ event: 'settings_changed', properties: {} });
  });
});

describe('streamed operations', () => {
  it('streams a chat on the plugin road with event-stream headers', async () => {
    const d = install(() => sse(['data: {"type":"text","content":"hi"}\n', 'data: [DONE]\n']));
    const onText = vi.fn();
    const onDone = vi.fn();
    await api.streamChat({ message: 'hello', model: 'openai/gpt-4o-mini' }, { onText, onDone });
    const { road, request } = d.requests[0]!;
    expect([road, request.method, request.url]).toEqual(['plugin', 'POST', 'http://127.0.0.1:4689/orchestrator/api/chat']);
    expect(request.headers.get('accept')).toBe('text/event-stream');
    expect(request.headers.get('content-type')).toBe('application/json');
    expect(onText).toHaveBeenCalledWith('hi');
    expect(onDone.mock.calls).toEqual([['done']]);
  });

  it('reports a failed chat start to onError', async () => {
    install(fail(429, 'Too Many Requests'));
    const onError = vi.fn();
    await api.streamChat({ message: 'x' }, { onError });
    expect(onError.mock.calls[0]?.[0]).toEqual(new Error('Chat request failed with status: 429'));
  });

  it('ends an aborted chat as a user cancellation and nothing else', async () => {
    let push: (text: string) => void = () => {};
    install(
      () =>
        new Response(
          new ReadableStream<Uint8Array>({
            start(c) {
              push = (t) => c.enqueue(new TextEncoder().encode(t));
            },
          }),
        ),
    );
    const controller = new AbortController();
    const h = { onText: vi.fn(), onUserCancelled: vi.fn(), onError: vi.fn(), onDone: vi.fn() };
    const done = api.streamChat({ message: 'x' }, h, controller.signal);
    await vi.waitFor(() => expect(push).not.toBe(undefined));
    await new Promise((r) => setTimeout(r, 10));
    push('data: {"type":"text","content":"partial"}\n');
    await vi.waitFor(() => expect(h.onText).toHaveBeenCalled());
    controller.abort();
    await done;
    expect(h.onUserCancelled.mock.calls).toEqual([['Request cancelled by user']]);
    expect(h.onError).not.toHaveBeenCalled();
    expect(h.onDone).not.toHaveBeenCalled();
  });

  it('submits an investigation and answers at its first task id', async () => {
    install(() => sse([': ping\n', 'data: {"type":"investigation_started","task_id":"t-1"}\n', 'data: {"type":"tool_call"}\n']));
    expect(await api.submitInvestigation({ prompt: 'why' })).toEqual({
      task_id: 't-1',
      status: 'processing',
      message: 'Investigation started',
    });
  });

  it('fails a submit whose stream ends before a task id', async () => {
    install(() => sse(['data: {"type":"progress"}\n', 'data: [DONE]\n']));
    await expect(api.submitInvestigation({ prompt: 'why' })).rejects.toThrow('Stream ended before receiving task_id');
  });

  it('follows an investigation: every object to onEvent, then its type handler, then onDone at the end', async () => {
    install(() => sse(['data: {"type":"investigation_started","task_id":"t"}\n', 'data: {"type":"mystery"}\n', 'data: {"type":"pattern_confidence","confidence":0.9}\n']));
    const h = { onEvent: vi.fn(), onInvestigationStarted: vi.fn(), onPatternConfidence: vi.fn(), onDone: vi.fn(), onError: vi.fn() };
    const control = api.followInvestigation('t', h);
    expect(control).toBeInstanceOf(AbortController);
    await vi.waitFor(() => expect(h.onDone).toHaveBeenCalled());
    expect(h.onEvent).toHaveBeenCalledTimes(3);
    expect(h.onPatternConfidence).toHaveBeenCalledWith({ type: 'pattern_confidence', confidence: 0.9 });
    expect(h.onError).not.toHaveBeenCalled();
  });

  it('reads both title forms', async () => {
    install(() => sse(['data: {"type":"title_token","token":"Pod "}\n', 'data: {"text":"crash"}\n', 'data: {bad\n', 'data: {"type":"title_complete","title":"Pod crash"}\n']));
    const h = { onToken: vi.fn(), onComplete: vi.fn(), onError: vi.fn() };
    api.generateTitle({ task_id: 't', user_prompt: 'p', root_cause: 'r' }, h);
    await vi.waitFor(() => expect(h.onComplete).toHaveBeenCalledWith('Pod crash'));
    expect(h.onToken.mock.calls).toEqual([['Pod '], ['crash']]);
  });

  it('accumulates a remediation on the page fetch without an Accept header', async () => {
    const d = install(() => sse(['data: {"text":"Set "}\n', 'data: data: {"text":"runAsNonRoot"}\n', 'data: {"done":true}\n']));
    const h = { onToken: vi.fn(), onComplete: vi.fn(), onError: vi.fn() };
    await api.securityRemediation({ message: 'fix' }, h);
    expect(h.onComplete.mock.calls).toEqual([['Set runAsNonRoot']]);
    expect(d.requests[0]!.road).toBe('bridge');
    expect(d.requests[0]!.request.headers.get('accept')).toBeNull();
  });

  it('ends an analysis with "stream_end" when no done came', async () => {
    install(() => sse(['data: {"text":"ok"}\n']));
    const h = { onContent: vi.fn(), onComplete: vi.fn(), onError: vi.fn() };
    await api.analyzeLogs({ logs: 'x' }, h);
    expect(h.onComplete.mock.calls).toEqual([['stream_end']]);
  });
});
