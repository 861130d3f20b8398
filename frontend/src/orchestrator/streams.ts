// Streamed orchestrator operations and their readers.
import { BACKEND_NOT_RUNNING, ORCHESTRATOR_BASE_URL, orchestratorFetch, type Road } from './client';
import { isAbortLike, isObject, readSse, StreamCancelled, type SseLine } from './sse';

type Obj = Record<string, unknown>;

const EVENT_STREAM = 'text/event-stream';

function bodyOf(response: Response): ReadableStream<Uint8Array> {
  if (!response.body) throw new Error('Response has no body');
  return response.body;
}

function startStream(road: Road, path: string, json: unknown, signal?: AbortSignal, extra: { accept?: boolean; cache?: RequestCache } = {}) {
  return orchestratorFetch(road, path, {
    method: json === undefined ? 'GET' : 'POST',
    ...(json !== undefined ? { json } : {}),
    ...(extra.accept === false ? {} : { accept: EVENT_STREAM }),
    ...(extra.cache ? { cache: extra.cache } : {}),
    ...(signal ? { signal } : {}),
  });
}

// ---- Chat ---------------------------------------------------------------

export interface ChatHandlers {
  onIterationStart?(iteration: unknown): void;
  onText?(content: string): void;
  onReasoningText?(content: string): void;
  onToolCallStart?(tool: unknown, args: unknown, callId: unknown): void;
  // `requestId`: the id the request names itself by (its trace id, else its session id).
  onToolApprovalRequest?(tool: unknown, args: unknown, callId: unknown, message: unknown, requestId?: string): void;
  onToolApproved?(tool: unknown, callId: unknown, scope: unknown, message: unknown): void;
  onToolDenied?(tool: unknown, callId: unknown, message: unknown): void;
  onToolRedirected?(tool: unknown, callId: unknown, message: unknown, newInstruction: unknown): void;
  onToolTimeout?(tool: unknown, callId: unknown, message: unknown): void;
  onToolCallEnd?(tool: unknown, result: unknown, success: unknown, callId: unknown): void;
  onCustomComponent?(component: unknown, props: unknown, callId: unknown): void;
  onPlanCreated?(todos: unknown, todoCount: unknown, traceId: unknown, callId: unknown, timestamp: unknown): void;
  onPlanUpdated?(todos: unknown, todoCount: unknown, traceId: unknown, callId: unknown, timestamp: unknown): void;
  onUserMessageInjected?(message: unknown): void;
  onUserCancelled?(message: unknown): void;
  onDone?(reason: unknown, message?: unknown, tokens?: unknown): void;
  onError?(error: Error): void;
  onTodoCreated?(todo: unknown, total: unknown, sessionId: unknown, callId: unknown): void;
  onTodoUpdated?(todo: unknown, total: unknown, sessionId: unknown, callId: unknown): void;
  onTodoDeleted?(todoId: unknown, total: unknown, sessionId: unknown, callId: unknown): void;
  onTodoCleared?(sessionId: unknown, callId: unknown): void;
  onUsage?(tokens: unknown): void;
  onSessionId?(sessionId: string): void;
  onTraceId?(traceId: string): void;
}

export function dispatchChatEvent(e: Obj, h: ChatHandlers, done: (reason: unknown, message?: unknown, tokens?: unknown) => void): void {
  switch (e.type) {
    case 'iteration_start': return void h.onIterationStart?.(e.iteration);
    case 'text': return void h.onText?.(String(e.content ?? ''));
    case 'reasoning_text': return void h.onReasoningText?.(String(e.content ?? ''));
    case 'tool_call_start': return void h.onToolCallStart?.(e.tool, e.arguments, e.call_id);
    case 'tool_approval_request':
      // The answer names the session: an id the request itself carries is known before it.
      if (typeof e.session_id === 'string') h.onSessionId?.(e.session_id);
      if (typeof e.trace_id === 'string') h.onTraceId?.(e.trace_id);
      return void h.onToolApprovalRequest?.(
        e.tool,
        e.arguments,
        e.call_id,
        e.message,
        typeof e.trace_id === 'string' && e.trace_id ? e.trace_id : typeof e.session_id === 'string' ? e.session_id : undefined,
      );
    case 'tool_approved': return void h.onToolApproved?.(e.tool, e.call_id, e.scope, e.message);
    case 'tool_denied': return void h.onToolDenied?.(e.tool, e.call_id, e.message);
    case 'tool_redirected': return void h.onToolRedirected?.(e.tool, e.call_id, e.message, e.new_instruction);
    case 'tool_timeout': return void h.onToolTimeout?.(e.tool, e.call_id, e.message);
    case 'tool_call_end': return void h.onToolCallEnd?.(e.tool, e.result, e.success, e.call_id);
    case 'custom_component': return void h.onCustomComponent?.(e.component, e.props, e.call_id);
    case 'plan_created': return void h.onPlanCreated?.(e.todos, e.todo_count, e.trace_id, e.call_id, e.timestamp);
    case 'plan_updated': return void h.onPlanUpdated?.(e.todos, e.todo_count, e.trace_id, e.call_id, e.timestamp);
    case 'user_message_injected': return void h.onUserMessageInjected?.(e.message);
    case 'user_cancelled': return void h.onUserCancelled?.(e.message);
    case 'done': return done(e.reason, e.message, e.tokens);
    case 'error': return void h.onError?.(new Error(String(e.error ?? 'Unknown error')));
    case 'todo.created': return void h.onTodoCreated?.(e.todo, e.total_todos, e.session_id, e.call_id);
    case 'todo.updated': return void h.onTodoUpdated?.(e.todo, e.total_todos, e.session_id, e.call_id);
    case 'todo.deleted':
      return void h.onTodoDeleted?.(isObject(e.todo) ? e.todo.id : undefined, e.total_todos, e.session_id, e.call_id);
    case 'todo.cleared': return void h.onTodoCleared?.(e.session_id, e.call_id);
    case 'usage': return void h.onUsage?.(e.tokens);
    default:
      if (typeof e.session_id === 'string') h.onSessionId?.(e.session_id);
      if (typeof e.trace_id === 'string') h.onTraceId?.(e.trace_id);
  }
}

// Reads a chat body; onDone is called once: "done" for [DONE], the event's
// members for a "done" event, "stream_end" when the body ends without either.
export async function readChatStream(body: ReadableStream<Uint8Array>, h: ChatHandlers, signal?: AbortSignal): Promise<void> {
  let finished = false;
  const done = (...members: [reason: unknown, message?: unknown, tokens?: unknown]) => {
    if (finished) return;
    finished = true;
    h.onDone?.(...members);
  };
  await readSse(
    body,
    (line) => {
      if (line.kind === 'done') done('done');
      else if (line.kind === 'data' && isObject(line.value)) dispatchChatEvent(line.value, h, done);
    },
    signal ? { signal } : {},
  );
  done('stream_end');
}

export const CHAT_CANCELLED = 'Request cancelled by user';

// The chat's request got no answer at all: the orchestrator is down or elsewhere.
export class BackendUnreachable extends Error {}

export function unreachableText(cause: string): string {
  const where = new URL(ORCHESTRATOR_BASE_URL);
  const port = where.port || '80';
  const reason = (cause.startsWith(`${BACKEND_NOT_RUNNING}: `) ? cause.slice(BACKEND_NOT_RUNNING.length + 2) : cause).replace(/\.$/, '');
  // Another account's listener is sent nothing: starting the backend would not help.
  const advice = /is held by the account/.test(reason)
    ? `Stop the program that listens on port ${port} (ask the administrator if it is not yours), then ask again.`
    : `It is the zephranox-orchestrator service: start it so that it listens on port ${port}, then ask again.`;
  return `The assistant's backend is not reachable at ${where.origin}${reason ? ` (${reason})` : ''}. ${advice}`;
}

export async function streamChat(request: Obj, h: ChatHandlers, signal?: AbortSignal): Promise<void> {
  try {
    const response = await startStream('P', '/api/chat', request, signal, { cache: 'no-store' }).catch((error: unknown) => {
      if (error instanceof StreamCancelled || signal?.aborted || (error instanceof Error && isAbortLike(error))) throw error;
      throw new BackendUnreachable(unreachableText(error instanceof Error ? error.message : String(error)));
    });
    if (!response.ok) throw new Error(`Chat request failed with status: ${response.status}`);
    await readChatStream(bodyOf(response), h, signal);
  } catch (error) {
    if (error instanceof StreamCancelled || signal?.aborted || (error instanceof Error && isAbortLike(error))) {
      h.onUserCancelled?.(CHAT_CANCELLED);
      return;
    }
    const failure = error instanceof Error ? error : new Error(String(error));
    if (h.onError) h.onError(failure);
    else console.error('Chat stream failed:', failure);
  }
}

// ---- Investigations -----------------------------------------------------

export interface SubmitAnswer {
  task_id: string;
  status: 'processing';
  message: 'Investigation started';
}

export async function submitInvestigation(request: Obj): Promise<SubmitAnswer> {
  const controller = new AbortController();
  try {
    const response = await startStream('P', '/api/investigate', request, controller.signal);
    if (!response.ok) throw new Error(`Failed to submit investigation: ${response.status} ${response.statusText}`);
    const body = bodyOf(response);
    const taskId = await new Promise<string>((resolve, reject) => {
      let found = false;
      readSse(body, (line) => {
        if (!found && line.kind === 'data' && isObject(line.value) && line.value.task_id !== undefined) {
          found = true;
          resolve(String(line.value.task_id));
        }
      })
        .then(() => {
          if (!found) reject(new Error('Stream ended before receiving task_id'));
        })
        .catch((error: unknown) => {
          if (!found) reject(error);
          else console.warn('Investigation stream ended with a failure:', error);
        });
    });
    return { task_id: taskId, status: 'processing', message: 'Investigation started' };
  } catch (error) {
    controller.abort();
    throw error;
  }
}

export interface InvestigationHandlers {
  onEvent?(event: Obj): void;
  onInvestigationStarted?(event: Obj): void;
  onToolCall?(event: Obj): void;
  onAnalysisStep?(event: Obj): void;
  onAgentPhaseComplete?(event: Obj): void;
  onInvestigationPlan?(event: Obj): void;
  onPatternConfidence?(event: Obj): void;
  onImpactAnalysis?(event: Obj): void;
  onTaskDuration?(event: Obj): void;
  onInvestigationSummary?(event: Obj): void;
  onInvestigationRemediation?(event: Obj): void;
  onInvestigationComplete?(event: Obj): void;
  onError?(error: Error | Obj): void;
  onDone?(event?: Obj): void;
}

const INVESTIGATION_TYPES: Record<string, keyof InvestigationHandlers> = {
  investigation_started: 'onInvestigationStarted',
  tool_call: 'onToolCall',
  analysis_step: 'onAnalysisStep',
  agent_phase_complete: 'onAgentPhaseComplete',
  investigation_plan: 'onInvestigationPlan',
  pattern_confidence: 'onPatternConfidence',
  impact_analysis: 'onImpactAnalysis',
  task_duration: 'onTaskDuration',
  investigation_summary: 'onInvestigationSummary',
  investigation_remediation: 'onInvestigationRemediation',
  investigation_complete: 'onInvestigationComplete',
  error: 'onError',
  done: 'onDone',
};

function runInBackground(work: (signal: AbortSignal) => Promise<void>, onFailure: (error: Error) => void): AbortController {
  const controller = new AbortController();
  void work(controller.signal).catch((error: unknown) => {
    if (isAbortLike(error) || controller.signal.aborted) return;
    onFailure(error instanceof Error ? error : new Error(String(error)));
  });
  return controller;
}

export function followInvestigation(id: string, h: InvestigationHandlers): AbortController {
  return runInBackground(
    async (signal) => {
      const response = await startStream('P', `/api/investigate/${encodeURIComponent(id)}/event`, undefined, signal);
      if (!response.ok) throw new Error(`Failed to subscribe to events: ${response.status} ${response.statusText}`);
      await readSse(bodyOf(response), (line) => {
        if (line.kind !== 'data' || !isObject(line.value)) return;
        h.onEvent?.(line.value);
        const handler = INVESTIGATION_TYPES[String(line.value.type)];
        if (handler) (h[handler] as ((e: Obj) => void) | undefined)?.(line.value);
      }, { signal });
      h.onDone?.();
    },
    (error) => (h.onError ? h.onError(error) : console.error(error)),
  );
}

// ---- Title --------------------------------------------------------------

export interface TitleHandlers {
  onToken?(token: string): void;
  onComplete?(title: unknown): void;
  onError?(error: Error): void;
}

export function generateTitle(body: { task_id: string; user_prompt: string; root_cause: string }, h: TitleHandlers): AbortController {
  return runInBackground(
    async (signal) => {
      const response = await startStream('P', '/api/generate/title', body, signal);
      if (!response.ok) throw new Error(`Failed to generate title: ${response.status} ${response.statusText}`);
      await readSse(bodyOf(response), (line) => {
        if (line.kind !== 'data' || !isObject(line.value)) return;
        const e = line.value;
        if (e.type === 'title_token' && typeof e.token === 'string') h.onToken?.(e.token);
        else if (e.type === 'title_complete' && e.title !== undefined) h.onComplete?.(e.title);
        else if (typeof e.text === 'string') h.onToken?.(e.text);
        else if (e.title_complete !== undefined) h.onComplete?.(e.title_complete);
      }, { signal, log: { error: () => {} } });
    },
    (error) => (h.onError ? h.onError(error) : console.error(error)),
  );
}

// ---- Analysis (events and logs) -----------------------------------------

export interface AnalysisHandlers {
  onContent?(index: number, text: string): void;
  onToolCall?(call: { tool: unknown; name: unknown; arguments: unknown; output: { command: unknown; output: unknown } }): void;
  onError?(error: Error): void;
  onComplete?(reason: 'done' | 'stream_end'): void;
}

export function readAnalysisLine(
  line: SseLine,
  h: AnalysisHandlers,
  pending: Map<string, Obj>,
  complete: (reason: 'done' | 'stream_end') => void,
): void {
  if (line.kind === 'done') return complete('done');
  if (line.kind !== 'data' || !isObject(line.value)) return;
  const e = line.value;
  if (typeof e.text === 'string') h.onContent?.(0, e.text);
  if (typeof e.function_call_args === 'string') h.onContent?.(0, e.function_call_args);
  if (isObject(e.tool_call)) pending.set(String(e.tool_call.call_id), e.tool_call);
  if (isObject(e.tool_output)) {
    const id = String(e.tool_output.call_id);
    const call = pending.get(id);
    if (!call) {
      console.warn('Tool output without a matching tool call:', id);
    } else {
      const output = e.tool_output.output;
      const result = isObject(output)
        ? { command: output.command ?? call.arguments, output: output.output ?? '' }
        : { command: call.arguments, output: String(output ?? '') };
      h.onToolCall?.({ tool: call.tool, name: call.name, arguments: call.arguments, output: result });
      pending.delete(id);
    }
  }
  if (e.trace_id !== undefined) console.info('Analysis trace:', e.trace_id);
  if (e.error !== undefined) h.onError?.(new Error(String(e.error)));
  if (e.done === true) complete('done');
}

async function analyse(path: string, failure: string, body: Obj, h: AnalysisHandlers, signal?: AbortSignal): Promise<void> {
  let completed = false;
  const complete = (reason: 'done' | 'stream_end') => {
    if (completed) return;
    completed = true;
    h.onComplete?.(reason);
  };
  const pending = new Map<string, Obj>();
  try {
    const response = await startStream('P', path, body, signal);
    if (!response.ok) throw new Error(`${failure}: ${response.status}`);
    await readSse(bodyOf(response), (line) => readAnalysisLine(line, h, pending, complete), {
      stripSecondData: true,
      ...(signal ? { signal } : {}),
    });
    if (pending.size > 0) console.warn(`Dropped ${pending.size} tool calls that got no output`);
    complete('stream_end');
  } catch (error) {
    if (isAbortLike(error)) return;
    const failure = error instanceof Error ? error : new Error(String(error));
    if (h.onError) h.onError(failure);
    else console.error(failure);
  }
}

export const analyzeEvents = (body: Obj, h: AnalysisHandlers, signal?: AbortSignal) =>
  analyse('/api/analyze/events', 'Event analysis request failed with status', body, h, signal);
export const analyzeLogs = (body: Obj, h: AnalysisHandlers, signal?: AbortSignal) =>
  analyse('/api/analyze/logs', 'Log analysis request failed with status', body, h, signal);

// ---- Security remediation -------------------------------------------------

export interface RemediationHandlers {
  onToken?(piece: string): void;
  onError?(error: Error): void;
  onComplete?(answer: string): void;
}

export async function securityRemediation(body: Obj, h: RemediationHandlers, signal?: AbortSignal): Promise<void> {
  let answer = '';
  let completed = false;
  const complete = () => {
    if (completed) return;
    completed = true;
    h.onComplete?.(answer);
  };
  try {
    const response = await startStream('F', '/api/security/chat', body, signal, { accept: false });
    if (!response.ok) throw new Error(`Failed to initiate security remediation stream: ${response.status} ${response.statusText}`);
    await readSse(bodyOf(response), (line) => {
      if (line.kind !== 'data' || !isObject(line.value)) return;
      const e = line.value;
      if (typeof e.text === 'string') {
        answer += e.text;
        h.onToken?.(e.text);
      }
      if (e.error !== undefined) h.onError?.(new Error(String(e.error)));
      if (e.done === true) complete();
    }, { perChunk: true, stripSecondData: true, ...(signal ? { signal } : {}) });
    complete();
  } catch (error) {
    if (isAbortLike(error)) return;
    const failure = error instanceof Error ? error : new Error(String(error));
    if (h.onError) h.onError(failure);
    else console.error(failure);
  }
}
