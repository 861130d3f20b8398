// The conversation's driver: sends, resends and stops answers, feeds the
// streamed events to the reducer (text merged per frame), answers tool
// approvals, runs a sent kubectl command (a changing one once allowed), and
// loads, starts and deletes sessions. Every late event of a replaced run is
// dropped by the reducer.
import { useCallback, useEffect, useReducer, useRef } from 'react';
import {
  answerToolApproval,
  BackendUnreachable,
  CHAT_CANCELLED,
  deleteSession as deleteSessionCall,
  executeChatCommand,
  getSessionMessages,
  getSessionTodos,
  streamChat,
  type ApprovalDecision,
  type ChatHandlers,
} from '@/orchestrator';
import type { ContextRecord } from '@/service/contexts';
import { RECON_REFUSAL } from '@/app/recon/ReconModeProvider';
import { toast } from '@/shared/notices/use-toast';
import {
  buildChatRequest,
  checkCommand,
  commandNames,
  errorDisplayText,
  ONLY_KUBECTL,
  toolCallReads,
  type ChatMessage,
  type ReasoningEffort,
} from './chat-rules';
import { conversationReducer, initialConversation, streamEventType, type ConversationState, type StreamAction } from './conversation';
import { convertSession, sessionTodos, type StoredMessage } from './sessions';

export interface ChatOptions {
  context: ContextRecord | null;
  model: string;
  autoApprove: boolean;
  effort: ReasoningEffort;
  readOnly: boolean;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// Text pieces wait for the next frame and go to the reducer as one; any
// other event first hands over the text waiting before it.
function textBatcher(flush: (text: string) => void) {
  let pending = '';
  let frame: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const run = () => {
    if (frame !== null) cancelAnimationFrame(frame);
    if (timer !== null) clearTimeout(timer);
    frame = null;
    timer = null;
    if (pending === '') return;
    const text = pending;
    pending = '';
    flush(text);
  };
  return {
    push(text: string) {
      pending += text;
      if (frame === null) {
        frame = requestAnimationFrame(run);
        // A hidden page gets no frames.
        timer = setTimeout(run, 100);
      }
    },
    flush: run,
  };
}

export function useChat(options: ChatOptions) {
  const [state, dispatch] = useReducer(conversationReducer, initialConversation);
  const stateRef = useRef<ConversationState>(state);
  stateRef.current = state;
  const optionsRef = useRef(options);
  optionsRef.current = options;
  const abortRef = useRef<AbortController | null>(null);

  const abortRunning = useCallback(() => {
    abortRef.current?.abort();
    abortRef.current = null;
  }, []);
  useEffect(() => abortRunning, [abortRunning]);

  const execute = useCallback(async (command: string, cluster: string | null) => {
    dispatch({ type: 'replaceLastUser', text: command, with: `Execute: \`${command}\`` });
    if (!cluster) return;
    try {
      const result = await executeChatCommand(command, cluster);
      const output = result.output || (result.success ? '' : 'No output');
      dispatch({
        type: 'append',
        message: { role: 'assistant', content: `${result.success ? '**Command executed:**' : '**Command failed:**'}\n\`\`\`\n${output}\n\`\`\``, events: [] },
      });
    } catch (e) {
      dispatch({ type: 'append', message: { role: 'assistant', content: `Error executing command: ${errorText(e)}`, events: [] } });
    }
  }, []);

  // A sent text that begins with "kubectl": a reading command runs at once; any other waits
  // on its card for "Allow", naming the cluster it will run on.
  const runCommand = useCallback(
    async (command: string) => {
      const { context, readOnly } = optionsRef.current;
      const verdict = checkCommand(command, readOnly);
      if (!verdict.ok) {
        if (verdict.reason === ONLY_KUBECTL) toast({ title: ONLY_KUBECTL, variant: 'destructive' });
        else toast(RECON_REFUSAL);
        return;
      }
      if (verdict.reading || !context) return execute(verdict.command, context?.name ?? null);
      dispatch({
        type: 'confirmCommand',
        command: { command: verdict.command, cluster: context.name, names: commandNames(verdict.args), ...(verdict.effect ? { effect: verdict.effect } : {}) },
      });
    },
    [execute],
  );

  const answerCommand = useCallback(
    async (allow: boolean) => {
      const pending = stateRef.current.command;
      if (!pending) return;
      dispatch({ type: 'commandAnswered' });
      // Read-only mode switched on while the card waited: the rule is asked again.
      if (allow && checkCommand(pending.command, optionsRef.current.readOnly).ok) await execute(pending.command, pending.cluster);
      else if (allow) toast(RECON_REFUSAL);
    },
    [execute],
  );

  const stream = useCallback(
    async (message: string, history: ChatMessage[], resend: boolean) => {
      const { context, model, autoApprove, effort, readOnly } = optionsRef.current;
      const current = stateRef.current;
      const request = buildChatRequest({
        message,
        history,
        model,
        context,
        withKubeconfig: !resend,
        resources: current.resources,
        structured: current.structured,
        // In read-only mode the page answers every approval itself.
        autoApprove: autoApprove && !readOnly,
        effort,
        sessionId: current.sessionId,
      });
      dispatch({ type: 'start', ...(resend ? {} : { userMessage: message }), at: Date.now() });
      const run = stateRef.current.run + 1;
      const controller = new AbortController();
      abortRef.current = controller;
      // Whether the orchestrator has answered at all: a failure before that is "Error: <message>".
      let answered = false;
      const send = (action: StreamAction) => {
        answered = true;
        dispatch({ type: 'stream', run, action });
      };
      const text = textBatcher((content) => send({ type: 'text', content }));
      const event = (name: string, data: Record<string, unknown>) => {
        text.flush();
        send({ type: 'event', event: streamEventType(name) ?? name, data, at: Date.now() });
      };
      let finished = false;
      const handlers: ChatHandlers = {
        onSessionId: (id) => send({ type: 'session', sessionId: id }),
        onTraceId: (id) => send({ type: 'trace', traceId: id }),
        onText: (content) => text.push(content),
        onReasoningText: (content) => text.push(content),
        onToolCallStart: (tool, args, callId) => event('tool_call_start', { tool, args, callId }),
        onToolApprovalRequest: (tool, args, callId, msg, requestId) =>
          event('tool_approval_request', { tool, args, callId, message: msg, ...(requestId ? { requestId } : {}) }),
        onToolApproved: (tool, callId, scope, msg) => event('tool_approved', { tool, callId, scope, message: msg }),
        onToolDenied: (tool, callId, msg) => event('tool_denied', { tool, callId, message: msg }),
        onToolRedirected: (tool, callId, msg, newInstruction) => event('tool_redirected', { tool, callId, message: msg, newInstruction }),
        onToolTimeout: (tool, callId, msg) => event('tool_timeout', { tool, callId, message: msg }),
        onToolCallEnd: (tool, result, success, callId) => event('tool_call_end', { tool, result, success, callId }),
        onCustomComponent: (component, props, callId) => event('custom_component', { component, props, callId }),
        onPlanCreated: (todos, todoCount, traceId, callId, timestamp) => event('plan_created', { todos, todoCount, traceId, callId, timestamp }),
        onPlanUpdated: (todos, todoCount, traceId, callId, timestamp) => event('plan_updated', { todos, todoCount, traceId, callId, timestamp }),
        onTodoCreated: (todo) => send({ type: 'todo', change: 'created', todo }),
        onTodoUpdated: (todo) => send({ type: 'todo', change: 'updated', todo }),
        onTodoDeleted: (id) => send({ type: 'todo', change: 'deleted', id }),
        onTodoCleared: () => send({ type: 'todo', change: 'cleared' }),
        onUsage: (tokens) => send({ type: 'usage', tokens }),
        onDone: () => {
          text.flush();
          finished = true;
          send({ type: 'done' });
        },
        onUserCancelled: () => {
          text.flush();
          finished = true;
          send({ type: 'cancelled' });
        },
        onError: (error) => {
          text.flush();
          finished = true;
          // Said as it stands: where the backend should be and what starts it.
          if (error instanceof BackendUnreachable) return send({ type: 'error', text: error.message });
          const shown = errorDisplayText(error.message);
          if (shown === 'Request cancelled' || error.message === CHAT_CANCELLED) send({ type: 'cancelled' });
          else send({ type: 'error', text: answered ? shown : `Error: ${shown}` });
        },
      };
      try {
        await streamChat(request, handlers, controller.signal);
      } catch (e) {
        text.flush();
        send({ type: 'error', text: `Error: ${errorText(e)}` });
        return;
      }
      text.flush();
      if (abortRef.current === controller) abortRef.current = null;
      if (!finished) send({ type: 'done' });
      if (!resend && !controller.signal.aborted && message.trim().startsWith('kubectl') && stateRef.current.run === run) {
        await runCommand(message.trim());
      }
    },
    [runCommand],
  );

  const send = useCallback(
    (input: string) => {
      if (input.trim() === '' || stateRef.current.running) return false;
      void stream(input, stateRef.current.messages, false);
      return true;
    },
    [stream],
  );

  // The same request for a user message's text, without a new message.
  const resend = useCallback(
    (index: number) => {
      const current = stateRef.current;
      const message = current.messages[index];
      if (!message || message.role !== 'user' || current.running) return;
      void stream(message.content, current.messages.slice(0, index), true);
    },
    [stream],
  );

  const stop = useCallback(() => {
    abortRunning();
    dispatch({ type: 'stop' });
  }, [abortRunning]);

  const postApproval = useCallback(async (id: string, callId: string, decision: ApprovalDecision, redirect?: string) => {
    try {
      await answerToolApproval(id, callId, decision, decision === 'redirect' ? redirect : undefined);
      dispatch({ type: 'approvalAnswered', callId });
    } catch (e) {
      console.error('Failed to answer the tool approval:', e);
      dispatch({ type: 'approvalFailed', callId, text: errorText(e) });
    }
  }, []);

  // Posted at once, with the best id known: the request's own, else the stream's session or
  // trace id, else none. In read-only mode only a call that runs a reading command is allowed.
  const answerApproval = useCallback(
    async (decision: ApprovalDecision, redirect?: string) => {
      const { approval, sessionId, traceId } = stateRef.current;
      if (!approval || approval.timedOut !== undefined) return;
      // "Allow Always" is never given in read-only mode: later calls of the tool would run unasked.
      const readOnly = optionsRef.current.readOnly;
      if (readOnly && (decision === 'approve_for_session' || (decision === 'approve' && !toolCallReads(approval.tool, approval.args)))) {
        toast(RECON_REFUSAL);
        return;
      }
      await postApproval(approval.requestId || sessionId || traceId || '', approval.callId, decision, redirect);
    },
    [postApproval],
  );

  const newChat = useCallback(() => {
    abortRunning();
    dispatch({ type: 'newChat' });
  }, [abortRunning]);

  const loadSession = useCallback(
    async (id: string) => {
      if (id === stateRef.current.sessionId) return;
      abortRunning();
      dispatch({ type: 'stop' });
      try {
        const reply = await getSessionMessages(id, 100);
        let todos = [] as ReturnType<typeof sessionTodos>;
        try {
          todos = sessionTodos(await getSessionTodos(id));
        } catch (e) {
          console.warn('Failed to load the session to-dos:', e);
        }
        const { messages, markerTodos } = convertSession((reply.messages ?? []) as StoredMessage[]);
        dispatch({ type: 'loadSession', sessionId: id, messages, todos: todos.length > 0 ? todos : markerTodos });
        toast({ title: 'Session loaded', description: `Loaded ${reply.count ?? messages.length} messages from previous session` });
      } catch (e) {
        console.error('Failed to load session:', e);
        toast({ title: 'Failed to load session', description: 'Could not load the selected chat session', variant: 'destructive' });
      }
    },
    [abortRunning],
  );

  // Deletes a session; throws on failure, so that the menu keeps the entry.
  const deleteSession = useCallback(
    async (id: string) => {
      await deleteSessionCall(id);
      if (stateRef.current.sessionId === id) newChat();
    },
    [newChat],
  );

  return { state, dispatch, send, resend, stop, answerApproval, answerCommand, newChat, loadSession, deleteSession };
}

export type Chat = ReturnType<typeof useChat>;
