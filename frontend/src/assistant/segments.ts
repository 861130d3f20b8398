// One answer cut into what the drawer shows in order: text, tool cards, the
// to-do list and custom views, each placed where its tool call began in the
// text.
import { isRecord, type ChatEvent, type Todo } from './chat-rules';

export interface ToolGroup {
  callId: string;
  tool: string;
  events: ChatEvent[];
  start: ChatEvent | undefined;
  end: ChatEvent | undefined;
  redirect: ChatEvent | undefined;
  // The orchestrator stopped waiting for the call's approval.
  timeout: ChatEvent | undefined;
  pending: boolean;
  args: unknown;
}

export type Segment =
  | { kind: 'text'; text: string }
  | { kind: 'tool'; group: ToolGroup }
  | { kind: 'todos'; todos: Todo[] }
  | { kind: 'component'; event: ChatEvent }
  | { kind: 'redirect'; instruction: string };

export const TODO_TOOLS = new Set(['todo_write', 'todo_read', 'todo_update', 'todo_delete', 'todo_clear', 'write_todos', 'read_todos']);

export function normaliseTodos(list: unknown): Todo[] {
  if (!Array.isArray(list)) return [];
  return list.filter(isRecord).map((t, i) => ({
    id: typeof t.id === 'string' || typeof t.id === 'number' ? String(t.id) : `todo-${i}`,
    content: String(t.content ?? ''),
    status: typeof t.status === 'string' ? t.status : 'pending',
    ...(t.priority !== undefined ? { priority: String(t.priority) } : {}),
  }));
}

function parsedResult(result: unknown): unknown {
  if (typeof result !== 'string') return result;
  try {
    return JSON.parse(result);
  } catch {
    return result;
  }
}

// The to-do list of an answer: the live list, else the first plan event's,
// else one rebuilt from the to-do tools' results.
export function answerTodos(events: readonly ChatEvent[], live?: readonly Todo[]): Todo[] {
  if (live) return [...live];
  const plan = events.find((e) => e.type === 'plan_created' || e.type === 'plan_updated');
  if (plan) return normaliseTodos(plan.data.todos);
  let todos: Todo[] = [];
  for (const e of events) {
    if (e.type !== 'tool_end' || !TODO_TOOLS.has(String(e.data.tool))) continue;
    const result = parsedResult(e.data.result);
    if (!isRecord(result)) continue;
    const tool = String(e.data.tool);
    if (tool === 'todo_write' && result.todo !== undefined) {
      todos = normaliseTodos(Array.isArray(result.todo) ? result.todo : [result.todo]);
    } else if (tool === 'todo_update' && isRecord(result.todo)) {
      const [todo] = normaliseTodos([result.todo]);
      if (todo) {
        const at = todos.findIndex((t) => t.id === todo.id);
        todos = at < 0 ? [...todos, todo] : todos.map((t, i) => (i === at ? { ...t, status: todo.status } : t));
      }
    } else if (tool === 'todo_read' && Array.isArray(result.todos)) {
      todos = normaliseTodos(result.todos);
    }
  }
  return todos;
}

function groupTools(events: readonly ChatEvent[]): ToolGroup[] {
  const groups = new Map<string, ToolGroup>();
  for (const e of events) {
    if (!e.type.startsWith('tool_')) continue;
    const callId = String(e.data.callId ?? '');
    let group = groups.get(callId);
    if (!group) {
      group = { callId, tool: String(e.data.tool ?? ''), events: [], start: undefined, end: undefined, redirect: undefined, timeout: undefined, pending: false, args: undefined };
      groups.set(callId, group);
    }
    group.events.push(e);
    if (e.type === 'tool_start' && (!group.start || group.start.type !== 'tool_start')) group.start = e;
    // A call asked for approval before it started is placed where it was asked.
    if (!group.start) group.start = e;
    if (e.type === 'tool_end') group.end = e;
    if (e.type === 'tool_redirected') group.redirect = e;
    if (e.type === 'tool_timeout') group.timeout = e;
    if ((e.type === 'tool_start' || e.type === 'tool_approval') && group.args === undefined) group.args = e.data.args;
  }
  for (const group of groups.values()) group.pending = group.events.some((e) => e.type === 'tool_approval') && !group.end && !group.timeout;
  return [...groups.values()];
}

export function buildSegments(content: string, events: readonly ChatEvent[], live?: readonly Todo[]): Segment[] {
  const todos = answerTodos(events, live);
  const out: Segment[] = [];
  let todosShown = false;
  const pushTodos = () => {
    if (!todosShown && todos.length > 0) out.push({ kind: 'todos', todos });
    todosShown = true;
  };
  if (events.length === 0) {
    out.push({ kind: 'text', text: content });
    if (live && live.length > 0) out.push({ kind: 'todos', todos: [...live] });
    return out;
  }
  const sorted = [...events].sort((a, b) => a.timestamp - b.timestamp);
  const components = new Map<string, ChatEvent>();
  for (const e of sorted) if (e.type === 'custom_component') components.set(String(e.data.callId ?? ''), e);
  const groups = groupTools(sorted)
    .filter((g) => g.start)
    .sort((a, b) => sorted.indexOf(a.start!) - sorted.indexOf(b.start!));
  let position = 0;
  for (const group of groups) {
    const at = Math.min(group.start!.textPosition, content.length);
    if (at > position) {
      const text = content.slice(position, at);
      if (text.trim() !== '') out.push({ kind: 'text', text });
      position = at;
    }
    const component = components.get(group.callId);
    if (TODO_TOOLS.has(group.tool)) {
      if (!todosShown && todos.length > 0) pushTodos();
    } else if (component) {
      out.push({ kind: 'component', event: component });
    } else {
      out.push({ kind: 'tool', group });
    }
    if (group.redirect) out.push({ kind: 'redirect', instruction: String(group.redirect.data.newInstruction ?? '') });
    if (group.end && group.end.textPosition > position) position = Math.min(group.end.textPosition, content.length);
  }
  const rest = content.slice(position);
  if (rest.trim() !== '') out.push({ kind: 'text', text: rest });
  if (out.length === 0) out.push({ kind: 'text', text: content });
  pushTodos();
  return out;
}
