// The pod detail screen's Logs tab: one container's log read as a whole text
// reply, polled on demand, searched, saved, and handed to the chat or to an
// analysis. Every piece of log text is rendered as text.
import { useVirtualizer } from '@tanstack/react-virtual';
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Link } from 'react-router-dom';
import { stringify } from 'yaml';
import { useDrawer } from '@/assistant/DrawerProvider';
import { podWithoutEnvValues } from '@/explorer/resource-context';
import { saveTextFile } from '@/explorer/save-file';
import type { K8sObject } from '@/explorer/types';
import { analyzeLogs, getAgentModel } from '@/orchestrator';
import { followPodLog, openExternalUrl, readPodLog } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { Button } from '@/ui/dialog';
import { Markdown } from '@/ui/Markdown';
import {
  LIVE_LINE_CAP,
  TAIL_CHOICES,
  TIME_RANGES,
  findMatches,
  formatTime,
  keepLastLines,
  logFileName,
  logParams,
  logSelectionContext,
  markSegments,
  matchCounter,
  parseLog,
  stepMatch,
  type LogLine,
} from './logs';

export interface LogsTabProps {
  cluster: string;
  namespace: string;
  pod: string;
  containers: string[];
  // The pod object, sent (without env values) with an analysis.
  podObject?: K8sObject;
}

const ROW_HEIGHT = 20;

interface RowProps {
  line: LogLine;
  showTime: boolean;
  needle: string;
  current: boolean;
  index: number;
}

const Row = memo(function Row({ line, showTime, needle, current, index }: RowProps) {
  const time = showTime && line.timestamp ? `[${formatTime(line.timestamp)}] ` : '';
  return (
    <pre data-index={index} data-log-line className={`h-5 whitespace-pre px-2 font-mono text-xs leading-5 ${current ? 'bg-yellow-500/20' : ''}`}>
      {time && <span className="text-muted-foreground">{time}</span>}
      {markSegments(line.content, needle).map((s, i) =>
        s.mark ? (
          <mark key={i} className="bg-yellow-300 text-black">
            {s.text}
          </mark>
        ) : (
          <span key={i}>{s.text}</span>
        ),
      )}
    </pre>
  );
});

function usePersistentLines(text: string): LogLine[] {
  // Lines whose raw text did not change keep their objects, so an auto refresh
  // of an unchanged log re-renders no row.
  const previous = useRef<LogLine[]>([]);
  return useMemo(() => {
    const next = parseLog(text);
    const old = previous.current;
    const kept = next.map((line, i) => (old[i] && old[i]!.raw === line.raw ? old[i]! : line));
    previous.current = kept;
    return kept;
  }, [text]);
}

export function LogsTab({ cluster, namespace, pod, containers, podObject }: LogsTabProps) {
  const [container, setContainer] = useState(containers[0] ?? '');
  const [text, setText] = useState('');
  const [loading, setLoading] = useState(false);
  const [loadedOnce, setLoadedOnce] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [range, setRange] = useState('10m');
  const [timestamps, setTimestamps] = useState(true);
  const [autoRefresh, setAutoRefresh] = useState(false);
  const [tail, setTail] = useState(100);
  const [live, setLive] = useState(false);
  const [follow, setFollow] = useState(true);
  const [searchOpen, setSearchOpen] = useState(false);
  const [search, setSearch] = useState('');
  const [current, setCurrent] = useState(-1);
  const [chatButton, setChatButton] = useState<{ x: number; y: number; text: string } | null>(null);
  const [analysisOpen, setAnalysisOpen] = useState(false);
  const viewRef = useRef<HTMLDivElement | null>(null);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const autoRef = useRef(autoRefresh);
  autoRef.current = autoRefresh;
  const readSeq = useRef(0);
  const { addResourceContext } = useDrawer();

  useEffect(() => {
    if (!containers.includes(container)) setContainer(containers[0] ?? '');
  }, [containers, container]);

  const lines = usePersistentLines(text);
  // Only the rows in view (and a margin) are in the page. Rows do not wrap, so
  // every row is one line high and nothing needs measuring.
  const virtualizer = useVirtualizer({ count: lines.length, getScrollElement: () => viewRef.current, estimateSize: () => ROW_HEIGHT, overscan: 20 });

  const read = useCallback(async () => {
    if (!container) return;
    const seq = ++readSeq.current;
    setLoading(true);
    try {
      const body = await readPodLog(cluster, namespace, pod, logParams({ container, tailLines: tail, range, timestamps }));
      if (seq !== readSeq.current) return;
      setText(body);
      setError(null);
      setLive(autoRef.current);
    } catch (e) {
      if (seq !== readSeq.current) return;
      setError(e instanceof Error && e.message ? e.message : 'An error occurred fetching logs');
      setLive(false);
    } finally {
      if (seq === readSeq.current) {
        setLoading(false);
        setLoadedOnce(true);
      }
    }
  }, [cluster, namespace, pod, container, tail, range, timestamps]);

  // A new container starts afresh.
  useEffect(() => {
    setText('');
    setError(null);
    setLoadedOnce(false);
  }, [container]);

  useEffect(() => {
    void read();
  }, [read]);

  // While Live is on, the log is followed instead of read again: a fresh
  // read, then one follow stream from its end whose lines are appended as
  // they come, so nothing written between two reads is lost. A stream that
  // ends (the server bounds its time) is taken up again the same way.
  useEffect(() => {
    if (!autoRefresh) {
      setLive(false);
      return;
    }
    if (!container) return;
    const controller = new AbortController();
    let partial = '';
    const append = (chunk: string) => {
      const cut = (partial + chunk).lastIndexOf('\n');
      if (cut < 0) {
        partial += chunk;
        return;
      }
      const whole = (partial + chunk).slice(0, cut + 1);
      partial = (partial + chunk).slice(cut + 1);
      setText((prev) => keepLastLines(prev + (prev && !prev.endsWith('\n') ? '\n' : '') + whole, Math.max(tail, LIVE_LINE_CAP)));
    };
    const params: [string, string][] = [
      ['container', container],
      ['tailLines', '0'],
    ];
    if (timestamps) params.push(['timestamps', 'true']);
    void (async () => {
      while (!controller.signal.aborted) {
        await read();
        if (controller.signal.aborted) return;
        try {
          setLive(true);
          await followPodLog(cluster, namespace, pod, params, append, controller.signal);
          // An ended stream (a container that stopped) is taken up again after
          // the old refresh period, not at once.
          await new Promise<void>((resolve) => {
            const timer = setTimeout(resolve, 5000);
            controller.signal.addEventListener('abort', () => {
              clearTimeout(timer);
              resolve();
            });
          });
        } catch (e) {
          if (controller.signal.aborted) return;
          setError(e instanceof Error && e.message ? e.message : 'An error occurred fetching logs');
          setLive(false);
          return;
        }
      }
    })();
    return () => controller.abort();
    // The first read of each round is the tab's own read with the current
    // choices; a change of them starts a new round.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [autoRefresh, read]);

  useEffect(() => {
    if (follow && lines.length) virtualizer.scrollToIndex(lines.length - 1, { align: 'end' });
  }, [lines, follow, virtualizer]);

  const matches = useMemo(() => findMatches(lines, search), [lines, search]);
  useEffect(() => {
    setCurrent(matches.length ? 0 : -1);
  }, [matches]);
  useEffect(() => {
    if (current >= 0) virtualizer.scrollToIndex(matches[current]!, { align: 'center' });
  }, [current, matches, virtualizer]);

  const closeSearch = () => {
    setSearchOpen(false);
    setSearch('');
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        setSearchOpen(true);
        setTimeout(() => searchRef.current?.focus(), 0);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const onSearchKey = (e: React.KeyboardEvent) => {
    if (e.key === 'Escape') closeSearch();
    if (e.key === 'Enter') setCurrent((c) => stepMatch(c, matches.length, e.shiftKey));
  };

  const onSelect = () => {
    const view = viewRef.current;
    const selection = window.getSelection();
    if (!view || !selection || selection.isCollapsed || selection.rangeCount === 0) return setChatButton(null);
    if (!view.contains(selection.anchorNode) || !view.contains(selection.focusNode)) return setChatButton(null);
    const rect = selection.getRangeAt(0).getBoundingClientRect();
    const chosen = selection.toString();
    if (!chosen || (rect.width === 0 && rect.height === 0)) return setChatButton(null);
    const x = Math.min(Math.max(rect.left + rect.width / 2, 50), window.innerWidth - 100);
    const y = Math.max(rect.top - 45, 10);
    setChatButton({ x, y, text: chosen });
  };

  useEffect(() => {
    if (!chatButton) return;
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node;
      if (viewRef.current?.contains(target) || (target as Element).closest?.('[data-add-to-chat]')) return;
      setChatButton(null);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [chatButton]);

  const addToChat = () => {
    if (!chatButton) return;
    addResourceContext(logSelectionContext(pod, namespace, container, chatButton.text));
    toast({ title: 'Added to Chat', description: 'Selected log content added to chat context' });
    window.getSelection()?.removeAllRanges();
    setChatButton(null);
  };

  const download = async () => {
    try {
      await saveTextFile(logFileName(pod, container), text, { name: 'Text', extensions: ['txt'] });
    } catch (e) {
      toast({ title: 'Error', description: e instanceof Error ? e.message : String(e), variant: 'destructive' });
    }
  };

  const onScroll = () => {
    const view = viewRef.current;
    if (view) setFollow(view.scrollHeight - view.scrollTop - view.clientHeight <= 5);
  };

  const rangeLabel = TIME_RANGES.find((r) => r.value === range)?.label ?? 'Time';

  return (
    <div className="relative flex h-full min-h-[24rem] flex-col rounded border">
      <div className="flex flex-wrap items-center gap-2 border-b p-2 text-sm">
        <select aria-label="Select container" value={container} onChange={(e) => setContainer(e.target.value)} className="rounded border bg-transparent px-1 py-0.5">
          {containers.map((c) => (
            <option key={c} value={c}>
              {c}
            </option>
          ))}
        </select>
        <select aria-label="Time Range" title="Time Range" value={range} onChange={(e) => setRange(e.target.value)} className="rounded border bg-transparent px-1 py-0.5">
          {TIME_RANGES.map((r) => (
            <option key={r.value} value={r.value}>
              {r.label}
            </option>
          ))}
        </select>
        <select aria-label="Tail lines" value={tail} onChange={(e) => setTail(Number(e.target.value))} className="rounded border bg-transparent px-1 py-0.5">
          {TAIL_CHOICES.map((n) => (
            <option key={n} value={n}>
              {n}
            </option>
          ))}
        </select>
        <label className="flex items-center gap-1">
          <input type="checkbox" checked={timestamps} onChange={(e) => setTimestamps(e.target.checked)} /> Show Timestamps
        </label>
        <label className="flex items-center gap-1">
          <input type="checkbox" checked={autoRefresh} onChange={(e) => setAutoRefresh(e.target.checked)} /> Auto Refresh
        </label>
        {live && <span className="rounded bg-green-500/20 px-1 text-xs text-green-600">Live</span>}
        <span className="sr-only">{rangeLabel}</span>
        <div className="ml-auto flex items-center gap-1">
          <Button small variant="outline" title="Search logs (Cmd+F / Ctrl+F)" onClick={() => setSearchOpen(true)}>
            Search
          </Button>
          <Button small variant="outline" title="Refresh" aria-label="Refresh" onClick={() => void read()} disabled={loading}>
            <span className={loading ? 'inline-block animate-spin' : ''}>↻</span>
          </Button>
          <Button small variant="outline" title="Download" aria-label="Download" disabled={!text} onClick={() => void download()}>
            ⤓
          </Button>
          <Button
            small
            variant="outline"
            title="Clear"
            aria-label="Clear"
            onClick={() => {
              setText('');
            }}
          >
            ✕
          </Button>
          <Button small onClick={() => setAnalysisOpen(true)}>
            AI Analysis
          </Button>
        </div>
      </div>
      {searchOpen && (
        <div className="flex items-center gap-2 border-b p-2 text-sm">
          <input
            ref={searchRef}
            autoFocus
            placeholder="Search logs..."
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            onKeyDown={onSearchKey}
            className="flex-1 rounded border bg-transparent px-2 py-0.5"
          />
          {search.trim() !== '' && <span data-testid="log-match-counter">{matchCounter(current, matches.length)}</span>}
          <Button small variant="outline" title="Previous match (Shift+Enter)" onClick={() => setCurrent((c) => stepMatch(c, matches.length, true))}>
            ↑
          </Button>
          <Button small variant="outline" title="Next match (Enter)" onClick={() => setCurrent((c) => stepMatch(c, matches.length, false))}>
            ↓
          </Button>
          <Button small variant="outline" title="Close search" onClick={closeSearch}>
            ✕
          </Button>
        </div>
      )}
      {error && <div className="border-b bg-red-500/10 p-2 text-sm text-red-600">{error}</div>}
      <div ref={viewRef} data-testid="log-view" onScroll={onScroll} onMouseUp={onSelect} className="min-h-0 flex-1 overflow-auto py-1">
        {lines.length === 0 ? (
          <div className="p-4 text-center text-sm text-muted-foreground">{loading && !loadedOnce ? 'Loading logs...' : 'No logs available for this container'}</div>
        ) : (
          <div style={{ height: virtualizer.getTotalSize(), position: 'relative', minWidth: 'max-content' }}>
            <div style={{ position: 'absolute', top: 0, left: 0, right: 0, transform: `translateY(${virtualizer.getVirtualItems()[0]?.start ?? 0}px)` }}>
              {virtualizer.getVirtualItems().map((item) => (
                <Row
                  key={item.index}
                  index={item.index}
                  line={lines[item.index]!}
                  showTime={timestamps}
                  needle={search.trim() === '' ? '' : search}
                  current={matches[current] === item.index}
                />
              ))}
            </div>
          </div>
        )}
      </div>
      <div className="flex items-center justify-between border-t px-2 py-1 text-xs text-muted-foreground">
        <span>{loading ? 'Loading...' : `${lines.length} lines`}</span>
        {!follow && lines.length > 0 && (
          <button
            type="button"
            className="underline"
            onClick={() => {
              setFollow(true);
              virtualizer.scrollToIndex(lines.length - 1, { align: 'end' });
            }}
          >
            Scroll to bottom
          </button>
        )}
      </div>
      {chatButton && (
        <button
          type="button"
          data-add-to-chat
          className="fixed z-50 -translate-x-1/2 rounded bg-primary px-2 py-1 text-xs text-primary-foreground shadow"
          style={{ left: chatButton.x, top: chatButton.y }}
          onClick={addToChat}
        >
          Add to Chat
        </button>
      )}
      {analysisOpen && (
        <LogAnalysis
          cluster={cluster}
          namespace={namespace}
          pod={pod}
          container={container}
          logs={text}
          {...(podObject ? { podObject } : {})}
          onClose={() => setAnalysisOpen(false)}
        />
      )}
    </div>
  );
}

function Fact({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div>
      <div className="text-xs text-muted-foreground">{label}</div>
      <div className="truncate text-sm">{children}</div>
    </div>
  );
}

function LogAnalysis({
  cluster,
  namespace,
  pod,
  container,
  logs,
  podObject,
  onClose,
}: {
  cluster: string;
  namespace: string;
  pod: string;
  container: string;
  logs: string;
  podObject?: K8sObject;
  onClose(): void;
}) {
  const [answer, setAnswer] = useState('');
  const [state, setState] = useState<'ready' | 'running' | 'done' | 'failed'>('ready');
  const [copied, setCopied] = useState(false);
  const abort = useRef<AbortController | null>(null);
  const panel = useRef<HTMLDivElement | null>(null);

  const start = useCallback(async () => {
    abort.current?.abort();
    const control = new AbortController();
    abort.current = control;
    setAnswer('');
    setState('running');
    const model = await getAgentModel('logAnalyzer');
    let failed = false;
    await analyzeLogs(
      {
        logs,
        pod_name: pod,
        namespace,
        container_name: container,
        cluster_name: cluster,
        model,
        kubecontext: cluster,
        ...(podObject ? { pod_yaml: stringify(podWithoutEnvValues(podObject)) } : {}),
      },
      {
        onContent: (_i, piece) => setAnswer((t) => t + piece),
        onError: (error) => {
          console.error(error);
          failed = true;
          setState('failed');
        },
      },
      control.signal,
    );
    if (!failed && !control.signal.aborted) setState('done');
  }, [cluster, namespace, pod, container, logs, podObject]);

  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void start();
  }, [start]);
  useEffect(() => () => abort.current?.abort(), []);

  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (panel.current && !panel.current.contains(e.target as Node)) onClose();
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [onClose]);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(answer);
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    } catch (error) {
      console.error(error);
    }
  };

  return (
    <div ref={panel} data-testid="log-analysis" className="absolute right-2 top-12 z-40 flex max-h-[80%] w-[28rem] flex-col rounded border bg-background shadow-lg">
      <div className="grid grid-cols-2 gap-2 border-b p-3">
        <Fact label="Container">{container}</Fact>
        <Fact label="Pod">{pod}</Fact>
        <Fact label="Namespace">
          <Link className="text-primary underline" to={`/dashboard/explore/namespaces/${encodeURIComponent(namespace)}`}>
            {namespace}
          </Link>
        </Fact>
        <Fact label="Cluster">{cluster}</Fact>
      </div>
      <div className="min-h-0 flex-1 overflow-auto p-3 text-sm">
        {state === 'ready' && (
          <div className="text-center">
            <p>Ready to analyze your logs</p>
            <Button onClick={() => void start()}>Start Analysis</Button>
          </div>
        )}
        {state === 'running' && answer === '' && <p>Analyzing logs...</p>}
        {state === 'failed' && <p className="text-red-600">Failed to generate log analysis. Please try again.</p>}
        {answer && <Markdown source={answer} onOpenLink={(url) => void openExternalUrl(url).catch((e: unknown) => console.error(e))} />}
      </div>
      <div className="flex justify-end gap-2 border-t p-2">
        <Button small variant="outline" disabled={!answer} onClick={() => void copy()}>
          {copied ? 'copied' : 'Copy'}
        </Button>
        <Button small variant="outline" onClick={() => void start()}>
          Regenerate
        </Button>
      </div>
    </div>
  );
}
