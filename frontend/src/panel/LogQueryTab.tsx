// The panel's log query tab: LogQL against the cluster's Loki through the service proxy,
// with levels, de-duplication, a time range and the visual builder.
import { useVirtualizer } from '@tanstack/react-virtual';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import type { ServiceConnection } from '@/dashboards/tools/connection';
import { toast } from '@/shared/notices/use-toast';
import { Button, Dialog, Field, Input } from '@/ui/dialog';
import { boundMs, DEDUP_TITLES, deduplicate, entriesOf, jsonOf, LEVEL_BADGE, levelOf, segments, type DedupMode, type Level, type LogEntry, type SegmentKind } from './logql';
import { LOKI_DEFAULTS, loadLokiSettings, queryRange, saveLokiSettings } from './loki';
import { QueryBuilder } from './QueryBuilder';
import { DEFAULT_RANGE, TimeRangePicker, type TimeRange } from './TimeRangePicker';

export interface LogQueryTabProps {
  sessionId: string;
  isActive: boolean;
  initialQuery?: string;
}

const LIMITS = [20, 50, 100, 250, 500, 1000];
const SEGMENT_CLASS: Record<SegmentKind, string> = {
  text: '',
  ip: 'text-cyan-500',
  method: 'font-semibold text-purple-500',
  status5: 'text-red-500',
  status4: 'text-orange-500',
  status2: 'text-green-500',
  quoted: 'text-amber-600 dark:text-amber-400',
  key: 'text-blue-500',
};
const LEVEL_CLASS: Record<Level, string> = {
  error: 'bg-red-500/15 text-red-500',
  warn: 'bg-yellow-500/15 text-yellow-600',
  info: 'bg-blue-500/15 text-blue-500',
  success: 'bg-green-500/15 text-green-500',
  debug: 'bg-gray-500/15 text-gray-500',
  none: '',
};
const LEVEL_ROW: Record<Level, string> = {
  error: 'bg-red-500/5',
  warn: 'bg-yellow-500/5',
  info: 'bg-blue-500/5',
  success: 'bg-green-500/5',
  debug: 'bg-gray-500/5',
  none: '',
};

interface View {
  showTime: boolean;
  wrapLines: boolean;
  prettifyJson: boolean;
  showBgColors: boolean;
  deduplication: DedupMode;
}

const timeOfDay = (iso: string) => {
  const d = new Date(iso);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
};

function Body({ line, view }: { line: string; view: View }) {
  if (view.prettifyJson) {
    const value = jsonOf(line);
    if (value !== undefined) return <pre className="whitespace-pre-wrap font-mono">{JSON.stringify(value, null, 2)}</pre>;
  }
  return (
    <span className={view.wrapLines ? 'whitespace-pre-wrap break-all' : 'whitespace-pre'}>
      {segments(line).map((s, i) => (
        <span key={i} className={SEGMENT_CLASS[s.kind]}>
          {s.text}
        </span>
      ))}
    </span>
  );
}

function Row({ entry, view }: { entry: LogEntry; view: View }) {
  const [open, setOpen] = useState(false);
  const level = levelOf(entry.line);
  const copy = (text: string) => void navigator.clipboard.writeText(text).catch(() => undefined);
  return (
    <div data-testid="log-row" className={`border-b border-border/50 text-xs ${view.showBgColors ? LEVEL_ROW[level] : ''}`}>
      <button type="button" className="flex w-full gap-2 px-2 py-0.5 text-left hover:bg-muted/50" onClick={() => setOpen((o) => !o)}>
        {view.showTime && <span className="w-24 shrink-0 font-mono text-muted-foreground">{timeOfDay(entry.timestamp)}</span>}
        <span className="w-12 shrink-0">{level !== 'none' && <span className={`rounded px-1 ${LEVEL_CLASS[level]}`}>{LEVEL_BADGE[level]}</span>}</span>
        {entry.duplicates > 0 && (
          <span data-testid="log-duplicates" className="shrink-0 rounded bg-muted px-1" title={`${entry.duplicates} successive duplicate${entry.duplicates > 1 ? 's' : ''} hidden`}>
            {`${entry.duplicates}x`}
          </span>
        )}
        <span className="min-w-0 flex-1 font-mono" data-testid="log-body">
          <Body line={entry.line} view={view} />
        </span>
      </button>
      {open && (
        <div className="space-y-1 bg-muted/30 px-4 py-2">
          <p className="font-medium">Fields</p>
          <table className="text-xs">
            <tbody>
              {Object.entries(entry.labels).map(([k, v]) => (
                <tr key={k}>
                  <td className="pr-3 text-muted-foreground">{k}</td>
                  <td className="pr-3 font-mono">{v}</td>
                  <td>
                    <button type="button" aria-label={`Copy ${k}`} onClick={() => copy(v)}>
                      ⧉
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          <Button small onClick={() => copy(entry.line)}>
            Copy log line
          </Button>
        </div>
      )}
    </div>
  );
}

function LokiSettingsDialog({ open, onOpenChange, current, onSave }: { open: boolean; onOpenChange(o: boolean): void; current: ServiceConnection; onSave(c: ServiceConnection): Promise<void> }) {
  const [namespace, setNamespace] = useState(current.namespace);
  const [service, setService] = useState(current.service);
  useEffect(() => {
    if (!open) return;
    setNamespace(current.namespace);
    setService(current.service);
  }, [open, current]);
  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="Loki Configuration" description="Configure the Loki service endpoint for log queries.">
      <div className="space-y-3">
        <Field label="Namespace" htmlFor="loki-namespace">
          <Input id="loki-namespace" value={namespace} onChange={(e) => setNamespace(e.target.value)} />
        </Field>
        <Field label="Service Address" htmlFor="loki-service">
          <Input id="loki-service" value={service} onChange={(e) => setService(e.target.value)} />
          <p className="text-xs text-muted-foreground">Format: service-name:port</p>
        </Field>
      </div>
      <div className="mt-5 flex justify-end gap-2">
        <Button onClick={() => onOpenChange(false)}>Cancel</Button>
        <Button variant="primary" onClick={() => void onSave({ namespace: namespace.trim(), service: service.trim() })}>
          Save Configuration
        </Button>
      </div>
    </Dialog>
  );
}

export function LogQueryTab({ initialQuery = '' }: LogQueryTabProps) {
  const { currentContext } = useCluster();
  const cluster = currentContext?.name ?? '';
  const [query, setQuery] = useState(initialQuery);
  const [limit, setLimit] = useState(50);
  const [range, setRange] = useState<TimeRange>(DEFAULT_RANGE);
  const [entries, setEntries] = useState<LogEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const [stats, setStats] = useState<{ execTime?: number; totalBytesProcessed?: number } | null>(null);
  const [view, setView] = useState<View>({ showTime: true, wrapLines: true, prettifyJson: true, showBgColors: false, deduplication: 'None' });
  const [connection, setConnection] = useState<ServiceConnection>(LOKI_DEFAULTS);
  const [settingsOpen, setSettingsOpen] = useState(false);

  useEffect(() => {
    if (!cluster) return;
    let live = true;
    void loadLokiSettings(cluster).then((c) => live && setConnection(c));
    return () => {
      live = false;
    };
  }, [cluster]);

  const { shown, hidden } = useMemo(() => deduplicate(entries, view.deduplication), [entries, view.deduplication]);

  const run = async () => {
    if (!cluster) return;
    setLoading(true);
    const now = Date.now();
    const ns = (ms: number) => `${Math.floor(ms)}000000`;
    try {
      const reply = await queryRange(cluster, connection, query, limit, ns(boundMs(range.raw.from, now)), ns(boundMs(range.raw.to, now)));
      const read = entriesOf(reply);
      if (!read) {
        setEntries([]);
        toast({ title: 'No logs found', description: 'Query returned no results or invalid format.' });
      } else {
        setEntries(read.entries);
        const summary = (read.stats as { summary?: { execTime?: number; totalBytesProcessed?: number } } | undefined)?.summary;
        setStats(summary ?? null);
      }
    } catch (e) {
      console.error('Failed to fetch logs:', e);
      toast({ title: 'Error', description: 'Failed to fetch logs', variant: 'destructive' });
    } finally {
      setLoading(false);
    }
  };

  const save = async (c: ServiceConnection) => {
    try {
      await saveLokiSettings(cluster, c);
      setConnection(c);
      setSettingsOpen(false);
      toast({ title: 'Configuration Saved', description: `Loki configuration saved for cluster ${cluster}` });
    } catch (e) {
      console.error('Failed to save the Loki configuration:', e);
      toast({ title: 'Error', description: e instanceof Error && /cannot be empty|must be/.test(e.message) ? e.message : 'Failed to save Loki configuration', variant: 'destructive' });
    }
  };

  const box = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({ count: shown.length, getScrollElement: () => box.current, estimateSize: () => 22, overscan: 20 });
  const toggle = (key: keyof Omit<View, 'deduplication'>, label: string) => (
    <label className="flex items-center gap-1 text-xs">
      <input type="checkbox" checked={view[key]} onChange={(e) => setView((v) => ({ ...v, [key]: e.target.checked }))} />
      {label}
    </label>
  );

  return (
    <div className="flex h-full flex-col text-sm" data-testid="log-query-tab">
      <div className="flex items-center gap-2 border-b border-border p-2">
        <div className="flex flex-1 items-center gap-1 rounded border border-border px-2">
          <QueryBuilder cluster={cluster} connection={connection} query={query} onChange={setQuery} />
          <input
            aria-label="LogQL query"
            className="flex-1 bg-transparent py-1 font-mono text-xs outline-none"
            placeholder='{container="kube-apiserver"}'
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => e.key === 'Enter' && void run()}
          />
        </div>
        <select aria-label="Line limit" className="rounded border border-border bg-background px-1 py-1 text-xs" value={limit} onChange={(e) => setLimit(Number(e.target.value))}>
          {LIMITS.map((l) => (
            <option key={l} value={l}>
              {l}
            </option>
          ))}
        </select>
        <TimeRangePicker value={range} onChange={setRange} />
        <Button small variant="primary" title="Execute LogQL" aria-label="Run query" onClick={() => void run()} disabled={loading}>
          ▶ Run query
        </Button>
        <Button small aria-label="Loki settings" title="Loki settings" onClick={() => setSettingsOpen(true)}>
          ⚙
        </Button>
      </div>
      <div className="flex flex-wrap items-center gap-3 border-b border-border px-2 py-1">
        {toggle('showTime', 'Time')}
        {toggle('wrapLines', 'Wrap')}
        {toggle('prettifyJson', 'JSON')}
        {toggle('showBgColors', 'Colorize')}
        <label className="flex items-center gap-1 text-xs">
          Dedup
          <select
            aria-label="De-duplication"
            className="rounded border border-border bg-background px-1 text-xs"
            value={view.deduplication}
            title={DEDUP_TITLES[view.deduplication]}
            onChange={(e) => setView((v) => ({ ...v, deduplication: e.target.value as DedupMode }))}
          >
            {(Object.keys(DEDUP_TITLES) as DedupMode[]).map((m) => (
              <option key={m} value={m} title={DEDUP_TITLES[m]}>
                {m}
              </option>
            ))}
          </select>
        </label>
        <span className="ml-auto flex gap-3 text-xs text-muted-foreground" data-testid="log-stats">
          <span>{`Dedup: ${hidden}`}</span>
          {stats?.execTime !== undefined && <span>{`${stats.execTime.toFixed(3)}s`}</span>}
          {stats?.totalBytesProcessed !== undefined && <span>{`${Math.round(stats.totalBytesProcessed / 1024)} KB`}</span>}
        </span>
      </div>
      <div className="flex gap-2 border-b border-border px-2 py-0.5 text-xs font-medium text-muted-foreground">
        {view.showTime && <span className="w-24">Timestamp</span>}
        <span className="w-12">Type</span>
        <span>Body</span>
      </div>
      <div ref={box} className="min-h-0 flex-1 overflow-y-auto" data-testid="log-rows">
        {shown.length === 0 ? (
          <p className="p-4 text-center text-xs text-muted-foreground">{loading ? 'Fetching logs...' : 'No logs. Run a query to fetch log entries.'}</p>
        ) : (
          <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
            {virtualizer.getVirtualItems().map((item) => {
              const entry = shown[item.index];
              if (!entry) return null;
              return (
                <div key={`${entry.id}-${item.index}`} data-index={item.index} ref={virtualizer.measureElement} style={{ position: 'absolute', top: 0, left: 0, right: 0, transform: `translateY(${item.start}px)` }}>
                  <Row entry={entry} view={view} />
                </div>
              );
            })}
          </div>
        )}
      </div>
      <LokiSettingsDialog open={settingsOpen} onOpenChange={setSettingsOpen} current={connection} onSave={save} />
    </div>
  );
}
