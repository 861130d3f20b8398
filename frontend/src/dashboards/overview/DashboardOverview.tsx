// The dashboard's first page: six cards about the current cluster, each loading by itself.
import { useEffect, useState, type ReactNode } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import * as Tabs from '@radix-ui/react-tabs';
import { useCluster } from '@/clusters/ClusterProvider';
import { kubeProxyRequest } from '@/service';
import { getNodeMetrics, getOpenCostStatus } from '@/service/metrics';
import { getClusterReport } from '@/service/security';
import { bandFill, bandText, gradeColour, graded, scoreColour, ungradedText } from '@/ui/score-colours';
import { Button } from '@/ui/dialog';
import {
  clusterTotals,
  costFigures,
  cutMessage,
  eventFigures,
  failureText,
  formatKiB,
  namespaceFigures,
  nodeFigures,
  podFigures,
  podShare,
  reportFigures,
  summariseNode,
  usageByNode,
  type CostFigures,
  type EventFigures,
  type NamespaceFigures,
  type NodeSummary,
  type NodeUsage,
  type PodFigures,
  type ReportFigures,
} from './figures';
import { InstallChip } from './InstallChip';
import { sharedList } from './shared-list';

const ALLOCATION =
  'api/v1/namespaces/opencost/services/opencost:9090/proxy/model/allocation/compute?window=24h&aggregate=cluster&includeIdle=true&step=1d&accumulate=false';

function Panel({ title, children, testId, className = '' }: { title?: string; children: ReactNode; testId: string; className?: string }) {
  return (
    <section data-testid={testId} className={`flex flex-col gap-2 rounded-lg border border-border bg-card p-4 ${className}`}>
      {title && <h2 className="text-sm font-semibold uppercase tracking-wide text-muted-foreground">{title}</h2>}
      {children}
    </section>
  );
}

function CostSummaryCard({ cluster }: { cluster?: string }) {
  const navigate = useNavigate();
  const [loading, setLoading] = useState(true);
  const [installed, setInstalled] = useState(false);
  const [error, setError] = useState('');
  const [cost, setCost] = useState<CostFigures | null>(null);
  // Why the last allocation read failed: with none read yet, no figure is shown.
  const [allocationError, setAllocationError] = useState('');

  useEffect(() => {
    setInstalled(false);
    setError('');
    setCost(null);
    setAllocationError('');
    if (!cluster) {
      setLoading(false);
      return;
    }
    setLoading(true);
    let live = true;
    let timer: ReturnType<typeof setInterval> | undefined;
    const allocation = () =>
      kubeProxyRequest(cluster, ALLOCATION)
        .then((reply) => {
          if (!live) return;
          setCost(costFigures(reply, cluster));
          setAllocationError('');
        })
        .catch((e: unknown) => {
          console.error('Failed to fetch the cost allocation:', e);
          if (live) setAllocationError(e instanceof Error && e.message ? e.message : String(e));
        });
    getOpenCostStatus(cluster)
      .then((status) => {
        if (!live) return;
        const on = status.installed;
        setInstalled(on);
        if (on) {
          void allocation();
          timer = setInterval(() => void allocation(), 5000);
        }
      })
      .catch((e: unknown) => live && setError(e instanceof Error ? e.message : String(e)))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [cluster]);

  const toCost = () => navigate('/dashboard/cost');
  const c = cost ?? costFigures(undefined, '');
  // A figure is shown only once read: a dash before, or when the allocation could not be read.
  const money = (value: number, digits: number) => (cost ? `$${value.toFixed(digits)}` : '—');
  return (
    <Panel testId="cost-card">
      {loading ? (
        <p className="text-sm text-muted-foreground">Loading cost data...</p>
      ) : (
        <Tabs.Root defaultValue="cloud">
          <Tabs.List className="mb-2 flex gap-1 text-sm">
            {[
              ['cloud', 'Cloud Cost'],
              ['resources', 'Resources'],
            ].map(([v, label]) => (
              <Tabs.Trigger key={v} value={v ?? ''} className="rounded px-2 py-1 data-[state=active]:bg-muted data-[state=active]:font-medium">
                {label}
              </Tabs.Trigger>
            ))}
          </Tabs.List>
          {(error || (installed && allocationError)) && (
            <div role="alert" className="mb-2 text-xs text-destructive">
              <p className="font-medium">{error ? 'Error loading cost data' : cost ? 'The last cost read failed; the figures are the ones read before' : 'Could not read the cost allocation'}</p>
              <p className="break-words">{error || allocationError}</p>
            </div>
          )}
          <Tabs.Content value="cloud" className="space-y-1">
            <p className="text-xs text-muted-foreground">Last 24h</p>
            <p className="text-2xl font-semibold" data-testid="cost-total">
              {installed ? money(c.totalCost, 2) : error ? '—' : 'Not Configured'}
            </p>
            <p className="text-xs text-muted-foreground">Cluster cost data from OpenCost</p>
            {/* The install is offered only when the add-on is known to be absent. */}
            {(installed || !error) && (
              <Button small onClick={toCost}>
                {installed ? 'Details' : 'Install OpenCost'}
              </Button>
            )}
          </Tabs.Content>
          <Tabs.Content value="resources" className="space-y-1 text-sm">
            {installed ? (
              <>
                <p className="font-medium">Resource Breakdown (24h)</p>
                {(
                  [
                    ['CPU', c.cpuCost],
                    ['RAM', c.ramCost],
                    ['Storage', c.pvCost],
                    ['Network', c.networkCost],
                    ...(c.gpuCost > 0 ? [['GPU', c.gpuCost] as [string, number]] : []),
                  ] as [string, number][]
                ).map(([label, value]) => (
                  <div key={label} className="flex justify-between">
                    <span>{label}</span>
                    <span>{money(value, 3)}</span>
                  </div>
                ))}
                <div className="flex items-center gap-2">
                  <span>Efficiency</span>
                  <div className="h-1.5 flex-1 rounded bg-muted">
                    <div className="h-full rounded bg-green-500" style={{ width: `${Math.min(100, c.totalEfficiency * 100)}%` }} />
                  </div>
                  <span>{cost ? `${(c.totalEfficiency * 100).toFixed(1)}%` : '—'}</span>
                </div>
                <Button small onClick={toCost}>
                  Full Details
                </Button>
              </>
            ) : error ? (
              <>
                <p className="font-medium">Resource Utilization</p>
                <p className="text-muted-foreground">—</p>
              </>
            ) : (
              <>
                <p className="font-medium">Resource Utilization</p>
                <p className="text-muted-foreground">Install OpenCost to track resource utilization and costs.</p>
                <Button small onClick={toCost}>
                  Install OpenCost
                </Button>
              </>
            )}
          </Tabs.Content>
        </Tabs.Root>
      )}
    </Panel>
  );
}

function ClusterReportCard({ cluster }: { cluster?: string }) {
  const navigate = useNavigate();
  const [loading, setLoading] = useState(true);
  // The reason a report could not be had (a cluster that could not be read gets no grade).
  const [failed, setFailed] = useState<string | null>(null);
  const [report, setReport] = useState<ReportFigures | null>(null);
  useEffect(() => {
    setReport(null);
    setFailed(null);
    if (!cluster) {
      setLoading(false);
      return;
    }
    setLoading(true);
    let live = true;
    getClusterReport(cluster)
      .then((r) => live && setReport(reportFigures(r)))
      .catch((e: unknown) => {
        console.error(e);
        if (live) setFailed(e instanceof Error ? e.message : String(e));
      })
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [cluster]);

  let body: ReactNode;
  if (loading) body = <p className="text-sm text-muted-foreground">Loading cluster report...</p>;
  else if (failed !== null)
    body = (
      <div role="alert" className="text-sm text-destructive">
        <p>Failed to load cluster report</p>
        <p className="break-words text-xs">{failed}</p>
      </div>
    );
  else if (!report) body = <p className="text-sm text-muted-foreground">No cluster report available</p>;
  else {
    const band = scoreColour(report.score);
    const gradeShown = graded(report.read, report.unread.length);
    body = (
      <>
        <div className="flex items-center justify-between">
          <h2 className="text-sm font-semibold">Cluster Report</h2>
          {gradeShown && (
            <span className={`rounded border border-current px-1.5 py-0.5 text-xs font-semibold ${bandText(gradeColour(report.grade))}`}>{`Grade ${report.grade}`}</span>
          )}
        </div>
        <div className="grid grid-cols-4 gap-2 text-center">
          {(
            [
              ['OK', report.ok, 'text-green-500'],
              ['Info', report.info, 'text-blue-500'],
              ['Warn', report.warning, 'text-yellow-500'],
              ['Error', report.error, 'text-red-500'],
            ] as const
          ).map(([label, value, colour]) => (
            <div key={label} className="rounded bg-muted/50 py-1">
              <p className={`text-lg font-semibold ${colour}`}>{value}</p>
              <p className="text-xs text-muted-foreground">{label}</p>
            </div>
          ))}
        </div>
        {gradeShown ? (
          <div className="flex items-center gap-2">
            <span className={`text-xl font-semibold ${bandText(band)}`}>{report.score}</span>
            <span className="text-xs text-muted-foreground">score</span>
            <div className="h-1.5 flex-1 rounded bg-muted">
              <div className={`h-full rounded ${bandFill(band)}`} style={{ width: `${Math.max(0, Math.min(100, report.score))}%` }} />
            </div>
          </div>
        ) : (
          <p className="text-sm font-medium" data-testid="report-ungraded">
            {ungradedText(report.read, report.unread.length)}
          </p>
        )}
        {report.error === 0 && report.warning === 0 && report.ok > 0 && (
          <div className="text-xs">
            <p className="font-medium text-green-500">{report.unread.length ? 'All checks passed on what could be read' : 'All checks passed'}</p>
            {report.unread.length === 0 && <p className="text-muted-foreground">Cluster follows security best practices</p>}
          </div>
        )}
        {report.unread.length > 0 && (
          <p className="text-xs text-amber-500" data-testid="report-unread">
            {`Not graded, could not be read: ${report.unread.map((u) => `${u.kind} (${u.reason})`).join(', ')}`}
          </p>
        )}
        <Button small onClick={() => navigate('/dashboard/cluster-report')}>
          View Report
        </Button>
      </>
    );
  }
  return <Panel testId="report-card">{body}</Panel>;
}

// A gauge with no data reads "—" and says why, rather than showing 0 %.
function Gauge({ label, percent, hint }: { label: string; percent: number | null; hint: string }) {
  const known = percent !== null;
  return (
    <div className="flex flex-col items-center gap-1" data-testid={`gauge-${label}`}>
      <div
        className="relative h-28 w-8 overflow-hidden rounded bg-muted"
        role="meter"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        {...(known ? { 'aria-valuenow': percent } : { 'aria-valuetext': hint })}
        title={known ? undefined : hint}
      >
        {known && <div className="absolute bottom-0 w-full rounded bg-primary" style={{ height: `${Math.max(5, Math.min(100, percent))}%` }} />}
      </div>
      <span className="text-xs font-medium" title={known ? undefined : hint}>
        {known ? `${percent.toFixed(1)}%` : '—'}
      </span>
      <span className="text-xs text-muted-foreground">{label}</span>
      {!known && <span className="max-w-[7rem] text-center text-[10px] leading-tight text-muted-foreground">{hint}</span>}
    </div>
  );
}

function ClusterOverviewCard({ cluster }: { cluster?: string }) {
  const { isMetricsServerInstalled, metricsServerNotReady } = useCluster();
  const [loading, setLoading] = useState(true);
  const [nodes, setNodes] = useState<NodeSummary[]>([]);
  const [runningByNode, setRunningByNode] = useState<Map<string, number>>(new Map());
  // Why the nodes or the pods could not be read: their figures are then unknown, not 0.
  const [nodesFailed, setNodesFailed] = useState<string | null>(null);
  const [podsFailed, setPodsFailed] = useState<string | null>(null);
  const [usage, setUsage] = useState<Map<string, NodeUsage>>(new Map());
  const [chosen, setChosen] = useState(0);

  useEffect(() => {
    setNodes([]);
    setRunningByNode(new Map());
    setNodesFailed(null);
    setPodsFailed(null);
    setChosen(0);
    if (!cluster) {
      setLoading(false);
      return;
    }
    setLoading(true);
    let live = true;
    (async () => {
      try {
        const list = await sharedList(cluster, 'nodes');
        if (live) setNodes(list.map(summariseNode));
      } catch (e) {
        console.error('Failed to list nodes:', e);
        if (live) setNodesFailed(failureText(e));
      }
      try {
        const pods = await sharedList(cluster, 'pods');
        if (live) setRunningByNode(podFigures(pods).runningByNode);
      } catch (e) {
        console.error('Failed to list pods:', e);
        if (live) setPodsFailed(failureText(e));
      }
      if (live) setLoading(false);
    })();
    return () => {
      live = false;
    };
  }, [cluster]);

  useEffect(() => {
    if (!cluster || !isMetricsServerInstalled) {
      setUsage(new Map());
      return;
    }
    let live = true;
    const read = () =>
      getNodeMetrics(cluster)
        .then((m) => live && setUsage(usageByNode(m)))
        .catch((e: unknown) => console.error('Failed to fetch node metrics:', e));
    void read();
    const timer = setInterval(() => void read(), 10_000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [cluster, isMetricsServerInstalled]);

  if (loading) {
    return (
      <Panel testId="overview-card" className="md:col-span-3">
        <div className="h-40 animate-pulse rounded bg-muted/50" aria-label="Loading cluster overview" />
      </Panel>
    );
  }
  const totals = clusterTotals(nodes);
  const node = nodes[chosen];
  const f = nodeFigures(node, node?.name ? usage.get(node.name) : undefined, node?.name ? (runningByNode.get(node.name) ?? 0) : 0, Date.now());
  const nodeLink = `/dashboard/explore/nodes/${encodeURIComponent(f.name)}`;
  const usageHint = !node
    ? 'No node'
    : isMetricsServerInstalled
      ? 'No usage data for this node yet'
      : metricsServerNotReady !== null
        ? 'No usage data: the metrics API is not ready'
        : 'No usage data: the metrics API is not available';
  return (
    <Panel testId="overview-card" className="md:col-span-3">
      <div className="flex flex-wrap items-center justify-between gap-2">
        <div>
          <h2 className="text-base font-semibold">Cluster Overview</h2>
          <p className="text-sm text-muted-foreground" data-testid="overview-totals">
            {nodesFailed !== null ? (
              <span title={nodesFailed}>{`— Nodes (could not read nodes: ${nodesFailed})`}</span>
            ) : (
              <>
                <span>{`${totals.count} Nodes`}</span>
                {' · '}
                <span>{`${totals.cpu} CPUs · ${formatKiB(totals.memoryKiB)} RAM`}</span>
              </>
            )}
          </p>
        </div>
        <div className="flex items-center gap-2">
          {metricsServerNotReady !== null ? (
            <span data-testid="metrics-not-ready" title={metricsServerNotReady} className="max-w-xs truncate rounded-full border border-yellow-500/50 bg-yellow-500/10 px-2 py-0.5 text-xs">
              {`Metrics API Not Ready: ${metricsServerNotReady}`}
            </span>
          ) : (
            !isMetricsServerInstalled && <InstallChip />
          )}
          <select
            aria-label="Select a node"
            className="rounded-md border border-border bg-background px-2 py-1 text-sm"
            value={nodes.length ? chosen : ''}
            onChange={(e) => {
              const i = Number(e.target.value);
              if (i >= 0 && i < nodes.length) setChosen(i);
            }}
          >
            {nodes.length === 0 && <option value="">Select a node</option>}
            {nodes.map((n, i) => (
              <option key={`${n.name ?? ''}-${i}`} value={i}>
                {n.name ?? `Node ${i + 1}`}
              </option>
            ))}
          </select>
        </div>
      </div>
      <div className="flex flex-wrap items-end justify-between gap-6">
        <div className="space-y-1 text-sm" data-testid="node-figures">
          <p>
            Node: {node ? <Link className="font-medium underline" to={nodeLink}>{f.name}</Link> : <span className="font-medium">{f.name}</span>}
          </p>
          <p>{`CPUs: ${f.cpu}`}</p>
          <p>{`Memory: ${formatKiB(f.memoryKiB)}`}</p>
          <p>{`Uptime: ${f.uptime}`}</p>
          {node && (
            <Link className="text-xs underline" to={nodeLink}>
              View Node
            </Link>
          )}
        </div>
        <div className="flex gap-6">
          <Gauge label="CPU" percent={f.cpuPercent} hint={usageHint} />
          <Gauge label="Memory" percent={f.memoryPercent} hint={usageHint} />
          <Gauge label="Storage" percent={f.storagePercent} hint="No storage usage data" />
        </div>
      </div>
      <div className="flex justify-between border-t border-border pt-2 text-xs text-muted-foreground">
        <span data-testid="node-running">{podsFailed !== null ? `Pods: — (could not read pods: ${podsFailed})` : `Pods: ${f.runningPods} Running`}</span>
        <span>{`Last update: ${new Date().toLocaleTimeString()}`}</span>
      </div>
    </Panel>
  );
}

// One list, reduced to its figures as soon as it arrives.
function useFigures<T>(cluster: string | undefined, plural: string, reduce: (items: unknown[]) => T, everyMs?: number) {
  // `failed`: why the list could not be read (its figures are then unknown).
  const [state, setState] = useState<{ loading: boolean; failed: string | null; figures: T | null }>({ loading: true, failed: null, figures: null });
  useEffect(() => {
    if (!cluster) {
      setState({ loading: false, failed: null, figures: null });
      return;
    }
    setState({ loading: true, failed: null, figures: null });
    let live = true;
    const read = () =>
      sharedList(cluster, plural)
        .then((items) => live && setState({ loading: false, failed: null, figures: reduce(items) }))
        .catch((e: unknown) => {
          console.error(`Failed to list ${plural}:`, e);
          if (live) setState({ loading: false, failed: failureText(e), figures: null });
        });
    void read();
    const timer = everyMs ? setInterval(() => void read(), everyMs) : undefined;
    return () => {
      live = false;
      clearInterval(timer);
    };
    // `reduce` is a module function; the list is read again only for a new cluster.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cluster, plural, everyMs]);
  return state;
}

const podCounts = (items: unknown[]) => {
  const f = podFigures(items);
  return { running: f.running, total: f.total };
};

function PodsCard({ cluster }: { cluster?: string }) {
  const navigate = useNavigate();
  const { loading, failed, figures } = useFigures<Pick<PodFigures, 'running' | 'total'>>(cluster, 'pods', podCounts);
  const shareValue = figures ? podShare(figures.running, figures.total) : 0;
  return (
    <Panel title="Pods" testId="pods-card">
      <p className="text-2xl font-semibold" data-testid="pods-figure">
        {loading ? '...' : figures ? `${figures.running} / ${figures.total}` : '—'}
      </p>
      <p className="text-xs text-muted-foreground">Running / Total Pods</p>
      <div className="h-1.5 rounded bg-muted">
        <div className="h-full rounded bg-green-500" style={{ width: `${loading ? 0 : shareValue}%` }} />
      </div>
      {failed !== null && <p className="text-xs text-destructive">{`Could not read pods: ${failed}`}</p>}
      <Button small onClick={() => navigate('/dashboard/explore/pods')}>
        View Pods
      </Button>
    </Panel>
  );
}

function NamespacesCard({ cluster }: { cluster?: string }) {
  const navigate = useNavigate();
  const { loading, failed, figures } = useFigures<NamespaceFigures>(cluster, 'namespaces', namespaceFigures);
  const columns = Math.max(1, Math.ceil((figures?.total ?? 0) / 2));
  return (
    <Panel title="Namespaces" testId="namespaces-card">
      <p className="text-2xl font-semibold" data-testid="namespaces-figure">
        {loading ? '...' : figures ? `${figures.active} / ${figures.total}` : '—'}
      </p>
      <p className="text-xs text-muted-foreground">Active Namespaces</p>
      {figures && (
        <div className="grid gap-0.5" style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` }}>
          {figures.cells.map((c, i) => (
            <span key={`${c.name}-${i}`} title={c.name} data-active={c.active} className={`h-2 rounded-sm ${c.active ? 'bg-green-500' : 'bg-muted-foreground/30'}`} />
          ))}
        </div>
      )}
      {failed !== null && <p className="text-xs text-destructive">{`Could not read namespaces: ${failed}`}</p>}
      <Button small onClick={() => navigate('/dashboard/explore/namespaces')}>
        View Namespaces
      </Button>
    </Panel>
  );
}

function EventsCard({ cluster }: { cluster?: string }) {
  const navigate = useNavigate();
  const { loading, failed, figures } = useFigures<EventFigures>(cluster, 'events', eventFigures, 30_000);
  const unknown = !loading && figures === null && failed !== null;
  return (
    <Panel title="Events" testId="events-card">
      <div className="grid grid-cols-2 gap-2">
        <div>
          <p className="text-2xl font-semibold text-yellow-500" data-testid="events-warnings">
            {loading ? '...' : unknown ? '—' : (figures?.warnings ?? '')}
          </p>
          <p className="text-xs text-muted-foreground">Warning Events</p>
        </div>
        <div>
          <p className="text-2xl font-semibold" data-testid="events-normals">
            {loading ? '...' : unknown ? '—' : (figures?.normals ?? '')}
          </p>
          <p className="text-xs text-muted-foreground">Normal Events</p>
        </div>
      </div>
      <div className="space-y-1 text-xs">
        {loading ? (
          <p className="text-muted-foreground">Loading alerts...</p>
        ) : unknown ? (
          <p className="text-destructive">{`Could not read events: ${failed}`}</p>
        ) : figures && figures.newest.length > 0 ? (
          figures.newest.map((w, i) => (
            <p key={i} title={w.message} data-testid="warning-event">
              <span className="font-medium">{`${w.reason}: `}</span>
              {cutMessage(w.message)}
            </p>
          ))
        ) : (
          <p className="text-muted-foreground">No warning events found</p>
        )}
      </div>
      <Button small onClick={() => navigate('/dashboard/explore/events')}>
        View events
      </Button>
    </Panel>
  );
}

export function DashboardOverview() {
  const { currentContext } = useCluster();
  const cluster = currentContext?.name;
  return (
    <div className="h-full overflow-y-auto p-4" key={cluster ?? ''}>
      <div className="grid gap-4 md:grid-cols-2">
        <CostSummaryCard cluster={cluster} />
        <ClusterReportCard cluster={cluster} />
      </div>
      <div className="mt-4 grid gap-4 md:grid-cols-3">
        <ClusterOverviewCard cluster={cluster} />
        <PodsCard cluster={cluster} />
        <NamespacesCard cluster={cluster} />
        <EventsCard cluster={cluster} />
      </div>
    </div>
  );
}
