import { describe, expect, it, vi } from 'vitest';
import { classifyLine, LineSplitter, readSse, type SseLine } from './sse';
import { readChatStream, readAnalysisLine, type AnalysisHandlers } from './streams';
import { chunked } from './testing';

describe('line protocol', () => {
  it.each<[string, SseLine['kind'], unknown?]>([
    ['', 'skip'],
    [': ping', 'skip'],
    [': ping - 2026-12-18', 'skip'],
    ['data: [DONE]', 'done'],
    ['  data: [DONE]  ', 'done'],
    ['event: message', 'skip'],
    ['id: 4', 'skip'],
    ['retry: 100', 'skip'],
    ['data:{"no":"blank"}', 'skip'],
    ['data: {"type":"text","content":"hi"}', 'data', { type: 'text', content: 'hi' }],
  ])('classifies %j as %s', (line, kind, value) => {
    const result = classifyLine(line);
    expect(result.kind).toBe(kind);
    if (value !== undefined) expect(result).toEqual({ kind, value });
  });

  it('logs and skips a data line that is not JSON', () => {
    const log = { error: vi.fn() };
    expect(classifyLine('data: {broken', { log })).toEqual({ kind: 'skip' });
    expect(log.error).toHaveBeenCalledWith('Error parsing SSE data:', expect.any(Error));
  });

  it('strips a second "data: " only where asked', () => {
    expect(classifyLine('data: data: {"text":"a"}', { stripSecondData: true })).toEqual({ kind: 'data', value: { text: 'a' } });
    expect(classifyLine('data: data: {"text":"a"}', { log: { error: () => {} } }).kind).toBe('skip');
  });

  it('keeps a partial line, and a split UTF-8 character, for the next piece', () => {
    const splitter = new LineSplitter();
    const euro = new TextEncoder().encode('data: {"t":"€"}\n');
    expect(splitter.push(new TextEncoder().encode('data: {"a"'))).toEqual([]);
    expect(splitter.push(new TextEncoder().encode(':1}\n\ndata: {"b":2}'))).toEqual(['data: {"a":1}', '']);
    expect(splitter.push(new TextEncoder().encode('\n'))).toEqual(['data: {"b":2}']);
    expect(splitter.push(euro.subarray(0, 13))).toEqual([]);
    expect(splitter.push(euro.subarray(13))).toEqual(['data: {"t":"€"}']);
    expect(splitter.end()).toEqual([]);
  });

  it('reads the last line of a body that does not end in a newline', async () => {
    const lines: SseLine[] = [];
    await readSse(chunked(['data: {"a":1}\n', 'data: {"b":2}']), (l) => lines.push(l));
    expect(lines.filter((l) => l.kind === 'data')).toHaveLength(2);
  });

  it('splits each chunk by itself in per-chunk mode', async () => {
    const lines: SseLine[] = [];
    await readSse(chunked(['data: {"text":"a"}\ndata: {"te', 'xt":"b"}\n']), (l) => lines.push(l), { perChunk: true, log: { error: () => {} } });
    expect(lines.filter((l) => l.kind === 'data')).toEqual([{ kind: 'data', value: { text: 'a' } }]);
  });
});

describe('chat reader', () => {
  it('parses a line split across chunks once, skips pings, and calls onDone once', async () => {
    const onText = vi.fn();
    const onDone = vi.fn();
    const onSessionId = vi.fn();
    const onTraceId = vi.fn();
    await readChatStream(
      chunked([
        'data: {"type":"session","session_id":"s-1","trace_id":"t-1"}\n\n',
        'data: {"type":"te',
        'xt","content":"Hello "}\n\n: ping\n\n',
        'data: {"type":"text","content":"world"}\n\ndata: [DONE]\n\n',
        'data: {"type":"done","reason":"stop"}\n\n',
      ]),
      { onText, onDone, onSessionId, onTraceId },
    );
    expect(onText.mock.calls).toEqual([['Hello '], ['world']]);
    expect(onDone.mock.calls).toEqual([['done']]);
    expect(onSessionId).toHaveBeenCalledWith('s-1');
    expect(onTraceId).toHaveBeenCalledWith('t-1');
  });

  it('passes the members of a "done" event and ends with "stream_end" when neither came', async () => {
    const withDone = vi.fn();
    await readChatStream(chunked(['data: {"type":"done","reason":"stop","message":"m","tokens":5}\n']), { onDone: withDone });
    expect(withDone.mock.calls).toEqual([['stop', 'm', 5]]);
    const withoutDone = vi.fn();
    await readChatStream(chunked(['data: {"type":"text","content":"x"}\n']), { onDone: withoutDone });
    expect(withoutDone.mock.calls).toEqual([['stream_end']]);
  });

  it('hands each event type its members in order', async () => {
    const h = {
      onToolCallStart: vi.fn(),
      onToolCallEnd: vi.fn(),
      onTodoDeleted: vi.fn(),
      onError: vi.fn(),
      onUsage: vi.fn(),
      onToolRedirected: vi.fn(),
    };
    await readChatStream(
      chunked([
        'data: {"type":"tool_call_start","tool":"shell","arguments":{"command":"ls"},"call_id":"c1"}\n',
        'data: {"type":"tool_call_end","tool":"shell","result":"out","success":true,"call_id":"c1"}\n',
        'data: {"type":"todo.deleted","todo":{"id":"t9"},"total_todos":2,"session_id":"s","call_id":"c2"}\n',
        'data: {"type":"tool_redirected","tool":"shell","call_id":"c3","message":"m","new_instruction":"n"}\n',
        'data: {"type":"error","error":"Error code: 429 - {\'error\': {\'message\': \'Rate limit\'}}"}\n',
        'data: {"type":"usage","tokens":{"input":1200,"output":80}}\n',
      ]),
      h,
    );
    expect(h.onToolCallStart).toHaveBeenCalledWith('shell', { command: 'ls' }, 'c1');
    expect(h.onToolCallEnd).toHaveBeenCalledWith('shell', 'out', true, 'c1');
    expect(h.onTodoDeleted).toHaveBeenCalledWith('t9', 2, 's', 'c2');
    expect(h.onToolRedirected).toHaveBeenCalledWith('shell', 'c3', 'm', 'n');
    expect(h.onError.mock.calls[0]?.[0]).toEqual(new Error("Error code: 429 - {'error': {'message': 'Rate limit'}}"));
    expect(h.onUsage).toHaveBeenCalledWith({ input: 1200, output: 80 });
  });
});

describe('analysis reader', () => {
  function run(lines: string[]) {
    const h = { onContent: vi.fn(), onToolCall: vi.fn(), onError: vi.fn(), onComplete: vi.fn() } satisfies AnalysisHandlers;
    const pending = new Map();
    let completed = false;
    const complete = (r: 'done' | 'stream_end') => {
      if (!completed) h.onComplete(r);
      completed = true;
    };
    for (const line of lines) readAnalysisLine(classifyLine(line, { stripSecondData: true }), h, pending, complete);
    return { h, pending };
  }

  it('pairs a tool output with its remembered call', () => {
    const { h, pending } = run([
      'data: {"tool_call":{"tool":"kubectl","name":"get","arguments":"get pods","call_id":"a"}}',
      'data: {"tool_call":{"tool":"kubectl","name":"logs","arguments":"logs x","call_id":"b"}}',
      'data: {"tool_output":{"call_id":"a","output":"pod-1 Running"}}',
      'data: data: {"tool_output":{"call_id":"b","output":{"command":"kubectl logs x","output":"line"}}}',
      'data: {"tool_output":{"call_id":"zz","output":"orphan"}}',
    ]);
    expect(h.onToolCall.mock.calls).toEqual([
      [{ tool: 'kubectl', name: 'get', arguments: 'get pods', output: { command: 'get pods', output: 'pod-1 Running' } }],
      [{ tool: 'kubectl', name: 'logs', arguments: 'logs x', output: { command: 'kubectl logs x', output: 'line' } }],
    ]);
    expect(pending.size).toBe(0);
  });

  it('sends text to onContent and completes once', () => {
    const { h } = run(['data: {"text":"a"}', 'data: {"function_call_args":"b"}', 'data: {"done":true}', 'data: [DONE]', 'data: {"error":"boom"}']);
    expect(h.onContent.mock.calls).toEqual([[0, 'a'], [0, 'b']]);
    expect(h.onComplete.mock.calls).toEqual([['done']]);
    expect(h.onError.mock.calls[0]?.[0]).toEqual(new Error('boom'));
  });
});
