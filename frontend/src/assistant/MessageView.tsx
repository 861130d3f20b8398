// One message of the chat: a user's text, or an answer cut into its
// segments (Markdown text, tool cards, the plan, custom views). Finished
// messages are memoised; a streamed answer re-parses only its last block.
import { Children, cloneElement, isValidElement, memo, useMemo, useState, type ReactElement, type ReactNode } from 'react';
import type { Components } from 'react-markdown';
import { openExternalUrl } from '@/service';
import { Markdown, safeHref } from '@/ui/Markdown';
import { shellCommandLabel, toolOutputText, truncatedOutput, type ChatEvent, type ChatMessage, type Todo } from './chat-rules';
import { CodeBlockCard, CopyButton } from './CodeBlockCard';
import { CustomComponent } from './CustomComponents';
import { RetryIcon, ThumbDownIcon, ThumbUpIcon } from './icons';
import { buildSegments, type Segment, type ToolGroup } from './segments';

function openLink(href: string) {
  const safe = safeHref(href);
  if (!/^(https?:|mailto:)/i.test(safe)) return;
  openExternalUrl(safe).catch((e: unknown) => console.error('Failed to open link:', e));
}

// The text of a hast node, for the table's copy buttons.
interface HastLike {
  type?: string;
  value?: string;
  children?: HastLike[];
}
function hastText(node: HastLike | undefined): string {
  if (!node) return '';
  if (node.type === 'text') return node.value ?? '';
  return (node.children ?? []).map(hastText).join('');
}

function markdownComponents(codeLanguage: string, complete: boolean): Components {
  return {
    a: ({ href, children }) => {
      const safe = href ? safeHref(href) : '';
      if (!safe || safe.startsWith('#')) return <span>{children}</span>;
      return (
        <a
          href={safe}
          title={safe}
          className="text-sky-400 underline"
          onClick={(e) => {
            e.preventDefault();
            openLink(safe);
          }}
        >
          {children}
        </a>
      );
    },
    // No image is ever fetched: its text stands in.
    img: ({ alt }) => <span>{alt ? `[${alt}]` : ''}</span>,
    pre: ({ children }) => <>{children}</>,
    code: ({ className, children }) => {
      const text = String(Children.toArray(children).join(''));
      if (!text.includes('\n')) return <code className="rounded bg-muted px-1 py-0.5 font-mono text-[0.85em]">{text}</code>;
      const language = /language-([\w+-]+)/.exec(className ?? '')?.[1] ?? codeLanguage;
      return <CodeBlockCard code={text.replace(/\n$/, '')} language={language} complete={complete} />;
    },
    table: ({ children }) => (
      <div className="my-2 overflow-x-auto">
        <table className="w-full border-collapse text-xs">{children}</table>
      </div>
    ),
    tr: ({ children, node }) => {
      const cells = (node as HastLike | undefined)?.children?.filter((c) => c.type === 'element') ?? [];
      const first = hastText(cells[0]).trim();
      let seen = false;
      const out = Children.map(children, (child) => {
        if (seen || !isValidElement(child)) return child;
        seen = true;
        const cell = child as ReactElement<{ children?: ReactNode }>;
        return cloneElement(cell, {}, (
          <span className="inline-flex items-center gap-1">
            {cell.props.children}
            {first !== '' && <CopyButton text={first} label="Copy cell" ms={1500} />}
          </span>
        ));
      });
      return <tr className="border-b border-border">{out}</tr>;
    },
  };
}

const ANSWER_COMPONENTS = markdownComponents('plaintext', true);
const STREAM_COMPONENTS = markdownComponents('plaintext', false);
const USER_COMPONENTS = markdownComponents('yaml', true);

// Past this size the block being written shows as plain text until it is
// complete, so that a long paragraph is not parsed again on every frame.
const LIVE_PARSE_LIMIT = 3000;
const PLAIN_SLICE = 1000;

// Each slice is a box of its own, so that a growing text lays out only its
// last slice again, not the whole paragraph, and slices out of view are not
// laid out at all (until then they keep their last size, or about a slice's
// height). A slice ends after a space in its second half where there is one;
// once the text runs past a slice, the slice's end no longer moves.
const SLICE_STYLE = { contentVisibility: 'auto', containIntrinsicSize: 'auto 20rem' } as const;

const PlainSlice = memo(function PlainSlice({ text }: { text: string }) {
  return (
    <span className="block" style={SLICE_STYLE}>
      {text}
    </span>
  );
});

export function plainSlices(text: string): string[] {
  const slices: string[] = [];
  let start = 0;
  while (text.length - start > PLAIN_SLICE) {
    const space = text.slice(start + PLAIN_SLICE / 2, start + PLAIN_SLICE).search(/\s\S*$/);
    const end = space < 0 ? start + PLAIN_SLICE : start + PLAIN_SLICE / 2 + space + 1;
    slices.push(text.slice(start, end));
    start = end;
  }
  slices.push(text.slice(start));
  return slices;
}

function PlainBlock({ text }: { text: string }) {
  const slices = plainSlices(text);
  return (
    <p className="whitespace-pre-wrap break-words text-sm leading-relaxed">
      {slices.map((slice, i) => (
        <PlainSlice key={i} text={slice} />
      ))}
    </p>
  );
}

// A long text without a single Markdown mark, line break or entity reads the
// same as plain text, which is far cheaper to draw than a parse.
const PLAIN_SAFE = /^[^*_`#|[\]<>~\\!&\n:]*$/;

const Text = memo(function Text({ text, components = ANSWER_COMPONENTS }: { text: string; components?: Components }) {
  if (text.length > LIVE_PARSE_LIMIT && PLAIN_SAFE.test(text)) return <PlainBlock text={text.trim()} />;
  return <Markdown source={text} className="zx-markdown text-sm leading-relaxed" components={components} />;
});

// Blocks of a growing text: split at blank lines outside code fences.
export function splitBlocks(text: string): string[] {
  const lines = text.split('\n');
  const blocks: string[] = [];
  let current: string[] = [];
  let fenced = false;
  for (const line of lines) {
    if (/^\s*(```|~~~)/.test(line)) fenced = !fenced;
    if (!fenced && line.trim() === '' && current.length > 0) {
      blocks.push(current.join('\n'));
      current = [];
      continue;
    }
    current.push(line);
  }
  if (current.length > 0) blocks.push(current.join('\n'));
  return blocks;
}

// A growing text: the finished blocks keep their parse, only the last one
// is parsed again.
function StreamingText({ text }: { text: string }) {
  const blocks = splitBlocks(text);
  return (
    <>
      {blocks.map((block, i) => {
        if (i < blocks.length - 1) return <Text key={i} text={block} />;
        if (block.length > LIVE_PARSE_LIMIT) return <PlainBlock key={i} text={block} />;
        return <Text key={i} text={block} components={STREAM_COMPONENTS} />;
      })}
    </>
  );
}

function ToolCard({ group }: { group: ToolGroup }) {
  const [paramsOpen, setParamsOpen] = useState(false);
  const [outputOpen, setOutputOpen] = useState(false);
  const [more, setMore] = useState(false);
  const command = group.tool === 'shell' ? shellCommandLabel(group.args) : null;
  const output = group.end ? toolOutputText(group.end.data.result) : '';
  const shown = truncatedOutput(output);
  const failed = group.end && group.end.data.success === false;
  return (
    <div data-testid="tool-card" className="my-2 rounded-md border border-border bg-muted/40 text-xs">
      <div className="flex items-center gap-2 px-2 py-1.5">
        <span aria-hidden="true">{group.pending ? '◌' : group.end ? (failed ? '✗' : '✓') : group.timeout ? '⊘' : '…'}</span>
        <span className="font-semibold">{group.tool}</span>
        {command !== null && <code className="truncate font-mono text-muted-foreground">{`$ ${command}`}</code>}
      </div>
      {group.timeout && !group.end && (
        <div role="status" className="border-t border-border px-2 py-1 text-amber-600 dark:text-amber-400">
          {`Timed out: ${String(group.timeout.data.message || 'the assistant stopped waiting for an answer')}`}
        </div>
      )}
      <div className="border-t border-border px-2 py-1">
        <button type="button" aria-expanded={paramsOpen} className="hover:underline" onClick={() => setParamsOpen(!paramsOpen)}>
          Parameters
        </button>
        {paramsOpen && <pre className="mt-1 overflow-x-auto whitespace-pre-wrap font-mono">{JSON.stringify(group.args ?? {}, null, 2)}</pre>}
        {!group.pending && group.end && (
          <>
            <button type="button" aria-expanded={outputOpen} className="ml-3 hover:underline" onClick={() => setOutputOpen(!outputOpen)}>
              Output
            </button>
            {outputOpen && (
              <div className="mt-1">
                {shown.truncated && !more && <div className="text-muted-foreground">{shown.lines} lines</div>}
                <pre className="max-h-80 overflow-auto whitespace-pre-wrap font-mono">{more ? output : shown.text}</pre>
                {shown.truncated && !more && (
                  <button type="button" className="hover:underline" onClick={() => setMore(true)}>
                    Show more
                  </button>
                )}
              </div>
            )}
          </>
        )}
      </div>
    </div>
  );
}

const STATUS_MARK: Record<string, string> = { completed: '☑', in_progress: '◐', cancelled: '⊘', pending: '☐' };

export function TodoList({ todos }: { todos: readonly Todo[] }) {
  return (
    <ul data-testid="todo-list" className="my-2 space-y-0.5 rounded-md border border-border p-2 text-xs">
      {todos.map((t) => (
        <li key={t.id} className={`flex gap-2 ${t.status === 'completed' ? 'text-muted-foreground line-through' : ''}`}>
          <span aria-label={t.status}>{STATUS_MARK[t.status] ?? '☐'}</span>
          <span className="flex-1">{t.content}</span>
          {t.priority && <span className="text-muted-foreground">{t.priority}</span>}
        </li>
      ))}
    </ul>
  );
}

function SegmentView({ segment, streaming }: { segment: Segment; streaming: boolean }) {
  switch (segment.kind) {
    case 'text':
      return streaming ? <StreamingText text={segment.text} /> : <Text text={segment.text} />;
    case 'tool':
      return <ToolCard group={segment.group} />;
    case 'todos':
      return <TodoList todos={segment.todos} />;
    case 'component':
      return <CustomComponent event={segment.event} />;
    case 'redirect':
      return <div className="my-1 text-xs italic text-muted-foreground">{`Redirected: ${segment.instruction}`}</div>;
  }
}

export function AnswerBody({ content, events, todos, streaming = false }: { content: string; events: readonly ChatEvent[]; todos?: readonly Todo[]; streaming?: boolean }) {
  const segments = useMemo(() => buildSegments(content, events, todos), [content, events, todos]);
  return (
    <>
      {segments.map((segment, i) => (
        <SegmentView key={i} segment={segment} streaming={streaming && i === segments.length - 1} />
      ))}
    </>
  );
}

export interface MessageViewProps {
  message: ChatMessage;
  index: number;
  onResend?(index: number): void;
  onRetry?(index: number): void;
}

// A finished message; it renders again only when it changes.
export const MessageView = memo(function MessageView({ message, index, onResend, onRetry }: MessageViewProps) {
  if (message.role === 'user') {
    return (
      <div data-testid="user-message" className="group ml-8 rounded-lg bg-muted px-3 py-2">
        <Text text={message.content} components={USER_COMPONENTS} />
        <div className="mt-1 flex justify-end opacity-60 group-hover:opacity-100">
          <button type="button" title="Resend message" aria-label="Resend message" className="text-xs hover:underline" onClick={() => onResend?.(index)}>
            ↻ Resend
          </button>
        </div>
      </div>
    );
  }
  return (
    <div data-testid="assistant-message" className="group">
      <AnswerBody content={message.content} events={message.events} />
      <div className="mt-1 flex items-center gap-2 text-xs text-muted-foreground opacity-60 group-hover:opacity-100">
        <button type="button" title="Retry this message" aria-label="Retry this message" className="hover:underline" onClick={() => onRetry?.(index)}>
          <RetryIcon />
        </button>
        <CopyButton text={message.content} label="Copy answer" />
        <button type="button" aria-label="Like" className="hover:text-foreground">
          <ThumbUpIcon />
        </button>
        <button type="button" aria-label="Dislike" className="hover:text-foreground">
          <ThumbDownIcon />
        </button>
      </div>
    </div>
  );
});
