import { describe, expect, it } from 'vitest';
import { conversationReducer as reduce, initialConversation, type ConversationAction, type ConversationState, type StreamAction } from './conversation';

const pod = { resourceType: 'pods', resourceName: 'web', namespace: 'default', namespaced: true, group: '', version: 'v1', resourceContent: '' };

function play(actions: ConversationAction[], from: ConversationState = initialConversation): ConversationState {
  return actions.reduce(reduce, from);
}
const s = (state: ConversationState, action: StreamAction): ConversationAction => ({ type: 'stream', run: state.run, action });

function started(text = 'hi', from = initialConversation) {
  return play([{ type: 'start', userMessage: text, at: 1 }], from);
}

describe('a streamed answer', () => {
  it('collects text and events with their text positions, and ends as one message', () => {
    let st = started();
    st = play([s(st, { type: 'session', sessionId: 's-1' }), s(st, { type: 'text', content: 'A' }), s(st, { type: 'event', event: 'tool_start', data: { callId: 'c' }, at: 5 }), s(st, { type: 'text', content: 'B' }), s(st, { type: 'usage', tokens: { input: 10, output: 2 } }), s(st, { type: 'done' })], st);
    expect(st.running).toBe(false);
    expect(st.sessionId).toBe('s-1');
    expect(st.tokens).toEqual({ input: 10, output: 2 });
    expect(st.messages.at(-1)).toMatchObject({ role: 'assistant', content: 'AB', events: [{ type: 'tool_start', textPosition: 1 }] });
  });

  it('appends no answer for a stream with neither text nor events', () => {
    const st = started();
    expect(play([s(st, { type: 'done' })], st).messages).toHaveLength(1);
  });

  it('keeps the text of a stream that fails after some text, then adds the error', () => {
    let st = started();
    st = play([s(st, { type: 'text', content: 'partial' }), s(st, { type: 'error', text: 'Error: boom' })], st);
    expect(st.messages.map((m) => m.content)).toEqual(['hi', 'partial', 'Error: boom']);
  });

  it('gives back the structured contents and keeps the chips when the send fails before any answer', () => {
    let st = play([{ type: 'addStructured', content: { content: 'log text' } }, { type: 'addResource', context: pod }]);
    st = started('why', st);
    expect(st.structured).toEqual([]);
    st = play([s(st, { type: 'error', text: 'Error: refused' })], st);
    expect(st.structured).toEqual([{ content: 'log text', title: 'Paste1' }]);
    expect(st.resources).toEqual([pod]);
  });

  it('marks a cancelled answer and drops the late events of a stopped run', () => {
    let st = started();
    const old = st.run;
    st = play([s(st, { type: 'text', content: 'so far' }), { type: 'stop' }], st);
    expect(st.messages.at(-1)!.content).toBe('so far\n\n*[Response cancelled by user]*');
    st = play([{ type: 'stream', run: old, action: { type: 'text', content: 'late' } }, { type: 'stream', run: old, action: { type: 'done' } }], st);
    expect(st.messages).toHaveLength(2);
    // Nor in the next run.
    st = started('again', st);
    st = play([{ type: 'stream', run: old, action: { type: 'text', content: 'late' } }], st);
    expect(st.streamText).toBe('');
    // A loaded session takes the place of a running answer; that run's events land nowhere.
    const running = st.run;
    st = play([{ type: 'loadSession', sessionId: 's-9', messages: [], todos: [] }, { type: 'stream', run: running, action: { type: 'text', content: 'stray' } }], st);
    expect(st).toMatchObject({ messages: [], streamText: '', running: false, sessionId: 's-9' });
  });
});

describe('approvals, to-dos and the command run', () => {
  it('holds the pending approval until answered, and keeps it with its failure text', () => {
    let st = started();
    st = play([s(st, { type: 'event', event: 'tool_approval', data: { tool: 'shell', callId: 'c1', args: {}, message: 'ok?' }, at: 2 })], st);
    expect(st.approval).toMatchObject({ tool: 'shell', callId: 'c1' });
    st = play([{ type: 'approvalFailed', callId: 'c1', text: 'Failed to approve tool call: 503' }], st);
    expect(st.approval?.failure).toBe('Failed to approve tool call: 503');
    st = play([s(st, { type: 'event', event: 'tool_approved', data: { callId: 'c1' }, at: 3 })], st);
    expect(st.approval).toBeNull();
  });

  it('follows the to-do events', () => {
    let st = started();
    st = play(
      [
        s(st, { type: 'todo', change: 'created', todo: { id: 'a', content: 'one' } }),
        s(st, { type: 'todo', change: 'created', todo: { id: 'a', content: 'dup' } }),
        s(st, { type: 'todo', change: 'created', todo: { id: 'b', content: 'two' } }),
        s(st, { type: 'todo', change: 'updated', todo: { id: 'a', status: 'completed' } }),
        s(st, { type: 'todo', change: 'deleted', id: 'b' }),
      ],
      st,
    );
    expect(st.todos).toEqual([{ id: 'a', content: 'one', status: 'completed' }]);
    expect(st.showTodos).toBe(true);
    st = play([s(st, { type: 'todo', change: 'cleared' })], st);
    expect(st).toMatchObject({ todos: [], showTodos: false });
  });

  it('replaces only the message just sent by its run', () => {
    const st = play([
      { type: 'append', message: { role: 'user', content: 'kubectl get pods', events: [] } },
      { type: 'append', message: { role: 'assistant', content: 'listed', events: [] } },
      { type: 'append', message: { role: 'user', content: 'kubectl get pods', events: [] } },
      { type: 'replaceLastUser', text: 'kubectl get pods', with: 'Execute: `kubectl get pods`' },
    ]);
    expect(st.messages.map((m) => m.content)).toEqual(['kubectl get pods', 'listed', 'Execute: `kubectl get pods`']);
  });
});
