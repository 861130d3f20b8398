// The pod telemetry panel: usage figures, usage charts and a right-sizing
// proposal, read from the cluster's Prometheus through the service proxy. It
// keeps nothing: each tab reads again whenever it is shown.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { Link } from 'react-router-dom';
import { useDrawer } from '@/assistant/DrawerProvider';
import { useCluster } from '@/clusters/ClusterProvider';
import { encodeSegment, kubeProxyRequest } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { Legend, Line } from '@/ui/charts';
import { Button } from '@/ui/dialog';
import {
  chartHandOver,
  figure,
  formatKBs,
  formatMB,
  formatMillicores,
  overviewQueries,
  podSummary,
  seriesQueries,
  suggestedMax,
  type MetricName,
  type PodSummary,
} from './panel-data';
import { RANGES, instantLabels, instantValue, prometheusLocation, rangeSeries, type Point } from './prometheus';
import {
  changePercent,
  recommendContainer,
  recommendationYaml,
  showBytes,
  showMillicores,
  type ContainerRecommendation,
  type ContainerResources,
} from './recommendation';

export interface TelemetryPanelProps {
  podName: string;
  namespace: string;
  kind?: string;
  onClose(): void;
}

type Tab = 'Overview' | 'Metrics' | 'Recommendation';

export function TelemetryPanel({ podName, namespace, kind = 'Pod', onClose }: TelemetryPanelProps) {
  const { currentContext } = useCluster();
  const cluster = currentContext?.name ?? '';
  const [tab, setTab] = useState<Tab>('Overview');
  const [leaving, setLeaving] = useState(false);
  const [copied, setCopied] = useState(false);

  const close = useCallback(() => {
    setLeaving(true);
    setTimeout(onClose, 300);
  }, [onClose]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [close]);

  const copyName = async () => {
    try {
      await navigator.clipboard.writeText(podName);
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    } catch (error) {
      console.error('Failed to copy the pod name:', error);
    }
  };

  return (
    <div className="fixed inset-0 z-50 flex justify-end" data-testid="telemetry-panel">
      <div className={`absolute inset-0 bg-black/40 transition-opacity duration-300 ${leaving ? 'opacity-0' : 'opacity-100'}`} onClick={close} data-testid="telemetry-backdrop" />
      <div className={`relative flex h-full w-1/2 min-w-[32rem] flex-col bg-background shadow-xl transition-transform duration-300 ${leaving ? 'translate-x-full' : 'translate-x-0'}`}>
        <div className="flex items-center gap-2 border-b p-3">
          <span className="rounded bg-muted px-1.5 text-xs">{kind}</span>
          <span className="font-semibold">{podName}</span>
          <button type="button" title="Copy name" className="text-xs" onClick={() => void copyName()}>
            {copied ? '✓' : '⧉'}
          </button>
          <Link className="text-sm text-primary underline" to={`/dashboard/explore/namespaces/${encodeURIComponent(namespace)}`}>
            {namespace}
          </Link>
          <button type="button" aria-label="Close" className="ml-auto" onClick={close}>
            ✕
          </button>
        </div>
        <div className="flex items-center gap-1 border-b px-3 py-2">
          {(['Overview', 'Metrics', 'Recommendation'] as Tab[]).map((t) => (
            <button
              key={t}
              type="button"
              role="tab"
              aria-selected={tab === t}
              className={`rounded px-2 py-1 text-sm ${tab === t ? 'bg-muted font-medium' : ''}`}
              onClick={() => setTab(t)}
            >
              {t}
            </button>
          ))}
          <Button small variant="outline" className="ml-auto">
            Drilldown
          </Button>
          <input placeholder="Search..." className="rounded border bg-transparent px-2 py-0.5 text-sm" />
        </div>
        <div className="min-h-0 flex-1 overflow-auto p-3">
          {tab === 'Overview' && <OverviewTab cluster={cluster} pod={podName} namespace={namespace} />}
          {tab === 'Metrics' && <MetricsTab cluster={cluster} pod={podName} namespace={namespace} kind={kind} />}
          {tab === 'Recommendation' && <RecommendationTab cluster={cluster} pod={podName} namespace={namespace} />}
        </div>
      </div>
    </div>
  );
}

function Spinner() {
  return <div className="p-6 text-center text-sm text-muted-foreground" data-testid="telemetry-loading">Loading...</div>;
}

function OverviewTab({ cluster, pod, namespace }: { cluster: string; pod: string; namespace: string }) {
  const [figures, setFigures] = useState<{ cpu: number; memory: number; network: number } | null>(null);
  const [failed, setFailed] = useState(false);
  const [summary, setSummary] = useState<PodSummary>(podSummary(null, null));

  useEffect(() => {
    let live = true;
    const at = prometheusLocation(cluster);
    const q = overviewQueries(pod, namespace);
    Promise.all([instantValue(cluster, at, q.cpu), instantValue(cluster, at, q.memory), instantValue(cluster, at, q.network)])
      .then(([cpu, memory, network]) => {
        if (live) setFigures({ cpu: figure(cpu), memory: figure(memory), network: figure(network) });
      })
      .catch((error: unknown) => {
        console.error(error);
        if (!live) return;
        setFailed(true);
        setFigures({ cpu: 0, memory: 0, network: 0 });
      });
    Promise.all([instantLabels(cluster, at, q.podInfo), instantLabels(cluster, at, q.containerInfo)])
      .then(([info, container]) => {
        if (live) setSummary(podSummary(info, container));
      })
      .catch((error: unknown) => console.error('Error fetching pod info:', error));
    return () => {
      live = false;
    };
  }, [cluster, pod, namespace]);

  if (!figures) return <Spinner />;
  const cards: [string, number][] = [
    ['CPU Usage', figures.cpu],
    ['Memory Usage', figures.memory],
    ['Network Usage', figures.network],
  ];
  const runtimeIcon = /docker|cri-o/.test(summary.runtime) ? '◆' : '◇';
  return (
    <div className="space-y-3">
      <div className="grid grid-cols-3 gap-3">
        {cards.map(([title, value]) => (
          <div key={title} className="rounded border p-3" data-testid="telemetry-figure">
            <div className="text-sm font-medium">{title}</div>
            {failed && <div className="text-xs text-red-600">Failed to fetch metrics</div>}
            <div className="text-2xl font-semibold">{value.toFixed(1)}%</div>
            <div className="mt-2 h-1.5 rounded bg-muted">
              <div className="h-1.5 rounded bg-primary" style={{ width: `${Math.min(value, 100)}%` }} />
            </div>
          </div>
        ))}
      </div>
      <div className="rounded border p-3 text-sm" data-testid="telemetry-summary">
        <div className="mb-2 font-medium">Summary</div>
        <dl className="grid grid-cols-2 gap-y-1">
          <dt className="text-muted-foreground">Runtime</dt>
          <dd>
            <span aria-hidden>{runtimeIcon}</span> {summary.runtime}
          </dd>
          <dt className="text-muted-foreground">Controlled By</dt>
          <dd>{summary.controlledBy}</dd>
          <dt className="text-muted-foreground">Node</dt>
          <dd>{summary.node}</dd>
          <dt className="text-muted-foreground">Pod IP</dt>
          <dd>{summary.podIP}</dd>
        </dl>
      </div>
    </div>
  );
}

interface Series {
  label: string;
  colour: string;
  points: Point[];
}

function timeLabel(ms: number, withSeconds: boolean): string {
  return new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', hour12: false, ...(withSeconds ? { second: '2-digit' } : {}) });
}

// The time axis spans the points drawn, not rounded-out bounds.
function bounds(series: Series[]): { min?: number; max?: number } {
  let min = Infinity;
  let max = -Infinity;
  for (const s of series) for (const p of s.points) {
    if (p.x < min) min = p.x;
    if (p.x > max) max = p.x;
  }
  return Number.isFinite(min) ? { min, max } : {};
}

interface ChartProps {
  title: string;
  series: Series[];
  area: boolean;
  unit: string;
  format(v: number): string;
  empty: string;
  withSeconds: boolean;
  legend: boolean;
  onAsk(): void;
  toggles?: { label: string; on: boolean; set(on: boolean): void }[];
}

function UsageChart({ title, series, area, unit, format, empty, withSeconds, legend, onAsk, toggles }: ChartProps) {
  const shown = series.filter((_s, i) => !toggles || toggles[i]!.on);
  const hasData = series.some((s) => s.points.length > 0);
  const data = useMemo(
    () => ({
      datasets: shown.map((s) => ({
        label: s.label,
        data: s.points,
        borderColor: s.colour,
        backgroundColor: area ? `${s.colour}33` : s.colour,
        fill: area,
        pointRadius: 0,
        borderWidth: 2,
        tension: 0.3,
      })),
    }),
    [shown, area],
  );
  const options = useMemo(
    () => ({
      responsive: true,
      maintainAspectRatio: false,
      animation: false as const,
      parsing: false as const,
      plugins: {
        legend: { display: legend },
        tooltip: { callbacks: { label: (ctx: { dataset: { label?: string }; parsed: { y: number | null } }) => `${ctx.dataset.label ?? ''}: ${format(ctx.parsed.y ?? 0)}` } },
      },
      scales: {
        x: {
          type: 'linear' as const,
          ...bounds(shown),
          ticks: { callback: (v: string | number) => timeLabel(Number(v), withSeconds), maxTicksLimit: 6 },
        },
        y: { beginAtZero: true, suggestedMax: suggestedMax(shown.map((s) => s.points)), ticks: { callback: (v: string | number) => `${v}${unit}` } },
      },
    }),
    [shown, legend, format, withSeconds, unit],
  );
  return (
    <div className="rounded border p-3" data-testid="telemetry-chart">
      <div className="mb-2 flex items-center gap-2">
        <span className="text-sm font-medium">{title}</span>
        {toggles?.map((t) => (
          <label key={t.label} className="flex items-center gap-1 text-xs">
            <input type="checkbox" checked={t.on} onChange={(e) => t.set(e.target.checked)} /> {t.label}
          </label>
        ))}
        <Button small variant="ghost" className="ml-auto" title="Ask Zephranox" aria-label="Ask Zephranox" onClick={onAsk}>
          ✦
        </Button>
      </div>
      <div className="h-48">
        {hasData ? <Line data={data} options={options} plugins={legend ? [Legend] : []} /> : <div className="flex h-full items-center justify-center text-sm text-muted-foreground">{empty}</div>}
      </div>
    </div>
  );
}

type SeriesKey = keyof ReturnType<typeof seriesQueries>;

function MetricsTab({ cluster, pod, namespace, kind }: { cluster: string; pod: string; namespace: string; kind: string }) {
  const [range, setRange] = useState('1h');
  const [data, setData] = useState<Record<SeriesKey, Point[]> | null>(null);
  const [failed, setFailed] = useState(false);
  const [loading, setLoading] = useState(true);
  const [attempt, setAttempt] = useState(0);
  const [readOn, setReadOn] = useState(true);
  const [writeOn, setWriteOn] = useState(true);
  const { addStructuredContent } = useDrawer();
  const queries = useMemo(() => seriesQueries(pod, namespace), [pod, namespace]);

  useEffect(() => {
    let live = true;
    const at = prometheusLocation(cluster);
    const seconds = RANGES.find((r) => r.label === range)!.seconds;
    const keys = Object.keys(queries) as SeriesKey[];
    setLoading(true);
    Promise.all(keys.map((k) => rangeSeries(cluster, at, queries[k], seconds)))
      .then((all) => {
        if (!live) return;
        const out = {} as Record<SeriesKey, Point[]>;
        keys.forEach((k, i) => (out[k] = all[i]!));
        out.networkIn = out.networkIn.map((p) => ({ x: p.x, y: p.y / 1024 }));
        out.networkOut = out.networkOut.map((p) => ({ x: p.x, y: p.y / 1024 }));
        setData(out);
        setFailed(false);
      })
      .catch((error: unknown) => {
        console.error(error);
        if (live) setFailed(true);
      })
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
    };
  }, [cluster, queries, range, attempt]);

  const ask = (metric: MetricName, points: Point[], format: (v: number) => string, query: string) => {
    const { title, content } = chartHandOver({ metric, kind, pod, namespace, range, points, format, query });
    addStructuredContent(content, title);
    toast({ title: 'Added to Chat', description: `${metric} metrics added to chat context` });
  };

  const withSeconds = range === '5m' || range === '15m';
  return (
    <div className="relative space-y-3">
      <div className="flex gap-1" role="group" aria-label="Range">
        {RANGES.map((r) => (
          <Button key={r.label} small variant={range === r.label ? 'primary' : 'outline'} onClick={() => setRange(r.label)}>
            {r.label}
          </Button>
        ))}
      </div>
      {loading && <Spinner />}
      {!loading && failed && (
        <div className="rounded border p-4 text-center text-sm">
          <p className="font-medium">Error loading metrics</p>
          <p className="text-muted-foreground">Failed to fetch metrics data</p>
          <Button small onClick={() => setAttempt((n) => n + 1)}>
            Retry
          </Button>
        </div>
      )}
      {!loading && !failed && data && (
        <div className="grid grid-cols-1 gap-3 xl:grid-cols-2">
          <UsageChart
            title="CPU Usage"
            series={[{ label: 'CPU (millicores)', colour: '#06b6d4', points: data.cpu }]}
            area
            unit="m"
            format={formatMillicores}
            empty="No CPU data available"
            withSeconds={withSeconds}
            legend={false}
            onAsk={() => ask('CPU Usage', data.cpu, formatMillicores, queries.cpu)}
          />
          <UsageChart
            title="Memory Usage"
            series={[{ label: 'Memory (MB)', colour: '#10b981', points: data.memory }]}
            area
            unit=" MB"
            format={formatMB}
            empty="No memory data available"
            withSeconds={withSeconds}
            legend={false}
            onAsk={() => ask('Memory Usage', data.memory, formatMB, queries.memory)}
          />
          <UsageChart
            title="Network I/O"
            series={[
              { label: 'Network In (KB/s)', colour: '#8b5cf6', points: data.networkIn },
              { label: 'Network Out (KB/s)', colour: '#ec4899', points: data.networkOut },
            ]}
            area={false}
            unit=""
            format={formatKBs}
            empty="No network data available"
            withSeconds={withSeconds}
            legend
            onAsk={() => ask('Network I/O', [...data.networkIn, ...data.networkOut], formatKBs, `${queries.networkIn} + ${queries.networkOut}`)}
          />
          <UsageChart
            title="Disk I/O"
            series={[
              { label: 'Disk Read (KB/s)', colour: '#10b981', points: data.diskRead },
              { label: 'Disk Write (KB/s)', colour: '#f97316', points: data.diskWrite },
            ]}
            area={false}
            unit=""
            format={formatKBs}
            empty="No disk I/O data available"
            withSeconds={withSeconds}
            legend
            toggles={[
              { label: 'Read', on: readOn, set: setReadOn },
              { label: 'Write', on: writeOn, set: setWriteOn },
            ]}
            onAsk={() => ask('Disk I/O', [...data.diskRead, ...data.diskWrite], formatKBs, `Disk Read: ${queries.diskRead}\nDisk Write: ${queries.diskWrite}`)}
          />
        </div>
      )}
    </div>
  );
}

const SEVERITY_COLOUR: Record<string, string> = {
  CRITICAL: 'bg-red-500/15 text-red-600',
  WARNING: 'bg-yellow-500/15 text-yellow-600',
  GOOD: 'bg-green-500/15 text-green-600',
};

function Change({ current, recommended }: { current: number | null; recommended: number | null }) {
  const change = changePercent(current, recommended);
  if (change === null) return null;
  return (
    <span className={change >= 0 ? 'text-orange-600' : 'text-green-600'}>
      {change >= 0 ? '↑' : '↓'} {Math.abs(change).toFixed(1)}%
    </span>
  );
}

interface PodObject {
  metadata?: { labels?: Record<string, string>; ownerReferences?: { kind: string; name: string }[] };
  spec?: { containers?: { name: string; resources?: ContainerResources }[] };
}

function RecommendationTab({ cluster, pod, namespace }: { cluster: string; pod: string; namespace: string }) {
  const [state, setState] = useState<{ loading: boolean; error: string | null; owner: { kind: string; name: string } | null; list: ContainerRecommendation[] }>({
    loading: true,
    error: null,
    owner: null,
    list: [],
  });
  const [attempt, setAttempt] = useState(0);
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    let live = true;
    setState((s) => ({ ...s, loading: true, error: null }));
    (async () => {
      let object: PodObject;
      try {
        object = (await kubeProxyRequest(cluster, `api/v1/namespaces/${encodeSegment(namespace)}/pods/${encodeSegment(pod)}`)) as PodObject;
      } catch (error) {
        console.error(error);
        throw new Error('Failed to fetch pod specification');
      }
      const containers = object.spec?.containers ?? [];
      const owner = object.metadata?.ownerReferences?.[0] ?? null;
      if (containers.length === 0) throw new Error('No containers found in pod');
      const at = prometheusLocation(cluster);
      const query = (q: string) => instantValue(cluster, at, q);
      const list = await Promise.all(containers.map((c) => recommendContainer(namespace, pod, c, query)));
      return { owner, list };
    })()
      .then(({ owner, list }) => {
        if (live) setState({ loading: false, error: null, owner, list });
      })
      .catch((error: unknown) => {
        if (live) setState({ loading: false, error: error instanceof Error && error.message ? error.message : 'Failed to fetch recommendations', owner: null, list: [] });
      });
    return () => {
      live = false;
    };
  }, [cluster, pod, namespace, attempt]);

  const yaml = recommendationYaml(state.list);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(yaml);
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    } catch (error) {
      console.error(error);
    }
  };

  return (
    <div className="space-y-3" data-testid="telemetry-recommendation">
      <div className="flex items-center gap-2 text-sm">
        {state.owner ? (
          <span>
            Controlled By <span className="font-medium">{state.owner.kind}</span> {state.owner.name}
          </span>
        ) : (
          <span>Pod: {pod}</span>
        )}
        <span className="rounded bg-purple-500/15 px-1.5 text-xs text-purple-600">Experimental</span>
        <Button small variant="outline" className="ml-auto" aria-label="Refresh recommendation" onClick={() => setAttempt((n) => n + 1)}>
          ↻
        </Button>
      </div>
      {state.loading && <Spinner />}
      {!state.loading && state.error && <div className="rounded border border-red-500/40 bg-red-500/10 p-2 text-sm text-red-600">{state.error}</div>}
      {!state.loading &&
        state.list.map((r) => (
          <div key={r.containerName} className="space-y-2 rounded border p-3 text-sm" data-testid="container-recommendation">
            <div className="flex items-center gap-2">
              <span className="font-medium">{r.containerName}</span>
              <span className={`rounded px-1.5 text-xs ${SEVERITY_COLOUR[r.severity] ?? 'bg-gray-500/15 text-gray-600'}`} data-testid="severity">
                {r.severity}
              </span>
            </div>
            {r.oomDetected && <div className="text-red-600">OOMKill detected - increase memory limits</div>}
            {r.info && <div className="text-muted-foreground">{r.info}</div>}
            <div>
              <div className="font-medium">CPU</div>
              <div>
                (Req) {showMillicores(r.current.cpu.request)} → {showMillicores(r.recommended.cpu.request)}{' '}
                <Change current={r.current.cpu.request} recommended={r.recommended.cpu.request} />
              </div>
              <div>(Lim) {showMillicores(r.current.cpu.limit)} → none</div>
              <div className="text-xs text-muted-foreground">{r.explanation.cpu}</div>
            </div>
            <div>
              <div className="font-medium">Memory</div>
              <div>
                (Req) {showBytes(r.current.memory.request)} → {showBytes(r.recommended.memory.request)}{' '}
                <Change current={r.current.memory.request} recommended={r.recommended.memory.request} />
              </div>
              <div>
                (Lim) {showBytes(r.current.memory.limit)} → {showBytes(r.recommended.memory.limit)}
              </div>
              <div className="text-xs text-muted-foreground">{r.explanation.memory}</div>
            </div>
            {r.metrics.cpu && (
              <div>
                <div className="font-medium">Detailed Metrics</div>
                <div className="grid grid-cols-2 gap-x-4 text-xs">
                  <span>CPU P99</span>
                  <span>{showMillicores(r.metrics.cpu.p99)}</span>
                  <span>CPU Max</span>
                  <span>{showMillicores(r.metrics.cpu.max)}</span>
                  {r.metrics.memory && (
                    <>
                      <span>Memory Max</span>
                      <span>{showBytes(r.metrics.memory.max)}</span>
                      <span>Memory Avg</span>
                      <span>{showBytes(r.metrics.memory.avg)}</span>
                    </>
                  )}
                </div>
              </div>
            )}
          </div>
        ))}
      {!state.loading && state.list.length > 0 && (
        <div className="rounded border">
          <div className="flex items-center border-b p-2 text-sm font-medium">
            YAML Configuration
            <Button small variant="outline" className="ml-auto" onClick={() => void copy()}>
              {copied ? 'Copied' : 'Copy'}
            </Button>
          </div>
          <pre className="overflow-auto p-2 font-mono text-xs" data-testid="recommendation-yaml">
            {yaml}
          </pre>
        </div>
      )}
    </div>
  );
}
