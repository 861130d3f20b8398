// A stored session turned back into the chat's messages: an answer's parts
// become its text and events; an older answer's markers become tool calls
// and the plan.
import { isRecord, type ChatEvent, type ChatMessage, type Todo } from './chat-rules';
import { normaliseTodos } from './segments';

export interface StoredMessage {
  role?: unknown;
  content?: unknown;
  parts?: unknown;
}

const TOOL_CALLS = /<!--\s*TOOL_CALLS:\s*([\s\S]*?)\s*-->/g;
const TODOS = /<!--\s*TODOS:\s*([\s\S]*?)\s*-->/g;

function parseList(text: string): unknown[] {
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

function fromParts(parts: unknown[], now: number): ChatMessage {
  let content = '';
  const events: ChatEvent[] = [];
  const n = parts.length;
  parts.forEach((part, i) => {
    if (!isRecord(part)) return;
    const timestamp = now - (n - i) * 1000;
    if (part.type === 'text') {
      content += String(part.text ?? part.content ?? '');
    } else if (part.type === 'reasoning') {
      events.push({ type: 'reasoning', timestamp, textPosition: content.length, data: { content: String(part.text ?? part.content ?? '') } });
    } else if (part.type === 'tool') {
      const callId = part.call_id;
      const tool = part.tool_name;
      events.push({ type: 'tool_start', timestamp, textPosition: content.length, data: { tool, args: part.arguments, callId } });
      const success = part.success !== undefined ? part.success : part.state === 'completed';
      events.push({ type: 'tool_end', timestamp: timestamp + 100, textPosition: content.length, data: { tool, result: part.result, success, callId } });
    }
  });
  return { role: 'assistant', content, events };
}

function fromMarkers(content: string, now: number): { message: ChatMessage; todos: Todo[] } {
  const events: ChatEvent[] = [];
  let todos: Todo[] = [];
  let text = content.replace(TOOL_CALLS, (_, list: string) => {
    parseList(list).filter(isRecord).forEach((call, i) => {
      const timestamp = now + i * 2;
      events.push({ type: 'tool_start', timestamp, textPosition: 0, data: { tool: call.tool, args: call.args, callId: call.call_id } });
      events.push({ type: 'tool_end', timestamp: timestamp + 1, textPosition: 0, data: { tool: call.tool, result: call.result, success: call.success, callId: call.call_id } });
    });
    return '';
  });
  text = text.replace(TODOS, (_, list: string) => {
    todos = normaliseTodos(parseList(list));
    return '';
  });
  return { message: { role: 'assistant', content: text.trim(), events }, todos };
}

export interface LoadedSession {
  messages: ChatMessage[];
  // The plan found in the answers' markers, used when the session has none of its own.
  markerTodos: Todo[];
}

export function convertSession(stored: readonly StoredMessage[], now = Date.now()): LoadedSession {
  let markerTodos: Todo[] = [];
  const messages = stored.map((m): ChatMessage => {
    const role = m.role === 'assistant' ? 'assistant' : 'user';
    const content = typeof m.content === 'string' ? m.content : '';
    if (role === 'user') {
      const text = content || (Array.isArray(m.parts) ? m.parts.filter(isRecord).map((p) => String(p.text ?? '')).join('') : '');
      return { role, content: text, events: [] };
    }
    if (Array.isArray(m.parts) && m.parts.length > 0) return fromParts(m.parts, now);
    const { message, todos } = fromMarkers(content, now);
    if (todos.length > 0) markerTodos = todos;
    return message;
  });
  return { messages, markerTodos };
}

// The session's own to-dos: {"todos": list} or {"todos": {"todos": list}}.
export function sessionTodos(reply: unknown): Todo[] {
  const todos = isRecord(reply) ? reply.todos : undefined;
  if (Array.isArray(todos)) return normaliseTodos(todos);
  if (isRecord(todos)) return normaliseTodos(todos.todos);
  return [];
}
