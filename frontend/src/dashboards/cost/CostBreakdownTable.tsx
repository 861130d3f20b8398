// One breakdown tab: the allocation set of one kind as a searchable, sortable,
// virtualised table with its summary and a hand-over to the chat.
import { useVirtualizer } from '@tanstack/react-virtual';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useDrawer } from '@/assistant/DrawerProvider';
import { useNamespace } from '@/clusters/NamespaceProvider';
import { openCostAllocation } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { Button, Input } from '@/ui/dialog';
import type { ServiceConnection } from '../tools/connection';
import {
  allocationSets,
  chatContent,
  costRows,
  costSummary,
  inSelectedNamespaces,
  KIND_WORDS,
  nextSort,
  searchRows,
  sortRows,
  type AllocationSet,
  type CostKind,
  type CostRow,
  type Resources,
  type SortKey,
  type SortState,
} from './allocation';

// Shares: green below 20, blue below 50, amber below 80, else red.
export function shareTone(percent: number): { text: string; bar: string } {
  if (percent < 20) return { text: 'text-green-600 dark:text-green-400', bar: 'bg-green-500' };
  if (percent < 50) return { text: 'text-blue-600 dark:text-blue-400', bar: 'bg-blue-500' };
  if (percent < 80) return { text: 'text-amber-600 dark:text-amber-400', bar: 'bg-amber-500' };
  return { text: 'text-red-600 dark:text-red-400', bar: 'bg-red-500' };
}

// Efficiency: red below 20, amber below 50, blue below 80, else green.
export function efficiencyTone(percent: number): string {
  if (percent < 20) return 'text-red-600 dark:text-red-400';
  if (percent < 50) return 'text-amber-600 dark:text-amber-400';
  if (percent < 80) return 'text-blue-600 dark:text-blue-400';
  return 'text-green-600 dark:text-green-400';
}

const money = (v: number) => `$${v.toFixed(2)}`;
const optionalMoney = (v: number) => (v === 0 ? '-' : money(v));

interface Column {
  header: string;
  sort?: SortKey;
  width: string;
  cell(row: CostRow, open: Links): React.ReactNode;
}

interface Links {
  pod(row: CostRow): void;
  namespace(name: string): void;
  node(name: string): void;
  workload(row: CostRow): void;
}

const LINK = 'truncate text-left text-primary hover:underline';

function nameColumn(kind: CostKind): Column {
  const header: Record<CostKind, string> = {
    namespace: 'Namespace',
    service: 'Service',
    node: 'Node Name',
    pod: 'Pod',
    deployment: 'Deployment',
    daemonset: 'DaemonSet',
    statefulset: 'StatefulSet',
  };
  return {
    header: header[kind],
    sort: 'name',
    width: 'minmax(8rem,2fr)',
    cell: (row, open) => {
      const marker = <span aria-hidden="true" className={`mr-2 inline-block h-2 w-2 shrink-0 rounded-full ${shareTone(row.percentage).bar}`} />;
      if (kind === 'pod')
        return (
          <span className="flex min-w-0 items-center">
            {marker}
            <button type="button" className={LINK} onClick={() => open.pod(row)}>
              {row.name}
            </button>
          </span>
        );
      if (kind === 'deployment' || kind === 'daemonset' || kind === 'statefulset')
        return (
          <span className="flex min-w-0 items-center">
            {marker}
            <button type="button" className={LINK} onClick={() => open.workload(row)}>
              {row.name}
            </button>
          </span>
        );
      return (
        <span className="flex min-w-0 items-center">
          {marker}
          <span className="min-w-0">
            <span className="block truncate font-medium">{row.name}</span>
            {kind === 'service' && row.controller && <span className="block truncate text-[11px] text-muted-foreground">{`${row.controllerKind || 'Controller'}: ${row.controller}`}</span>}
          </span>
        </span>
      );
    },
  };
}

function namespaceColumn(kind: CostKind): Column {
  return {
    header: 'Namespace',
    sort: 'namespace',
    width: 'minmax(7rem,1fr)',
    cell: (row, open) =>
      row.deletedNamespace ? (
        <span className="flex min-w-0 items-center gap-1" title="This namespace no longer exists; its cost is still in the window's figures">
          <span className="truncate">{row.namespace}</span>
          <span className="shrink-0 rounded bg-muted px-1 text-[10px] text-muted-foreground" data-testid="deleted-namespace">
            deleted
          </span>
        </span>
      ) : kind === 'service' ? (
        <span className="truncate">{row.namespace}</span>
      ) : (
        <button type="button" className={LINK} onClick={() => open.namespace(row.namespace ?? '')}>
          {row.namespace}
        </button>
      ),
  };
}

function columnsFor(kind: CostKind): Column[] {
  const node = kind === 'node';
  const lead: Column[] = [nameColumn(kind)];
  if (kind !== 'namespace' && kind !== 'node') lead.push(namespaceColumn(kind));
  if (kind === 'pod')
    lead.push({
      header: 'Node',
      sort: 'node',
      width: 'minmax(8rem,1fr)',
      cell: (row, open) => (
        <button type="button" className={LINK} onClick={() => open.node(row.node ?? '')}>
          {row.node}
        </button>
      ),
    });
  if (node) lead.push({ header: 'Instance Type', sort: 'instanceType', width: 'minmax(7rem,1fr)', cell: (row) => <span className="truncate">{row.instanceType}</span> });
  const resource = (header: string, key: keyof Resources & SortKey, optional: boolean): Column => ({
    header,
    sort: key,
    width: '4.25rem',
    cell: (row) => <span className="tabular-nums">{optional ? optionalMoney(row.resources[key]) : money(row.resources[key])}</span>,
  });
  return [
    ...lead,
    { header: 'Total Cost', sort: 'cost', width: '5.5rem', cell: (row) => <span className="font-medium tabular-nums">{money(row.cost)}</span> },
    {
      header: 'Percentage',
      sort: 'percentage',
      width: '6.5rem',
      cell: (row) => {
        const tone = shareTone(row.percentage);
        return (
          <span className="flex w-full items-center gap-2">
            <span className={`w-12 text-right tabular-nums ${tone.text}`}>{`${row.percentage.toFixed(1)}%`}</span>
            <span className="h-1.5 flex-1 rounded bg-muted">
              <span className={`block h-1.5 rounded ${tone.bar}`} style={{ width: `${Math.min(100, row.percentage)}%` }} />
            </span>
          </span>
        );
      },
    },
    { header: 'Efficiency', sort: 'efficiency', width: '4.5rem', cell: (row) => <span className={`tabular-nums ${efficiencyTone(row.efficiency)}`}>{`${row.efficiency.toFixed(1)}%`}</span> },
    resource('CPU', 'cpu', false),
    resource('Memory', 'memory', false),
    resource('Storage', 'storage', true),
    resource('Network', 'network', true),
    resource('GPU', 'gpu', true),
  ];
}

const ROW_HEIGHT = 44;

function SummaryCard({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section aria-label={title} className="rounded-lg border border-border p-3 text-sm">
      <h3 className="mb-1 text-xs font-semibold text-muted-foreground">{title}</h3>
      {children}
    </section>
  );
}

export interface CostBreakdownTableProps {
  kind: CostKind;
  cluster: string;
  connection: ServiceConnection | null;
  window: string | null;
  reload: number;
}

export function CostBreakdownTable({ kind, cluster, connection, window, reload }: CostBreakdownTableProps) {
  const words = KIND_WORDS[kind];
  const navigate = useNavigate();
  const { addStructuredContent } = useDrawer();
  const { selectedNamespaces, availableNamespaces } = useNamespace();
  const [loading, setLoading] = useState(false);
  const [set, setSet] = useState<AllocationSet | undefined>(undefined);
  const [search, setSearch] = useState('');
  const [sort, setSort] = useState<SortState>(null);
  const scroller = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!cluster || !connection || !window) return;
    let live = true;
    setLoading(true);
    openCostAllocation(cluster, connection, { window, aggregate: kind, includeIdle: 'true', accumulate: 'true' })
      .then((reply) => live && setSet(allocationSets(reply)[0]))
      .catch((error: unknown) => {
        console.error(`Failed to load ${words.lower} costs:`, error);
        if (live) setSet(undefined);
      })
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [kind, cluster, connection, window, reload, words.lower]);

  const rows = useMemo(() => costRows(kind, set), [kind, set]);
  const summary = useMemo(() => costSummary(kind, rows, set), [kind, rows, set]);
  const inScope = useMemo(() => inSelectedNamespaces(kind, rows, selectedNamespaces, availableNamespaces), [kind, rows, selectedNamespaces, availableNamespaces]);
  const shown = useMemo(() => sortRows(searchRows(kind, inScope, search), sort), [kind, inScope, search, sort]);
  const columns = useMemo(() => columnsFor(kind), [kind]);
  const template = `${columns.map((c) => c.width).join(' ')} 7rem`;
  // Wide enough for every column; narrower windows scroll the table sideways.
  const minWidth = `${48 + 8 * (columns.length - 9)}rem`;

  const virtualizer = useVirtualizer({ count: shown.length, getScrollElement: () => scroller.current, estimateSize: () => ROW_HEIGHT, overscan: 12 });

  const links: Links = {
    pod: (row) => navigate(`/dashboard/explore/pods/${encodeURIComponent(row.namespace ?? '')}/${encodeURIComponent(row.name)}`),
    namespace: (name) => navigate(`/dashboard/explore/namespaces/${encodeURIComponent(name)}`),
    node: (name) => navigate(`/dashboard/explore/nodes/${encodeURIComponent(name)}`),
    workload: (row) => navigate(`/dashboard/explore/${kind}s/${encodeURIComponent(row.namespace ?? '')}/${encodeURIComponent(row.name)}`),
  };

  const ask = (row: CostRow) => {
    const { title, content } = chatContent(kind, row, window ?? '', cluster);
    addStructuredContent(content, title);
    toast({ title: 'Added to Chat', description: `${row.name} ${words.lower} cost data added to chat context` });
  };

  if (!cluster) return <p className="text-sm text-muted-foreground">No cluster selected. Please select a cluster to view cost data.</p>;
  if (loading && !set) return <p className="py-8 text-center text-sm text-muted-foreground">{kind === 'node' ? 'Loading cost data...' : `Loading ${words.lower} cost data...`}</p>;
  if (rows.length === 0) {
    const empty =
      kind === 'node'
        ? 'No cost data available for the selected time period'
        : kind === 'statefulset'
          ? 'No statefulset cost data available..'
          : `No ${words.lower} cost data available. Make sure OpenCost is properly installed in your cluster.`;
    return <p className="py-8 text-center text-sm text-muted-foreground">{empty}</p>;
  }

  const extra: [string, number][] = [
    ['Storage', summary.storage],
    ['Network', summary.network],
    ['GPU', summary.gpu],
  ];
  const idleTotal = summary.idle?.total ?? 0;
  const unallocatedTotal = summary.unallocated?.total ?? 0;

  return (
    <div className="space-y-3">
      <div className="grid gap-3 md:grid-cols-3">
        <SummaryCard title="Summary">
          <dl className="grid grid-cols-[max-content_1fr] gap-x-3 gap-y-0.5">
            <dt className="text-muted-foreground">Total Cost</dt>
            <dd className="font-semibold tabular-nums" data-testid="summary-total">
              {money(summary.total)}
            </dd>
            <dt className="text-muted-foreground">CPU</dt>
            <dd className="tabular-nums">{money(summary.cpu)}</dd>
            <dt className="text-muted-foreground">Memory</dt>
            <dd className="tabular-nums">{money(summary.memory)}</dd>
            {extra
              .filter(([, v]) => v > 0)
              .map(([label, v]) => (
                <div key={label} className="contents">
                  <dt className="text-muted-foreground">{label}</dt>
                  <dd className="tabular-nums">{money(v)}</dd>
                </div>
              ))}
          </dl>
        </SummaryCard>
        <SummaryCard title="Efficiency">
          <p className={`text-2xl font-semibold ${efficiencyTone(summary.efficiency)}`}>{`${summary.efficiency.toFixed(1)}%`}</p>
          <div className={`mt-1 h-1.5 rounded bg-muted ${efficiencyTone(summary.efficiency)}`}>
            <div className="h-1.5 rounded bg-current" style={{ width: `${Math.min(100, Math.max(0, summary.efficiency))}%` }} />
          </div>
        </SummaryCard>
        {(kind === 'service' || kind === 'node') && idleTotal > 0 && (
          <SummaryCard title="Idle Resources">
            <p className="font-semibold">{money(idleTotal)}</p>
            {kind === 'node' && <p className="text-xs text-muted-foreground">{`CPU: ${money(summary.idle?.cpu ?? 0)} · Memory: ${money(summary.idle?.memory ?? 0)}`}</p>}
          </SummaryCard>
        )}
        {kind === 'node' && unallocatedTotal > 0 && (
          <SummaryCard title="Unallocated Resources">
            <p className="font-semibold">{money(unallocatedTotal)}</p>
            <p className="text-xs text-muted-foreground">
              {[
                (summary.unallocated?.cpu ?? 0) > 0 ? `CPU: ${money(summary.unallocated?.cpu ?? 0)}` : '',
                (summary.unallocated?.memory ?? 0) > 0 ? `Memory: ${money(summary.unallocated?.memory ?? 0)}` : '',
                `Storage: ${money(summary.unallocated?.storage ?? 0)}`,
              ]
                .filter(Boolean)
                .join(' · ')}
            </p>
          </SummaryCard>
        )}
      </div>
      <Input aria-label={`Search ${words.lower}s`} placeholder={`Search ${words.lower}s...`} value={search} onChange={(e) => setSearch(e.target.value)} className="max-w-sm" />
      <div className="overflow-x-auto rounded-lg border border-border">
      <div role="table" aria-label={`${words.title} costs`} aria-rowcount={shown.length + 1} className="text-sm" style={{ minWidth }}>
        <div role="row" className="grid items-center gap-1.5 border-b border-border bg-muted/40 px-3 py-2 text-xs font-semibold text-muted-foreground" style={{ gridTemplateColumns: template }}>
          {columns.map((c) => {
            const state = sort?.key === c.sort ? sort?.direction : undefined;
            return (
              <div key={c.header} role="columnheader" aria-sort={state === 'asc' ? 'ascending' : state === 'desc' ? 'descending' : 'none'}>
                {c.sort ? (
                  <button type="button" className="inline-flex items-center gap-1 hover:text-foreground" onClick={() => setSort((s) => nextSort(s, c.sort as SortKey))}>
                    {c.header}
                    <span aria-hidden="true">{state === 'asc' ? '▲' : state === 'desc' ? '▼' : ''}</span>
                  </button>
                ) : (
                  c.header
                )}
              </div>
            );
          })}
          <div role="columnheader">Actions</div>
        </div>
        {shown.length === 0 ? (
          <p className="px-3 py-6 text-center text-muted-foreground">{`No ${words.lower}s matching "${search}"`}</p>
        ) : (
          <div ref={scroller} className="max-h-[560px] overflow-y-auto" data-testid="cost-rows">
            <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
              {virtualizer.getVirtualItems().map((item) => {
                const row = shown[item.index]!;
                return (
                  <div
                    key={row.key}
                    role="row"
                    aria-rowindex={item.index + 2}
                    className="absolute left-0 grid w-full items-center gap-1.5 border-b border-border px-3 hover:bg-muted/40"
                    style={{ gridTemplateColumns: template, height: ROW_HEIGHT, transform: `translateY(${item.start}px)` }}
                  >
                    {columns.map((c) => (
                      <div key={c.header} role="cell" className="flex min-w-0 items-center">
                        {c.cell(row, links)}
                      </div>
                    ))}
                    <div role="cell">
                      <Button small onClick={() => ask(row)}>
                        Ask Zephranox
                      </Button>
                    </div>
                  </div>
                );
              })}
            </div>
          </div>
        )}
      </div>
      </div>
    </div>
  );
}
