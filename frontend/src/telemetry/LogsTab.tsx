// The pod detail screen's Logs tab: one container's log read as a whole text
// reply, followed while "Auto Refresh" is ticked, searched, saved, and handed
// to the chat or to an analysis. Every piece of log text is rendered as text.
import { useVirtualizer } from '@tanstack/react-virtual';
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Link } from 'react-router-dom';
import { yamlText } from '@/shared/yaml-text';
import { useDrawer } from '@/assistant/DrawerProvider';
import { podWithoutEnvValues } from '@/explorer/resource-context';
import { saveTextFile } from '@/explorer/save-file';
import type { K8sObject } from '@/explorer/types';
import { analyzeLogs, getAgentModel } from '@/orchestrator';
import { followPodLog, openExternalUrl, readPodLog } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { Button } from '@/ui/dialog';
import { Markdown } from '@/ui/Markdown';
import { abortableWait, entriesOf, entryText, followLog, logText, type LiveState, type LogEntry } from './live-log';
import {
  LIVE_LINE_CAP,
  TAIL_CHOICES,
  TIME_RANGES,
  findMatches,
  followParams,
  formatTime,
  logFileName,
  logParams,
  logSelectionContext,
  markSegments,
  matchCounter,
  parseLine,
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

// A row is one line high and as wide as the view's content: the browser lays
// out and paints it alone (contain), and no row's text moves another.
const ROW_STYLE = { height: ROW_HEIGHT, contain: 'strict' } as const;

const Row = memo(function Row({ line, showTime, needle, current, index }: RowProps) {
  const time = showTime && line.timestamp ? `[${formatTime(line.timestamp)}] ` : '';
  return (
    <pre data-index={index} data-log-line style={ROW_STYLE} className={`overflow-hidden whitespace-pre px-2 leading-5 ${current ? 'bg-yellow-500/20' : ''}`}>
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

// A first read that failed while following is tried again after this long.
const FIRST_READ_RETRY_MS = 5000;
// Followed lines are added to the view together, at most once in this long,
// in the frame after it: a batch is one render, one layout and one paint.
const APPEND_BATCH_MS = 100;
const NO_MATCHES: number[] = [];

// The shown lines: each entry as a read with or without "timestamps" gives
// it, blank ones left out, with the key of its row. An entry keeps its line
// object and its key, so appending to a followed log re-renders no row already
// drawn, and a line dropped from the top removes its row alone.
interface ShownLines {
  lines: LogLine[];
  keys: WeakMap<LogLine, number>;
  // The widest line, in characters of the monospaced font.
  widest: number;
}

// Characters a line takes in a monospaced font: a tab up to 8, a wide
// character 2.
function columns(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 9) n += 8 - (n % 8);
    else if (c >= 0x1100 && (c < 0xd800 || c > 0xdfff)) n += 2;
    else n += 1;
  }
  return n;
}

function usePersistentLines(entries: LogEntry[], showTime: boolean): ShownLines {
  const cache = useRef({ showTime, lines: new WeakMap<LogEntry, LogLine | null>(), keys: new WeakMap<LogLine, number>(), width: new WeakMap<LogLine, number>(), next: 0 });
  if (cache.current.showTime !== showTime) cache.current = { showTime, lines: new WeakMap(), keys: new WeakMap(), width: new WeakMap(), next: 0 };
  return useMemo(() => {
    const c = cache.current;
    const out: LogLine[] = [];
    let widest = 0;
    for (const e of entries) {
      let line = c.lines.get(e);
      if (line === undefined) {
        const raw = entryText(e, showTime);
        line = raw.trim() === '' ? null : parseLine(raw);
        c.lines.set(e, line);
        if (line) {
          c.keys.set(line, c.next++);
          c.width.set(line, columns((showTime && line.timestamp ? `[${formatTime(line.timestamp)}] ` : '') + line.content));
        }
      }
      if (line) {
        out.push(line);
        widest = Math.max(widest, c.width.get(line) ?? 0);
      }
    }
    return { lines: out, keys: c.keys, widest };
  }, [entries, showTime]);
}

export function LogsTab({ cluster, namespace, pod, containers, podObject }: LogsTabProps) {
  const [container, setContainer] = useState(containers[0] ?? '');
  const [entries, setEntries] = useState<LogEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const [loadedOnce, setLoadedOnce] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [range, setRange] = useState('10m');
  const [timestamps, setTimestamps] = useState(true);
  const [autoRefresh, setAutoRefresh] = useState(false);
  const [tail, setTail] = useState(100);
  // Whether a follow stream is open now ('live'), or the last one ended and
  // the next is on its way ('reconnecting').
  const [liveState, setLiveState] = useState<LiveState | 'off'>('off');
  // Bumped by "Refresh" while following: the round starts again.
  const [round, setRound] = useState(0);
  const [follow, setFollow] = useState(true);
  const [searchOpen, setSearchOpen] = useState(false);
  const [search, setSearch] = useState('');
  // The current match is a line, not a place in the list: lines that arrive
  // or drop off the top move its place, not the match.
  const [currentLine, setCurrentLine] = useState<LogLine | null>(null);
  const [chatButton, setChatButton] = useState<{ x: number; y: number; text: string } | null>(null);
  const [analysisOpen, setAnalysisOpen] = useState(false);
  const viewRef = useRef<HTMLDivElement | null>(null);
  const searchRef = useRef<HTMLInputElement | null>(null);
  // The log of a terminated instance does not grow, so it is never followed.
  const following = autoRefresh && range !== 'terminated';
  const followingRef = useRef(following);
  followingRef.current = following;
  const readSeq = useRef(0);
  const { addResourceContext } = useDrawer();

  useEffect(() => {
    if (!containers.includes(container)) setContainer(containers[0] ?? '');
  }, [containers, container]);

  const { lines, keys, widest } = usePersistentLines(entries, timestamps);
  // The text an analysis is asked about; made only while its panel is open,
  // not for every line that a followed log brings.
  const analysisLogs = useMemo(() => (analysisOpen ? logText(entries, timestamps) : ''), [analysisOpen, entries, timestamps]);
  // Only the rows in view (and a margin) are in the page. Rows do not wrap, so
  // every row is one line high and nothing needs measuring.
  const virtualizer = useVirtualizer({ count: lines.length, getScrollElement: () => viewRef.current, estimateSize: () => ROW_HEIGHT, overscan: 20 });

  // One read of the log; `stamps` asks for the server's time stamps. The
  // lines replace those shown; a failure keeps them. Answers the lines, or
  // null when the read failed or was overtaken.
  const read = useCallback(
    async (stamps: boolean, signal?: AbortSignal): Promise<LogEntry[] | null> => {
      if (!container) return null;
      const seq = ++readSeq.current;
      setLoading(true);
      try {
        const body = await readPodLog(cluster, namespace, pod, logParams({ container, tailLines: tail, range, timestamps: stamps }), signal);
        if (seq !== readSeq.current || signal?.aborted) return null;
        const got = entriesOf(body, stamps);
        setEntries(got);
        setError(null);
        return got;
      } catch (e) {
        if (seq !== readSeq.current || signal?.aborted) return null;
        setError(e instanceof Error && e.message ? e.message : 'An error occurred fetching logs');
        return null;
      } finally {
        if (seq === readSeq.current) {
          setLoading(false);
          setLoadedOnce(true);
        }
      }
    },
    [cluster, namespace, pod, container, tail, range],
  );

  // A new container starts afresh.
  useEffect(() => {
    setEntries([]);
    setError(null);
    setLoadedOnce(false);
  }, [container]);

  // Not following: one read whenever the choices change.
  useEffect(() => {
    if (!followingRef.current) void read(timestamps);
  }, [read, timestamps]);

  // Following: a first read with the server's time stamps, then one follow
  // stream from its last stamp whose new lines are appended as they come. A
  // stream that ends, however it ends, is taken up again from the last line
  // shown, at once and then less often, for as long as the box is ticked.
  // The lines shown stay; the newest LIVE_LINE_CAP (or the tail, if more) are
  // kept.
  useEffect(() => {
    if (!following || !container) {
      setLiveState('off');
      return;
    }
    const controller = new AbortController();
    const { signal } = controller;
    const cap = Math.max(tail, LIVE_LINE_CAP);
    let pending: LogEntry[] = [];
    let timer: ReturnType<typeof setTimeout> | null = null;
    let frame: number | null = null;
    const flush = () => {
      if (timer) clearTimeout(timer);
      if (frame !== null) cancelAnimationFrame(frame);
      timer = null;
      frame = null;
      if (pending.length === 0) return;
      const batch = pending;
      pending = [];
      setEntries((prev) => {
        const next = prev.concat(batch);
        return next.length > cap ? next.slice(next.length - cap) : next;
      });
    };
    void (async () => {
      let shown: LogEntry[] | null = null;
      while (!signal.aborted) {
        shown = await read(true, signal);
        if (shown || signal.aborted) break;
        setLiveState('reconnecting');
        await abortableWait(FIRST_READ_RETRY_MS, signal);
      }
      if (!shown || signal.aborted) return;
      await followLog(
        shown,
        {
          stream: (since, onOpen, onText, s) => followPodLog(cluster, namespace, pod, followParams(container, since, range), { onOpen, onText }, s),
          onLines: (got) => {
            pending.push(...got);
            // While no frame is drawn (a hidden window) the newest lines wait.
            if (pending.length > cap) pending = pending.slice(pending.length - cap);
            timer ??= setTimeout(() => {
              frame ??= requestAnimationFrame(flush);
            }, APPEND_BATCH_MS);
          },
          onState: (state, failure) => {
            setLiveState(state);
            if (state === 'live') setError(null);
            else if (failure) setError(failure);
          },
          wait: abortableWait,
          now: () => Date.now(),
        },
        signal,
      );
    })();
    return () => {
      controller.abort();
      flush();
    };
    // The first read of each round is the tab's own read with the current
    // choices; a change of them starts a new round.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [following, read, round]);

  // Following: the view's end stays in sight. One scroll for a batch, and none
  // once the view is full (its height no longer changes).
  useLayoutEffect(() => {
    const view = viewRef.current;
    if (!follow || !view || !lines.length) return;
    const end = view.scrollHeight - view.clientHeight;
    if (view.scrollTop < end) view.scrollTop = end;
  }, [lines, follow]);

  // Not following: lines that drop off the top take their rows with them, and
  // the view moves up by as many rows, so that the text being read stays where
  // it is. The browser's own scroll anchoring is off (not every engine has it).
  const lastScrollTop = useRef(0);
  const shownBefore = useRef<LogLine[]>([]);
  useLayoutEffect(() => {
    const before = shownBefore.current;
    shownBefore.current = lines;
    const view = viewRef.current;
    if (follow || !view || before.length === 0 || lines.length === 0 || before[0] === lines[0]) return;
    const dropped = before.indexOf(lines[0]!);
    if (dropped <= 0) return;
    view.scrollTop = Math.max(0, view.scrollTop - dropped * ROW_HEIGHT);
    lastScrollTop.current = view.scrollTop;
  }, [lines, follow]);

  const matches = useMemo(() => (search.trim() === '' ? NO_MATCHES : findMatches(lines, search)), [lines, search]);
  const current = useMemo(() => (currentLine ? matches.findIndex((i) => lines[i] === currentLine) : -1), [currentLine, matches, lines]);
  // Whether the view followed when the search first moved it: closing the
  // search follows again.
  const followedBeforeSearch = useRef<boolean | null>(null);
  const scrollToCurrent = useRef(false);
  const goToMatch = (at: number) => {
    const line = at >= 0 ? lines[matches[at]!] : undefined;
    setCurrentLine(line ?? null);
    if (!line) return;
    followedBeforeSearch.current ??= follow;
    setFollow(false);
    scrollToCurrent.current = true;
  };
  // A new search text starts at its first match.
  useEffect(() => {
    goToMatch(matches.length ? 0 : -1);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [search]);
  // The current line dropped off the top: the next match that is left becomes
  // the current one, and is shown. One that matches first after none did
  // becomes the current one where it is. Before the frame is drawn, so that
  // the counter never shows no current match meanwhile.
  useLayoutEffect(() => {
    if (current >= 0 || matches.length === 0) return;
    if (currentLine) scrollToCurrent.current = true;
    setCurrentLine(lines[matches[0]!]!);
  }, [current, currentLine, matches, lines]);
  // The view moves once to the current match, at once: the rows of a
  // followed log move under any scroll that takes longer.
  useLayoutEffect(() => {
    const view = viewRef.current;
    if (!scrollToCurrent.current || current < 0 || !view) return;
    scrollToCurrent.current = false;
    view.scrollTop = Math.max(0, matches[current]! * ROW_HEIGHT - (view.clientHeight - ROW_HEIGHT) / 2);
    lastScrollTop.current = view.scrollTop;
  }, [current, matches]);

  const closeSearch = () => {
    setSearchOpen(false);
    setSearch('');
    if (followedBeforeSearch.current) setFollow(true);
    followedBeforeSearch.current = null;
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
    if (e.key === 'Enter') goToMatch(stepMatch(current, matches.length, e.shiftKey));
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
      await saveTextFile(logFileName(pod, container), logText(entries, timestamps), { name: 'Text', extensions: ['txt'] });
    } catch (e) {
      toast({ title: 'Error', description: e instanceof Error ? e.message : String(e), variant: 'destructive' });
    }
  };

  // Within 5 pixels of the bottom the view follows again; scrolling up stops
  // it. A scroll down that falls short of the bottom leaves it as it is: that
  // is the view's own scroll to the end while lines keep coming faster.
  const onScroll = () => {
    const view = viewRef.current;
    if (!view) return;
    if (view.scrollHeight - view.scrollTop - view.clientHeight <= 5) setFollow(true);
    else if (view.scrollTop < lastScrollTop.current) setFollow(false);
    lastScrollTop.current = view.scrollTop;
  };

  const rangeLabel = TIME_RANGES.find((r) => r.value === range)?.label ?? 'Time';

  // The tab is as high as the window leaves below the screen's header, so the
  // log scrolls inside its view (which draws only the rows in sight and
  // follows the newest line) instead of growing the page with every line.
  return (
    <div className="relative flex h-[calc(100vh-16rem)] min-h-[24rem] flex-col rounded border">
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
          <input type="checkbox" checked={following} disabled={range === 'terminated'} onChange={(e) => setAutoRefresh(e.target.checked)} /> Auto Refresh
        </label>
        {liveState === 'live' && <span className="rounded bg-green-500/20 px-1 text-xs text-green-600">Live</span>}
        {liveState === 'reconnecting' && <span className="rounded bg-amber-500/20 px-1 text-xs text-amber-600">Reconnecting</span>}
        <span className="sr-only">{rangeLabel}</span>
        <div className="ml-auto flex items-center gap-1">
          <Button small variant="outline" title="Search logs (Cmd+F / Ctrl+F)" onClick={() => setSearchOpen(true)}>
            Search
          </Button>
          <Button small variant="outline" title="Refresh" aria-label="Refresh" onClick={() => (following ? setRound((r) => r + 1) : void read(timestamps))} disabled={loading}>
            <span className={loading ? 'inline-block animate-spin' : ''}>↻</span>
          </Button>
          <Button small variant="outline" title="Download" aria-label="Download" disabled={entries.length === 0} onClick={() => void download()}>
            ⤓
          </Button>
          <Button
            small
            variant="outline"
            title="Clear"
            aria-label="Clear"
            onClick={() => {
              setEntries([]);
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
          <Button small variant="outline" title="Previous match (Shift+Enter)" onClick={() => goToMatch(stepMatch(current, matches.length, true))}>
            ↑
          </Button>
          <Button small variant="outline" title="Next match (Enter)" onClick={() => goToMatch(stepMatch(current, matches.length, false))}>
            ↓
          </Button>
          <Button small variant="outline" title="Close search" onClick={closeSearch}>
            ✕
          </Button>
        </div>
      )}
      {error && <div className="border-b bg-red-500/10 p-2 text-sm text-red-600">{error}</div>}
      <div ref={viewRef} data-testid="log-view" onScroll={onScroll} onMouseUp={onSelect} className="min-h-0 flex-1 overflow-auto py-1" style={{ overflowAnchor: 'none' }}>
        {lines.length === 0 ? (
          <div className="p-4 text-center text-sm text-muted-foreground">{loading && !loadedOnce ? 'Loading logs...' : 'No logs available for this container'}</div>
        ) : (
          // Sized from the line count and the widest line, so that no row's
          // content sets the size of the whole; placed by its top, which
          // keeps the rows on the view's own layer.
          <div className="font-mono text-xs" style={{ height: virtualizer.getTotalSize(), position: 'relative', width: `max(100%, calc(${widest}ch + 1rem))` }}>
            <div style={{ position: 'absolute', top: virtualizer.getVirtualItems()[0]?.start ?? 0, left: 0, right: 0 }}>
              {virtualizer.getVirtualItems().map((item) => (
                <Row
                  key={keys.get(lines[item.index]!) ?? `i${item.index}`}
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
          logs={analysisLogs}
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
        ...(podObject ? { pod_yaml: yamlText(podWithoutEnvValues(podObject)) } : {}),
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
