// The assistant drawer over the right side of every screen, and the
// conversation inside it. The conversation stays mounted while the drawer
// is closed, so items handed over meanwhile stay attached.
import * as Popover from '@radix-ui/react-popover';
import * as Tooltip from '@radix-ui/react-tooltip';
import { useVirtualizer } from '@tanstack/react-virtual';
import { forwardRef, memo, useCallback, useEffect, useRef, useState } from 'react';
import { useReconMode } from '@/app/recon/ReconModeProvider';
import { useCluster } from '@/clusters/ClusterProvider';
import { listSessions, type ApprovalDecision } from '@/orchestrator';
import { toast } from '@/shared/notices/use-toast';
import {
  CONTEXT_LIMIT,
  DEFAULT_CHAT_MODEL,
  formatTokens,
  gaugeLevel,
  gaugePercent,
  groupSessions,
  historyAge,
  historyTitle,
  sameResource,
  toolCallReads,
  type ChatMessage,
  type ReasoningEffort,
  type SessionSummary,
  type Todo,
} from './chat-rules';
import type { PendingApproval, PendingCommand } from './conversation';
import { useDrawer, type ResourceContext, type StructuredContent } from './DrawerProvider';
import { droppedMentions } from './mentions';
import { MentionInput, type MentionInputHandle } from './MentionInput';
import { AnswerBody, MessageView, TodoList } from './MessageView';
import { ModelSelector } from './ModelSelector';
import { useModels } from './ModelsProvider';
import { CheckIcon, CloseIcon, CopyIcon, GlobeIcon, HistoryIcon, ImageIcon, PlusIcon, SendIcon, SettingsIcon, StopIcon, TrashIcon } from './icons';
import { AddContextPicker, AlertsPicker, AttachmentChips, CurrentPageButton } from './Pickers';
import { ChatSettingsView } from './settings/ChatSettingsView';
import { useChat, type Chat } from './useChat';

export const PLACEHOLDER = 'Ask anything (⌘L) or type @ to add context';

const SUGGESTIONS = [
  "What's running inside the kube-system namespace?",
  'How do I configure my Kubernetes settings?',
  'How do I view all pods across namespaces?',
  'What are the default roles and service accounts in a cluster?',
];

const ICON = 'inline-flex h-7 min-w-7 items-center justify-center rounded px-1.5 text-sm hover:bg-muted';

function Tip({ text, children }: { text: string; children: React.ReactNode }) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content sideOffset={6} className="z-[90] rounded-md border border-border bg-background px-2 py-1 text-xs text-foreground shadow-lg">
          {text}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

function Welcome({ onPick }: { onPick(text: string): void }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-3 px-6 text-center">
      <div className="text-lg font-semibold">Hello! from Zephranox</div>
      <div className="text-sm text-muted-foreground">Let’s manage some pods.</div>
      <div className="grid w-full gap-2">
        {SUGGESTIONS.map((q) => (
          <button key={q} type="button" className="rounded-md border border-border px-3 py-2 text-left text-sm hover:bg-muted" onClick={() => onPick(q)}>
            {q}
          </button>
        ))}
      </div>
      <div className="text-xs text-muted-foreground">AI may make mistakes. Double-check all generated code.</div>
    </div>
  );
}

function TokenGauge({ tokens }: { tokens: { input: number; output: number } }) {
  const percent = gaugePercent(tokens);
  const level = gaugeLevel(percent);
  const colour = level === 'danger' ? 'text-red-500' : level === 'warning' ? 'text-amber-500' : 'text-muted-foreground';
  return (
    <Popover.Root>
      <Popover.Trigger asChild>
        <button type="button" aria-label="Tokens" className={`rounded px-1.5 py-1 text-xs ${colour} hover:bg-muted`}>
          {`${percent}%`}
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content side="top" sideOffset={6} className="z-[80] rounded-md border border-border bg-background p-2 text-xs text-foreground shadow-xl">
          <div className="font-semibold">Tokens</div>
          <div>{`Usage: ${formatTokens(tokens.input + tokens.output)} (${percent}%)`}</div>
          <div>{`Input ${formatTokens(tokens.input)} · Output ${formatTokens(tokens.output)}`}</div>
          <div className="text-muted-foreground">{`Context: ${formatTokens(CONTEXT_LIMIT)} tokens`}</div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

function EffortMenu({ value, onChange }: { value: ReasoningEffort; onChange(v: ReasoningEffort): void }) {
  const [open, setOpen] = useState(false);
  return (
    <Popover.Root open={open} onOpenChange={setOpen}>
      <Tip text="Select reasoning effort">
        <Popover.Trigger asChild>
          <button type="button" aria-label="Select reasoning effort" className="rounded px-1.5 py-1 text-xs capitalize hover:bg-muted">
            {value}
          </button>
        </Popover.Trigger>
      </Tip>
      <Popover.Portal>
        <Popover.Content side="top" sideOffset={6} className="z-[80] w-36 rounded-md border border-border bg-background p-1 text-xs text-foreground shadow-xl">
          <div className="px-2 py-1 font-semibold">Reasoning Effort</div>
          {(['low', 'medium', 'high'] as const).map((e) => (
            <button
              key={e}
              type="button"
              className="flex w-full items-center rounded px-2 py-1 text-left capitalize hover:bg-muted"
              onClick={() => {
                onChange(e);
                setOpen(false);
              }}
            >
              {e}
              {value === e && <span className="ml-auto">✓</span>}
            </button>
          ))}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

const HistoryMenu = memo(function HistoryMenu({
  sessionId,
  loadSession,
  deleteSession,
}: {
  sessionId: string | null;
  loadSession: Chat['loadSession'];
  deleteSession: Chat['deleteSession'];
}) {
  const [open, setOpen] = useState(false);
  const [sessions, setSessions] = useState<SessionSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  useEffect(() => {
    if (!open) return;
    let live = true;
    setSessions(null);
    setError(null);
    listSessions(20).then(
      (reply) => live && setSessions((Array.isArray(reply.sessions) ? reply.sessions : []) as SessionSummary[]),
      (e: unknown) => {
        console.error('Failed to list sessions:', e);
        if (live) setError(e instanceof Error ? e.message : String(e));
      },
    );
    return () => {
      live = false;
    };
  }, [open]);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(null), 2000);
    return () => clearTimeout(t);
  }, [copied]);
  const now = new Date();
  const remove = async (id: string) => {
    try {
      await deleteSession(id);
      setSessions((list) => list?.filter((s) => s.id !== id) ?? null);
    } catch (e) {
      // The entry stays.
      console.error('Failed to delete session:', e);
    }
  };
  return (
    <Popover.Root open={open} onOpenChange={setOpen}>
      <Tip text="Chat history">
        <Popover.Trigger asChild>
          <button type="button" aria-label="Chat history" className={ICON}>
            <HistoryIcon />
          </button>
        </Popover.Trigger>
      </Tip>
      <Popover.Portal>
        <Popover.Content align="end" sideOffset={6} aria-label="Chat history" className="z-[80] w-80 rounded-md border border-border bg-background p-1 text-xs text-foreground shadow-xl">
          {sessions === null && !error && (
            <div role="status" aria-label="Loading" className="flex justify-center p-3">
              <span className="h-4 w-4 animate-spin rounded-full border-2 border-muted-foreground border-t-transparent" />
            </div>
          )}
          {error && <div className="p-2 text-red-500">{error}</div>}
          {sessions?.length === 0 && (
            <div className="p-3 text-center">
              <div className="font-medium">No chat history</div>
              <div className="text-muted-foreground">Start a conversation to see it here</div>
            </div>
          )}
          <div className="max-h-96 overflow-y-auto">
            {sessions &&
              groupSessions(sessions, now).map((g) => (
                <div key={g.group} role="group" aria-label={g.group}>
                  <div className="px-2 pt-2 text-[10px] font-semibold uppercase text-muted-foreground">{g.group}</div>
                  {g.sessions.map((s) => (
                    <div key={s.id} data-testid="history-entry" className={`group flex items-center gap-1 rounded px-2 py-1 hover:bg-muted ${s.id === sessionId ? 'bg-muted/60' : ''}`}>
                      <button
                        type="button"
                        className="flex-1 truncate text-left"
                        onClick={() => {
                          setOpen(false);
                          void loadSession(s.id);
                        }}
                      >
                        {historyTitle(s.title || 'Untitled')}
                      </button>
                      {s.status === 'busy' && <span className="rounded bg-emerald-500/20 px-1 text-[10px] text-emerald-400">active</span>}
                      <span className="text-muted-foreground">{historyAge((s.time?.updated ?? 0) * 1000, now)}</span>
                      <button
                        type="button"
                        aria-label="Copy Session ID"
                        title="Copy Session ID"
                        className="px-1"
                        onClick={() => {
                          void navigator.clipboard?.writeText(s.id).catch(() => {});
                          setCopied(s.id);
                        }}
                      >
                        {copied === s.id ? <CheckIcon /> : <CopyIcon />}
                      </button>
                      <button type="button" aria-label="Delete session" title="Delete session" className="px-1 text-red-400" onClick={() => void remove(s.id)}>
                        <TrashIcon />
                      </button>
                    </div>
                  ))}
                </div>
              ))}
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
});

function TodoPanel({ todos, onClose }: { todos: readonly Todo[]; onClose(): void }) {
  const [folded, setFolded] = useState(false);
  const done = todos.filter((t) => t.status === 'completed').length;
  return (
    <section aria-label="To-dos" className="border-b border-border px-3 py-2 text-xs">
      <div className="flex items-center gap-2">
        <button type="button" aria-expanded={!folded} className="font-semibold" onClick={() => setFolded(!folded)}>
          {folded ? '▸' : '▾'} To-dos
        </button>
        <span className="text-muted-foreground">{`${done}/${todos.length}`}</span>
        <button type="button" aria-label="Close to-dos" className="ml-auto" onClick={onClose}>
          ×
        </button>
      </div>
      {!folded && <TodoList todos={todos} />}
    </section>
  );
}

// The confirmation card that a tool call's approval and a typed changing command share: what
// would run, why not when it cannot, and the answers.
function ConfirmationCard({
  title,
  message,
  details,
  notes,
  blocked,
  withSessionAnswers,
  allowAlways = true,
  onAnswer,
}: {
  title: string;
  message?: string;
  details: string;
  notes: { text: string; alert?: boolean }[];
  // No answer may be given any more (the assistant stopped waiting).
  blocked: boolean;
  // "Allow Always" and the redirect field: only for the assistant's own calls.
  withSessionAnswers: boolean;
  // "Allow Always" is left out in read-only mode: it would let later calls of the tool run unasked.
  allowAlways?: boolean;
  onAnswer(decision: ApprovalDecision, text?: string): void;
}) {
  const [redirect, setRedirect] = useState('');
  return (
    <section aria-label="Tool approval" data-testid="approval-card" className="mx-3 mb-2 rounded-md border border-amber-500/60 bg-amber-500/10 p-3 text-sm">
      <div className="font-semibold">{title}</div>
      {message && <div className="mt-1 text-xs">{message}</div>}
      <pre className="mt-2 max-h-40 overflow-auto whitespace-pre-wrap rounded bg-background/60 p-2 font-mono text-xs">{details}</pre>
      {notes.map((n) => (
        <div key={n.text} role={n.alert ? 'alert' : 'status'} className={`mt-1 text-xs ${n.alert ? 'text-red-500' : ''}`}>
          {n.text}
        </div>
      ))}
      <fieldset disabled={blocked} className="mt-2 flex flex-wrap gap-2 disabled:opacity-50">
        <button type="button" className="rounded bg-emerald-600 px-3 py-1 text-xs text-white hover:opacity-90" onClick={() => onAnswer('approve')}>
          Allow
        </button>
        {withSessionAnswers && allowAlways && (
          <button type="button" className="rounded border border-border px-3 py-1 text-xs hover:bg-muted" onClick={() => onAnswer('approve_for_session')}>
            Allow Always
          </button>
        )}
        <button type="button" className="rounded border border-red-500/60 px-3 py-1 text-xs text-red-400 hover:bg-red-500/10" onClick={() => onAnswer('deny')}>
          Deny
        </button>
      </fieldset>
      {withSessionAnswers && (
        <input
          placeholder="Tell Zephranox what to do instead"
          value={redirect}
          disabled={blocked}
          onChange={(e) => setRedirect(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && redirect.trim() !== '') {
              e.preventDefault();
              onAnswer('redirect', redirect.trim());
            }
          }}
          className="mt-2 w-full rounded border border-border bg-background px-2 py-1 text-xs outline-none"
        />
      )}
    </section>
  );
}

function ApprovalCard({ approval, readOnly, onAnswer }: { approval: PendingApproval; readOnly: boolean; onAnswer(decision: ApprovalDecision, text?: string): void }) {
  const notes: { text: string; alert?: boolean }[] = [];
  if (approval.failure) notes.push({ text: approval.failure, alert: true });
  if (approval.timedOut !== undefined) notes.push({ text: `The assistant stopped waiting for an answer: ${approval.timedOut}`, alert: true });
  else if (readOnly && !toolCallReads(approval.tool, approval.args)) notes.push({ text: 'Recon mode is on: only a call that runs a reading command can be allowed.' });
  return (
    <ConfirmationCard
      title={`The assistant wants to execute ${approval.tool}`}
      message={approval.message}
      details={JSON.stringify(approval.args ?? {}, null, 2)}
      notes={notes}
      blocked={approval.timedOut !== undefined}
      withSessionAnswers
      allowAlways={!readOnly}
      onAnswer={onAnswer}
    />
  );
}

function CommandCard({ command, onAnswer }: { command: PendingCommand; onAnswer(allow: boolean): void }) {
  const notes: { text: string }[] = [];
  if (command.effect) notes.push({ text: `Beyond the cluster: ${command.effect}.` });
  if (command.names.length > 1) notes.push({ text: `kubectl takes every word after the type as a name: ${command.names.join(', ')}. Only text meant for kubectl belongs after the command.` });
  return (
    <ConfirmationCard
      title={`Run this command on cluster ${command.cluster}?`}
      message="It may change the cluster. It runs only when you allow it."
      details={command.command}
      notes={notes}
      blocked={false}
      withSessionAnswers={false}
      onAnswer={(decision) => onAnswer(decision === 'approve')}
    />
  );
}

function Elapsed({ since }: { since: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 100);
    return () => clearInterval(t);
  }, []);
  const ms = Math.max(0, now - since);
  return <span>{`${Math.floor(ms / 1000)}.${Math.floor((ms % 1000) / 100)}s`}</span>;
}

const ESTIMATED_HEIGHT = 120;
const GAP = 12;

// The finished messages, only those near the view on the page; they do not
// render again while an answer streams.
const MessageList = memo(function MessageList({
  messages,
  scroller,
  onResend,
  onRetry,
}: {
  messages: ChatMessage[];
  scroller: React.RefObject<HTMLDivElement>;
  onResend(i: number): void;
  onRetry(i: number): void;
}) {
  const virtual = messages.length > 30;
  const virtualizer = useVirtualizer({
    count: messages.length,
    // A short conversation is drawn whole: its scrolling is not followed.
    getScrollElement: () => (virtual ? scroller.current : null),
    estimateSize: () => ESTIMATED_HEIGHT,
    overscan: 6,
    gap: GAP,
    initialRect: { width: 520, height: 700 },
    // A loaded conversation opens at its end: start there, so that its first
    // messages are never drawn only to be scrolled away.
    initialOffset: () => (virtual ? Math.max(0, messages.length * (ESTIMATED_HEIGHT + GAP) - 700) : 0),
  });
  const items = virtualizer.getVirtualItems();
  useEffect(() => {
    if (virtual) virtualizer.scrollToIndex(messages.length - 1, { align: 'end' });
  }, [virtual, messages.length, virtualizer]);
  // Short conversations are drawn whole.
  if (!virtual) {
    return (
      <div className="flex flex-col gap-3">
        {messages.map((m, i) => (
          <MessageView key={i} message={m} index={i} onResend={onResend} onRetry={onRetry} />
        ))}
      </div>
    );
  }
  return (
    <div className="relative w-full shrink-0" style={{ height: virtualizer.getTotalSize() }}>
      {items.map((item) => (
        <div key={item.key} data-index={item.index} ref={virtualizer.measureElement} className="absolute left-0 top-0 w-full" style={{ transform: `translateY(${item.start}px)` }}>
          <MessageView message={messages[item.index]!} index={item.index} onResend={onResend} onRetry={onRetry} />
        </div>
      ))}
    </div>
  );
});

interface InputBarProps {
  input: string;
  running: boolean;
  resources: ResourceContext[];
  structured: StructuredContent[];
  tokens: { input: number; output: number };
  autoApprove: boolean;
  effort: ReasoningEffort;
  onInput(value: string): void;
  onSubmit(): void;
  onAttachMention(context: ResourceContext, mention: string): void;
  onAttach(context: ResourceContext): void;
  onRemoveResource(context: ResourceContext): void;
  onRemoveStructured(index: number): void;
  onLongPaste(text: string): void;
  onAutoApprove(on: boolean): void;
  onEffort(effort: ReasoningEffort): void;
  onStop(): void;
}

// The chips, the input and its buttons.
const InputBar = memo(
  forwardRef<MentionInputHandle, InputBarProps>(function InputBar(
    { input, running, resources, structured, tokens, autoApprove, effort, onInput, onSubmit, onAttachMention, onAttach, onRemoveResource, onRemoveStructured, onLongPaste, onAutoApprove, onEffort, onStop },
    ref,
  ) {
    return (
      <div className="m-3 mt-0 rounded-lg border border-border bg-background">
        <AttachmentChips
          resources={resources}
          structured={structured}
          onRemoveResource={onRemoveResource}
          onRemoveStructured={onRemoveStructured}
        />
        <MentionInput
          ref={ref}
          value={input}
          onChange={onInput}
          onSubmit={onSubmit}
          onAttach={onAttachMention}
          onLongPaste={onLongPaste}
          placeholder={running ? 'Waiting for response...' : PLACEHOLDER}
        />
        <div className="flex flex-wrap items-center gap-0.5 border-t border-border px-1 py-1">
          <AddContextPicker onAttach={onAttach} />
          <AlertsPicker onAttach={onAttach} />
          <Tip text="Press Ctrl + Tab to switch">
            <button type="button" aria-pressed={autoApprove} className="rounded px-1.5 py-1 text-xs hover:bg-muted" onClick={() => onAutoApprove(!autoApprove)}>
              {autoApprove ? 'Auto approve' : 'Ask before edit'}
            </button>
          </Tip>
          <ModelSelector />
          <button
            type="button"
            aria-label="Add image"
            className="rounded px-1.5 py-1 text-xs hover:bg-muted"
            onClick={() => toast({ title: 'Coming Soon', description: 'Add Image feature is yet to be implemented' })}
          >
            <ImageIcon />
          </button>
          <button
            type="button"
            aria-label="Browser"
            className="rounded px-1.5 py-1 text-xs hover:bg-muted"
            onClick={() => toast({ title: 'Coming Soon', description: 'Browser feature is yet to be implemented' })}
          >
            <GlobeIcon />
          </button>
          <EffortMenu value={effort} onChange={onEffort} />
          <TokenGauge tokens={tokens} />
          <CurrentPageButton onAttach={onAttach} />
          {running ? (
            <button type="button" aria-label="Stop" title="Stop" className="ml-auto rounded bg-red-600 px-2 py-1.5 text-xs text-white" onClick={onStop}>
              <StopIcon />
            </button>
          ) : (
            <button type="button" aria-label="Send" title="Send" disabled={input.trim() === ''} className="ml-auto rounded bg-primary px-2 py-1.5 text-xs text-primary-foreground disabled:opacity-40" onClick={onSubmit}>
              <SendIcon />
            </button>
          )}
        </div>
      </div>
    );
  }),
);

function Conversation({ open, onClose }: { open: boolean; onClose(): void }) {
  const drawer = useDrawer();
  const { currentContext } = useCluster();
  const { isReconMode } = useReconMode();
  const { selectedModel } = useModels();
  const [input, setInput] = useState('');
  const [autoApprove, setAutoApprove] = useState(false);
  const [effort, setEffort] = useState<ReasoningEffort>('medium');
  const [settingsView, setSettingsView] = useState(false);
  const chat = useChat({ context: currentContext, model: selectedModel || DEFAULT_CHAT_MODEL, autoApprove, effort, readOnly: isReconMode });
  const { state, dispatch } = chat;
  const inputRef = useRef<MentionInputHandle>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const mentions = useRef(new Map<string, (r: ResourceContext) => boolean>());

  // Hand-overs from other screens, taken as soon as they are set.
  useEffect(() => {
    if (!drawer.resourceContextToAdd) return;
    dispatch({ type: 'addResource', context: drawer.resourceContextToAdd });
    drawer.clearResourceContextToAdd();
  }, [drawer.resourceContextToAdd, drawer, dispatch]);
  useEffect(() => {
    if (!drawer.structuredContentToAdd) return;
    dispatch({ type: 'addStructured', content: drawer.structuredContentToAdd });
    drawer.clearStructuredContentToAdd();
  }, [drawer.structuredContentToAdd, drawer, dispatch]);
  useEffect(() => {
    const text = drawer.mentionToAdd;
    if (text === null) return;
    drawer.clearMentionToAdd();
    const code = /^@:(\w+)/.exec(text);
    if (code) mentions.current.set(`@:${code[1]}`, (r) => r.resourceType === 'codeblock' && r.resourceName === code[1]);
    setInput((current) => (current === '' || current.endsWith(' ') ? current + text : `${current} ${text}`));
    requestAnimationFrame(() => inputRef.current?.focus());
  }, [drawer.mentionToAdd, drawer]);

  // Ctrl+Tab switches auto-approve while the drawer is open.
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Tab' && e.ctrlKey) {
        e.preventDefault();
        setAutoApprove((on) => !on);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);

  useEffect(() => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [state.messages.length, state.streamText, state.streamEvents.length, state.approval]);

  // Stable callbacks for the input bar, which renders again only when its own state changes.
  const latest = useRef({ input, resources: state.resources, send: chat.send });
  latest.current = { input, resources: state.resources, send: chat.send };
  const changeInput = useCallback(
    (value: string) => {
      setInput(value);
      // Deleting a mention's text removes its attachment.
      for (const text of droppedMentions(value, mentions.current)) {
        const matches = mentions.current.get(text)!;
        mentions.current.delete(text);
        for (const r of latest.current.resources) if (matches(r)) dispatch({ type: 'removeResource', context: r });
      }
    },
    [dispatch],
  );
  const attachMention = useCallback(
    (context: ResourceContext, mention: string) => {
      mentions.current.set(mention, (r) => sameResource(r, context));
      dispatch({ type: 'addResource', context });
    },
    [dispatch],
  );
  const attach = useCallback((context: ResourceContext) => dispatch({ type: 'addResource', context }), [dispatch]);
  const removeResource = useCallback((context: ResourceContext) => dispatch({ type: 'removeResource', context }), [dispatch]);
  const removeStructured = useCallback((index: number) => dispatch({ type: 'removeStructured', index }), [dispatch]);
  // Long pasted text is attached as a chip (named "Paste<n>"), not poured into the input.
  const pasteLong = useCallback((text: string) => dispatch({ type: 'addStructured', content: { content: text } }), [dispatch]);
  const submit = useCallback(() => {
    if (latest.current.send(latest.current.input)) {
      setInput('');
      mentions.current.clear();
    }
  }, []);
  const onResend = useCallback((i: number) => chat.resend(i), [chat.resend]); // eslint-disable-line react-hooks/exhaustive-deps
  const onRetry = useCallback(
    (i: number) => {
      const before = state.messages.slice(0, i).reverse().find((m) => m.role === 'user');
      if (before) setInput(before.content);
    },
    [state.messages],
  );

  const waiting = state.running && state.streamText === '' && state.streamEvents.length === 0;
  const hasPlan = state.todos.length > 0;

  return (
    <div className="flex h-full flex-col">
      <header className="flex items-center gap-1 border-b border-border px-3 py-2">
        <div className="mr-auto">
          <div className="text-sm font-semibold">Assistant</div>
          <div className="text-xs text-muted-foreground">Talk to Cluster</div>
        </div>
        {!state.showTodos && hasPlan && (
          <button type="button" className="rounded px-2 py-1 text-xs hover:bg-muted" onClick={() => dispatch({ type: 'showTodos', show: true })}>
            Review Plan
          </button>
        )}
        <Tip text="New chat">
          <button type="button" aria-label="New chat" className={ICON} onClick={chat.newChat}>
            <PlusIcon />
          </button>
        </Tip>
        <HistoryMenu sessionId={state.sessionId} loadSession={chat.loadSession} deleteSession={chat.deleteSession} />
        <Tip text="Chat settings">
          <button type="button" aria-label="Chat settings" className={ICON} onClick={() => setSettingsView(true)}>
            <SettingsIcon />
          </button>
        </Tip>
        <button type="button" aria-label="Close assistant" className={ICON} onClick={onClose}>
          <CloseIcon />
        </button>
      </header>
      {settingsView ? (
        <div className="flex min-h-0 flex-1 flex-col p-3">
          <button type="button" className="self-start rounded px-2 py-1 text-xs hover:bg-muted" onClick={() => setSettingsView(false)}>
            ← Back to Chat
          </button>
          <ChatSettingsView />
        </div>
      ) : (
        <>
          {state.showTodos && hasPlan && <TodoPanel todos={state.todos} onClose={() => dispatch({ type: 'showTodos', show: false })} />}
          <div ref={scroller} role="log" aria-label="Conversation" className="flex flex-1 flex-col gap-3 overflow-y-auto px-3 py-3">
            {state.messages.length === 0 && !state.running ? (
              <Welcome onPick={setInput} />
            ) : (
              <>
                <MessageList messages={state.messages} scroller={scroller} onResend={onResend} onRetry={onRetry} />
                {state.running && (
                  <div data-testid="streamed-answer">
                    {waiting ? (
                      <div className="flex items-center gap-2 text-sm text-muted-foreground">
                        <span className="h-3 w-3 animate-spin rounded-full border-2 border-muted-foreground border-t-transparent" />
                        <span>Crafting the response...</span>
                        {state.startedAt !== null && <Elapsed since={state.startedAt} />}
                      </div>
                    ) : (
                      <AnswerBody content={state.streamText} events={state.streamEvents} streaming />
                    )}
                    <div className="mt-1 text-xs text-muted-foreground">Processing...</div>
                  </div>
                )}
              </>
            )}
          </div>
          {state.approval && (
            <ApprovalCard key={state.approval.callId} approval={state.approval} readOnly={isReconMode} onAnswer={(d, t) => void chat.answerApproval(d, t)} />
          )}
          {state.command && <CommandCard key={state.command.command} command={state.command} onAnswer={(allow) => void chat.answerCommand(allow)} />}
          <InputBar
            ref={inputRef}
            input={input}
            running={state.running}
            resources={state.resources}
            structured={state.structured}
            tokens={state.tokens}
            autoApprove={autoApprove}
            effort={effort}
            onInput={changeInput}
            onSubmit={submit}
            onAttachMention={attachMention}
            onAttach={attach}
            onRemoveResource={removeResource}
            onRemoveStructured={removeStructured}
            onLongPaste={pasteLong}
            onAutoApprove={setAutoApprove}
            onEffort={setEffort}
            onStop={chat.stop}
          />
        </>
      )}
    </div>
  );
}

export function AssistantDrawer() {
  const { isOpen, setIsOpen, toggleDrawer } = useDrawer();
  const [closing, setClosing] = useState(false);
  const close = useCallback(() => {
    setClosing(true);
    setTimeout(() => {
      setIsOpen(false);
      setClosing(false);
    }, 300);
  }, [setIsOpen]);

  // Cmd+L or Ctrl+L anywhere toggles the drawer; Escape closes it.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'l') {
        e.preventDefault();
        toggleDrawer();
      } else if (e.key === 'Escape' && isOpen && !e.defaultPrevented && !document.querySelector('[role="dialog"]')) {
        close();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [toggleDrawer, isOpen, close]);

  const shown = isOpen && !closing;
  return (
    <Tooltip.Provider delayDuration={300}>
      <div
        aria-hidden="true"
        onClick={close}
        className={`fixed inset-0 z-40 bg-black/30 transition-opacity duration-300 ${shown ? 'opacity-100' : 'pointer-events-none opacity-0'}`}
      />
      <aside
        aria-label="Assistant"
        aria-hidden={!isOpen}
        data-state={shown ? 'open' : 'closed'}
        className={`fixed bottom-0 right-0 top-0 z-50 flex w-[min(560px,100vw)] flex-col border-l border-border bg-background text-foreground shadow-2xl transition-transform duration-300 ${
          shown ? 'translate-x-0' : 'pointer-events-none translate-x-full'
        }`}
        style={{ visibility: isOpen ? 'visible' : 'hidden' }}
      >
        <Conversation open={isOpen} onClose={close} />
      </aside>
    </Tooltip.Provider>
  );
}
