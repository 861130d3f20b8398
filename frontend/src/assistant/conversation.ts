// The conversation as a pure reducer. Every streamed action carries the run
// it belongs to; once a run is stopped, replaced by a loaded session or a new
// chat, its late events change nothing.
import type { ResourceContext, StructuredContent } from './DrawerProvider';
import { isRecord, sameResource, withResource, withStructured, type ChatEvent, type ChatMessage, type Todo } from './chat-rules';
import { normaliseTodos } from './segments';

export interface PendingApproval {
  tool: string;
  args: unknown;
  callId: string;
  message: string;
  // The id the request named itself by (its trace id, else its session id); empty when none.
  requestId: string;
  // The text of a failed answer.
  failure?: string;
  // The orchestrator stopped waiting for the answer: its message.
  timedOut?: string;
}

// A typed command that changes the cluster, waiting for "Allow" before it runs on `cluster`.
export interface PendingCommand {
  command: string;
  cluster: string;
  // The words kubectl takes as the names of what the command acts on.
  names: string[];
  // What the command does beyond the cluster (a local file it writes, say), when it does.
  effect?: string;
}

export interface ConversationState {
  messages: ChatMessage[];
  streamText: string;
  streamEvents: ChatEvent[];
  running: boolean;
  run: number;
  startedAt: number | null;
  todos: Todo[];
  showTodos: boolean;
  approval: PendingApproval | null;
  command: PendingCommand | null;
  tokens: { input: number; output: number };
  sessionId: string | null;
  traceId: string | null;
  resources: ResourceContext[];
  structured: StructuredContent[];
  // What the running send took from the structured contents, given back
  // when it fails before any answer.
  sentStructured: StructuredContent[];
}

export const initialConversation: ConversationState = {
  messages: [],
  streamText: '',
  streamEvents: [],
  running: false,
  run: 0,
  startedAt: null,
  todos: [],
  showTodos: false,
  approval: null,
  command: null,
  tokens: { input: 0, output: 0 },
  sessionId: null,
  traceId: null,
  resources: [],
  structured: [],
  sentStructured: [],
};

export const CANCELLED_NOTE = '\n\n*[Response cancelled by user]*';

export type StreamAction =
  | { type: 'text'; content: string }
  | { type: 'event'; event: string; data: Record<string, unknown>; at: number }
  | { type: 'session'; sessionId: string }
  | { type: 'trace'; traceId: string }
  | { type: 'todo'; change: 'created' | 'updated' | 'deleted' | 'cleared'; todo?: unknown; id?: unknown }
  | { type: 'usage'; tokens: unknown }
  | { type: 'done' }
  | { type: 'cancelled' }
  | { type: 'error'; text: string };

export type ConversationAction =
  | { type: 'start'; userMessage?: string; at: number }
  | { type: 'stream'; run: number; action: StreamAction }
  | { type: 'stop' }
  | { type: 'append'; message: ChatMessage }
  | { type: 'replaceLastUser'; text: string; with: string }
  | { type: 'endRun' }
  | { type: 'newChat' }
  | { type: 'loadSession'; sessionId: string; messages: ChatMessage[]; todos: Todo[] }
  | { type: 'addResource'; context: ResourceContext }
  | { type: 'removeResource'; context: ResourceContext }
  | { type: 'addStructured'; content: StructuredContent }
  | { type: 'removeStructured'; index: number }
  | { type: 'approvalFailed'; callId: string; text: string }
  | { type: 'approvalAnswered'; callId: string }
  | { type: 'confirmCommand'; command: PendingCommand }
  | { type: 'commandAnswered' }
  | { type: 'showTodos'; show: boolean };

// `cancelled`: the user stopped the answer; that shows even when nothing had arrived yet, so
// the question does not stand there unanswered.
function finish(state: ConversationState, suffix = '', cancelled = false): ConversationState {
  const text = state.streamText || state.streamEvents.length ? state.streamText + suffix : cancelled ? suffix.trimStart() : '';
  const messages =
    text !== '' || state.streamEvents.length > 0 ? [...state.messages, { role: 'assistant' as const, content: text, events: state.streamEvents }] : state.messages;
  return {
    ...state,
    messages,
    streamText: '',
    streamEvents: [],
    resources: [],
    approval: null,
    running: false,
    startedAt: null,
    sentStructured: [],
  };
}

const EVENT_TYPES: Record<string, string> = {
  tool_call_start: 'tool_start',
  tool_approval_request: 'tool_approval',
  tool_approved: 'tool_approved',
  tool_denied: 'tool_denied',
  tool_redirected: 'tool_redirected',
  tool_timeout: 'tool_timeout',
  tool_call_end: 'tool_end',
  custom_component: 'custom_component',
  plan_created: 'plan_created',
  plan_updated: 'plan_updated',
};

export function streamEventType(name: string): string | undefined {
  return EVENT_TYPES[name];
}

// The approval card of a call, rebuilt from the answer's events.
function askedApproval(events: readonly ChatEvent[], callId: string): PendingApproval | null {
  const asked = events.find((e) => e.type === 'tool_approval' && String(e.data.callId ?? '') === callId);
  if (!asked) return null;
  return { tool: String(asked.data.tool ?? ''), args: asked.data.args, callId, message: String(asked.data.message ?? ''), requestId: '' };
}

function reduceStream(state: ConversationState, action: StreamAction): ConversationState {
  switch (action.type) {
    case 'text':
      return { ...state, streamText: state.streamText + action.content };
    case 'session':
      return { ...state, sessionId: action.sessionId };
    case 'trace':
      return { ...state, traceId: action.traceId };
    case 'event': {
      const event: ChatEvent = { type: action.event, timestamp: action.at, textPosition: state.streamText.length, data: action.data };
      let next: ConversationState = { ...state, streamEvents: [...state.streamEvents, event] };
      if (action.event === 'tool_approval') {
        next.approval = {
          tool: String(action.data.tool ?? ''),
          args: action.data.args,
          callId: String(action.data.callId ?? ''),
          message: String(action.data.message ?? ''),
          requestId: typeof action.data.requestId === 'string' ? action.data.requestId : '',
        };
      } else if (action.event === 'tool_timeout') {
        // Said on the card, also when it was answered already: the answer did not count.
        const callId = String(action.data.callId ?? '');
        const asked = state.approval?.callId === callId ? state.approval : askedApproval(state.streamEvents, callId);
        if (asked) next.approval = { ...asked, failure: undefined, timedOut: String(action.data.message || 'Approval timed out') };
      } else if (action.event === 'tool_approved' || action.event === 'tool_denied' || action.event === 'tool_redirected') {
        next.approval = null;
      } else if (action.event === 'plan_created' || action.event === 'plan_updated') {
        next = { ...next, todos: normaliseTodos(action.data.todos), showTodos: action.event === 'plan_created' ? true : next.showTodos };
      }
      return next;
    }
    case 'todo': {
      const [todo] = action.todo !== undefined ? normaliseTodos([action.todo]) : [];
      switch (action.change) {
        case 'created':
          if (!todo || state.todos.some((t) => t.id === todo.id)) return state;
          return { ...state, todos: [...state.todos, todo], showTodos: true };
        case 'updated':
          if (!todo || !isRecord(action.todo)) return state;
          return { ...state, todos: state.todos.map((t) => (t.id === todo.id ? { ...t, ...(action.todo as Partial<Todo>), id: t.id } : t)) };
        case 'deleted':
          return { ...state, todos: state.todos.filter((t) => t.id !== String(action.id)) };
        case 'cleared':
          return { ...state, todos: [], showTodos: false };
      }
      return state;
    }
    case 'usage': {
      const t = isRecord(action.tokens) ? action.tokens : {};
      return { ...state, tokens: { input: state.tokens.input + (Number(t.input) || 0), output: state.tokens.output + (Number(t.output) || 0) } };
    }
    case 'done':
      return finish(state);
    case 'cancelled':
      return finish(state, CANCELLED_NOTE, true);
    case 'error': {
      const answered = state.streamText !== '' || state.streamEvents.length > 0;
      // A failure after some text keeps that text, then adds the error.
      const kept = finish(state);
      return {
        ...kept,
        resources: state.resources,
        messages: [...kept.messages, { role: 'assistant', content: action.text, events: [] }],
        structured: answered ? state.structured : [...state.sentStructured, ...state.structured],
      };
    }
  }
}

export function conversationReducer(state: ConversationState, action: ConversationAction): ConversationState {
  switch (action.type) {
    case 'start': {
      const messages = action.userMessage !== undefined ? [...state.messages, { role: 'user' as const, content: action.userMessage, events: [] }] : state.messages;
      return {
        ...state,
        messages,
        structured: action.userMessage !== undefined ? [] : state.structured,
        sentStructured: action.userMessage !== undefined ? state.structured : [],
        running: true,
        run: state.run + 1,
        startedAt: action.at,
        streamText: '',
        streamEvents: [],
      };
    }
    case 'stream':
      if (action.run !== state.run || !state.running) return state;
      return reduceStream(state, action.action);
    case 'stop':
      // The run's late events are dropped from here on.
      if (!state.running) return state;
      return { ...finish(state, CANCELLED_NOTE, true), run: state.run + 1 };
    case 'append':
      return { ...state, messages: [...state.messages, action.message] };
    case 'replaceLastUser': {
      // Only the message just sent: the last user message with that text.
      let at = -1;
      for (let i = state.messages.length - 1; i >= 0; i--) {
        const m = state.messages[i]!;
        if (m.role === 'user' && m.content.trim() === action.text) {
          at = i;
          break;
        }
      }
      const rest = at < 0 ? state.messages : state.messages.filter((_, i) => i !== at);
      return { ...state, messages: [...rest, { role: 'user', content: action.with, events: [] }] };
    }
    case 'endRun':
      return { ...state, running: false, startedAt: null };
    case 'newChat':
      return {
        ...state,
        messages: [],
        streamText: '',
        streamEvents: [],
        running: false,
        startedAt: null,
        run: state.run + 1,
        sessionId: null,
        traceId: null,
        approval: null,
        command: null,
        todos: [],
        showTodos: false,
        tokens: { input: 0, output: 0 },
        sentStructured: [],
      };
    case 'loadSession':
      return {
        ...state,
        messages: action.messages,
        sessionId: action.sessionId,
        traceId: null,
        streamText: '',
        streamEvents: [],
        running: false,
        startedAt: null,
        run: state.run + 1,
        approval: null,
        command: null,
        todos: action.todos,
        showTodos: action.todos.length > 0,
        sentStructured: [],
      };
    case 'addResource':
      return { ...state, resources: withResource(state.resources, action.context) };
    case 'removeResource':
      return { ...state, resources: state.resources.filter((r) => !sameResource(r, action.context)) };
    case 'addStructured':
      return { ...state, structured: withStructured(state.structured, action.content) };
    case 'removeStructured':
      return { ...state, structured: state.structured.filter((_, i) => i !== action.index) };
    case 'approvalFailed':
      if (state.approval?.callId !== action.callId) return state;
      return { ...state, approval: { ...state.approval, failure: action.text } };
    case 'confirmCommand':
      return { ...state, command: action.command };
    case 'commandAnswered':
      return { ...state, command: null };
    case 'approvalAnswered':
      if (state.approval?.callId !== action.callId) return state;
      return { ...state, approval: null };
    case 'showTodos':
      return { ...state, showTodos: action.show };
  }
}
