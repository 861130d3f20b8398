// A multi-line code block in the chat: registered under a short id for "@:",
// editable in place, copied, sent to a terminal or, for kubectl, run.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { ThemedToken } from 'shiki/core';
import { useReconMode } from '@/app/recon/ReconModeProvider';
import { useCluster } from '@/clusters/ClusterProvider';
import { executeChatCommand, type CommandResult } from '@/orchestrator';
import { useTerminal } from '@/terminal/TerminalProvider';
import { Dialog } from '@/ui/dialog';
import { codeBlockContext } from './attachments';
import { checkCommand, terminalPaste } from './chat-rules';
import { newCodeBlockId, useCodeBlocks } from './CodeBlockProvider';
import { useDrawer } from './DrawerProvider';
import { highlightTokens, whenIdle } from './highlight';
import { CheckIcon, CopyIcon } from './icons';

export const NO_CLUSTER = 'No cluster selected. Please select a cluster first.';

function CopyButton({ text, label = 'Copy code', ms = 2000 }: { text: string; label?: string; ms?: number }) {
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!done) return;
    const t = setTimeout(() => setDone(false), ms);
    return () => clearTimeout(t);
  }, [done, ms]);
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      className="rounded px-1.5 py-0.5 text-xs hover:bg-white/10"
      onClick={() => {
        void navigator.clipboard?.writeText(text).catch(() => {});
        setDone(true);
      }}
    >
      {done ? <CheckIcon /> : <CopyIcon />}
    </button>
  );
}
export { CopyButton };

function Highlighted({ code, language, complete }: { code: string; language: string; complete: boolean }) {
  const [tokens, setTokens] = useState<ThemedToken[][] | null>(null);
  useEffect(() => {
    // Coloured once the block is complete, never while it grows.
    if (!complete) return;
    let live = true;
    // The colours wait until the text is painted and the page is idle, so
    // that loading the highlighter never holds up showing a conversation.
    const cancel = whenIdle(() => {
      highlightTokens(code, language).then(
        (t) => live && setTokens(t),
        () => {},
      );
    });
    return () => {
      live = false;
      cancel();
    };
  }, [code, language, complete]);
  if (!tokens) return <>{code}</>;
  return (
    <>
      {tokens.map((line, i) => (
        <span key={i} className="block">
          {line.map((t, j) => (
            <span key={j} style={{ color: t.color }}>
              {t.content}
            </span>
          ))}
          {line.length === 0 ? '\n' : null}
        </span>
      ))}
    </>
  );
}

export interface CodeBlockCardProps {
  code: string;
  language: string;
  // False while the answer holding it still streams.
  complete?: boolean;
}

export const CodeBlockCard = memo(function CodeBlockCard({ code: initial, language, complete = true }: CodeBlockCardProps) {
  const id = useMemo(() => newCodeBlockId(), []);
  const [code, setCode] = useState(initial);
  const [editing, setEditing] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [result, setResult] = useState<CommandResult | null>(null);
  const [outputShown, setOutputShown] = useState(true);
  const [expanded, setExpanded] = useState(false);
  const [running, setRunning] = useState(false);
  const { registerCodeBlock, unregisterCodeBlock } = useCodeBlocks();
  const { addMention, addResourceContext } = useDrawer();
  const { openTerminalWithCommand } = useTerminal();
  const { currentContext } = useCluster();
  const { isReconMode } = useReconMode();
  const card = useRef<HTMLDivElement>(null);

  useEffect(() => setCode(initial), [initial]);
  useEffect(() => {
    registerCodeBlock(id, code);
  }, [id, code, registerCodeBlock]);
  useEffect(() => () => unregisterCodeBlock(id), [id, unregisterCodeBlock]);
  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => setNotice(null), 3000);
    return () => clearTimeout(t);
  }, [notice]);

  const trimmed = code.trim();
  const canSendToTerminal = language === 'bash' || trimmed.startsWith('kubectl');
  const canRun = language === 'bash' && code.includes('kubectl');

  const run = useCallback(async () => {
    if (!currentContext) return setNotice(NO_CLUSTER);
    const verdict = checkCommand(code, isReconMode);
    if (!verdict.ok) return setNotice(verdict.reason);
    setRunning(true);
    try {
      setResult(await executeChatCommand(verdict.command, currentContext.name));
    } catch (e) {
      setResult({ command: verdict.command, output: e instanceof Error ? e.message : String(e), success: false });
    } finally {
      setRunning(false);
      setOutputShown(true);
    }
  }, [code, currentContext, isReconMode]);

  const mention = () => {
    // Like choosing it from the "@:" list: the mention and the attachment.
    addResourceContext(codeBlockContext(id, code));
    addMention(`@:${id} `);
  };

  return (
    <div
      ref={card}
      data-testid="code-block"
      data-code-id={id}
      className="my-2 overflow-hidden rounded-md border border-border bg-[#0d1117] text-[#e6edf3]"
      tabIndex={-1}
      onKeyDown={(e) => {
        if (canRun && e.key === 'Enter' && (e.metaKey || e.ctrlKey)) {
          e.preventDefault();
          void run();
        }
      }}
    >
      <div className="flex items-center gap-1 border-b border-white/10 px-2 py-1 text-xs text-white/70">
        <span className="mr-auto font-mono">{language}</span>
        <button type="button" aria-label="Mention code block" title="Mention in chat" className="rounded px-1.5 py-0.5 hover:bg-white/10" onClick={mention}>
          @
        </button>
        <button type="button" aria-label={editing ? 'Done editing' : 'Edit code'} className="rounded px-1.5 py-0.5 hover:bg-white/10" onClick={() => setEditing(!editing)}>
          {editing ? 'Done' : 'Edit'}
        </button>
        {canSendToTerminal && (
          <button type="button" className="rounded px-1.5 py-0.5 hover:bg-white/10" onClick={() => openTerminalWithCommand(terminalPaste(code), undefined, false)}>
            Send to Terminal
          </button>
        )}
        {canRun && (
          <button type="button" disabled={running} className="rounded bg-white/10 px-1.5 py-0.5 hover:bg-white/20 disabled:opacity-50" onClick={() => void run()}>
            Run (⌘ + Enter)
          </button>
        )}
        <CopyButton text={code} />
      </div>
      {editing ? (
        <textarea
          aria-label="Code"
          value={code}
          onChange={(e) => setCode(e.target.value)}
          className="block w-full resize-y bg-transparent p-2 font-mono text-xs outline-none"
          rows={Math.min(20, code.split('\n').length + 1)}
        />
      ) : (
        <pre className="overflow-x-auto p-2 font-mono text-xs">
          <code>
            <Highlighted code={code} language={language} complete={complete} />
          </code>
        </pre>
      )}
      {notice && (
        <div role="alert" className="border-t border-white/10 px-2 py-1 text-xs text-amber-300">
          {notice}
        </div>
      )}
      {result && (
        <div className="border-t border-white/10 px-2 py-1 text-xs">
          <div className="flex items-center gap-2">
            <span className={result.success ? 'text-emerald-400' : 'text-red-400'}>
              Command {result.success ? 'succeeded' : 'failed'}
            </span>
            <button type="button" className="ml-auto hover:underline" onClick={() => setOutputShown(!outputShown)}>
              {outputShown ? 'Hide' : 'Show Output'}
            </button>
            <CopyButton text={result.output} label="Copy output" />
            <button type="button" className="hover:underline" onClick={() => setExpanded(true)}>
              Expand
            </button>
          </div>
          {outputShown && <pre className="mt-1 max-h-48 overflow-auto whitespace-pre-wrap font-mono">{result.output}</pre>}
          <Dialog open={expanded} onOpenChange={setExpanded} title="Command Output" wide>
            <pre className="max-h-[70vh] overflow-auto whitespace-pre-wrap font-mono text-xs">{result.output}</pre>
          </Dialog>
        </div>
      )}
    </div>
  );
});
