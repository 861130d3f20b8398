// The PromQL spotlight (Cmd/Ctrl+P): Prometheus of the current cluster,
// reached through the service's proxy route.
import { useEffect, useRef, useState } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { isRecord } from '@/service/failures';
import { Button } from '@/ui/dialog';
import { SampleCharts } from './SampleCharts';
import { prometheusRequest, queryFontSize, seriesLabels, suggestionsFor, type Series } from './promql';

type Mode = 'search' | 'promql';

function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

export function PromQLSpotlight() {
  const { currentContext } = useCluster();
  const cluster = currentContext?.name ?? null;
  const [open, setOpen] = useState(false);
  const [mode, setMode] = useState<Mode>('search');
  const [text, setText] = useState('');
  const [metrics, setMetrics] = useState<string[]>([]);
  const [metadataCount, setMetadataCount] = useState(0);
  const [targets, setTargets] = useState<number | null>(null);
  const [results, setResults] = useState<Series[] | null>(null);
  const [shown, setShown] = useState(10);
  const [error, setError] = useState<string | null>(null);
  const [visualize, setVisualize] = useState(false);
  const input = useRef<HTMLInputElement>(null);

  const close = () => {
    setOpen(false);
    setText('');
    setResults(null);
    setMode('search');
    setError(null);
    setVisualize(false);
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.metaKey || event.ctrlKey) && event.key.toLowerCase() === 'p') {
        event.preventDefault();
        setOpen((o) => {
          if (o) close();
          return !o;
        });
      } else if (event.key === 'Escape') {
        close();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const readMetadata = async () => {
    if (!cluster) return;
    try {
      const answer = await prometheusRequest(cluster, 'metadata');
      if (isRecord(answer) && answer.status === 'success' && isRecord(answer.data)) {
        const names = Object.keys(answer.data);
        setMetadataCount(names.length);
        setMetrics(names.slice(0, 20));
      }
    } catch (e) {
      setError(messageOf(e, 'Failed to fetch metadata'));
    }
  };

  useEffect(() => {
    if (open) {
      void readMetadata();
      setTimeout(() => input.current?.focus(), 0);
    }
    // Read once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const run = async () => {
    if (!cluster || text.trim() === '') return;
    setError(null);
    setVisualize(false);
    try {
      const answer = await prometheusRequest(cluster, `query?query=${encodeURIComponent(text.trim())}`);
      if (!isRecord(answer) || answer.status !== 'success') {
        setResults(null);
        setError(isRecord(answer) && typeof answer.error === 'string' ? answer.error : 'Query execution failed');
        return;
      }
      const data = isRecord(answer.data) ? answer.data : {};
      setResults(Array.isArray(data.result) ? (data.result as Series[]) : []);
      setShown(10);
    } catch (e) {
      setResults(null);
      setError(messageOf(e, 'Query execution failed'));
    }
  };

  const readTargets = async () => {
    if (!cluster) return;
    try {
      const answer = await prometheusRequest(cluster, 'targets');
      const data = isRecord(answer) && isRecord(answer.data) ? answer.data : {};
      setTargets(Array.isArray(data.activeTargets) ? data.activeTargets.length : 0);
    } catch (e) {
      setError(messageOf(e, 'Failed to fetch targets'));
    }
  };

  if (!open) return null;
  const suggestions = mode === 'promql' && text ? suggestionsFor(metrics, text) : [];

  return (
    <div className="fixed inset-0 z-50 flex items-start justify-center bg-black/50 pt-24" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div role="dialog" aria-label="PromQL" className="w-[min(720px,92vw)] rounded-lg border border-border bg-background p-3 text-foreground shadow-2xl">
        <div className="flex items-center gap-2">
          {mode === 'promql' && <span className="rounded bg-orange-500/20 px-1.5 py-0.5 text-xs font-semibold text-orange-500">PromQL</span>}
          <input
            ref={input}
            value={text}
            aria-label={mode === 'promql' ? 'PromQL query' : 'Search'}
            placeholder={mode === 'promql' ? 'Enter PromQL query...' : 'Search for Prometheus queries...'}
            style={{ fontSize: `${queryFontSize(text)}px` }}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Tab' && mode === 'search') {
                e.preventDefault();
                setMode('promql');
              } else if (e.key === 'Enter' && mode === 'promql') {
                e.preventDefault();
                void run();
              } else if (e.key === 'Backspace' && mode === 'promql' && text === '') {
                setMode('search');
                setText('');
                setResults(null);
              }
            }}
            className="min-w-0 flex-1 bg-transparent py-1 outline-none placeholder:text-muted-foreground"
          />
          <span className="shrink-0 text-xs text-muted-foreground">
            {mode === 'promql' ? (
              <>
                Execute query <kbd className="rounded border border-border px-1">Enter</kbd>
              </>
            ) : (
              <>
                PromQL mode <kbd className="rounded border border-border px-1">Tab</kbd>
              </>
            )}
          </span>
        </div>
        {suggestions.length > 0 && (
          <ul className="mt-2 space-y-0.5 text-sm">
            {suggestions.map((s) => (
              <li key={s}>
                <button type="button" className="w-full rounded px-2 py-1 text-left font-mono hover:bg-muted" onClick={() => setText(s)}>
                  {s}
                </button>
              </li>
            ))}
          </ul>
        )}
        {mode === 'promql' && (
          <p className="mt-2 text-xs text-muted-foreground">{text.trim() ? `Ready to execute: ${text}` : 'Type a PromQL query and press Enter to execute'}</p>
        )}
        <div className="mt-2 flex gap-2">
          <Button small onClick={() => void readTargets()}>{`Targets (${targets ?? 0})`}</Button>
          <Button small onClick={() => void readMetadata()}>{`Metrics (${metadataCount})`}</Button>
          <Button small onClick={() => setVisualize((v) => !v)}>
            Visualize
          </Button>
        </div>
        {error && (
          <p role="alert" className="mt-2 text-sm text-red-500">
            {error}
          </p>
        )}
        {visualize ? (
          <SampleCharts />
        ) : (
          results && (
            <div className="mt-3 max-h-80 overflow-y-auto text-sm">
              <p className="font-semibold">{`Query Results (${results.length} series)`}</p>
              {results.length === 0 && <p className="text-muted-foreground">No results found</p>}
              <ul className="mt-1 space-y-1">
                {results.slice(0, shown).map((s, i) => (
                  <li key={i} className="rounded border border-border p-2 font-mono text-xs">
                    <div>{seriesLabels(s)}</div>
                    {s.value && <div className="text-muted-foreground">{`Value: ${s.value[1]} @ ${new Date(s.value[0] * 1000).toLocaleString()}`}</div>}
                  </li>
                ))}
              </ul>
              {results.length > shown && (
                <Button small className="mt-2" onClick={() => setShown((n) => n + 10)}>{`Show ${Math.min(10, results.length - shown)} more results`}</Button>
              )}
            </div>
          )
        )}
      </div>
    </div>
  );
}
