// The event list: the shared table and column set, with its filters, summary
// cards, auto refresh, export and the analysis panel for warnings.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useCluster } from '@/clusters/ClusterProvider';
import { everySelected } from '@/clusters/namespace-state';
import { useNamespace } from '@/clusters/NamespaceProvider';
import { NamespaceSelector } from '@/clusters/NamespaceSelector';
import { openInvestigationDialog } from '@/assistant/investigations/dialog-store';
import { toast } from '@/shared/notices/use-toast';
import { Button, Input } from '@/ui/dialog';
import { clearColumns, defaultColumns, loadColumns, saveColumns, type ColumnState } from './columns';
import { ColumnPanel } from './ColumnPanel';
import { ErrorView, IncompleteNotice, UnreadNotice } from './dialogs';
import { EventAnalysis } from './EventAnalysis';
import { eventTime, eventType, exportName, filterEvents, involved, NO_FILTERS, TIME_RANGES, type EventFilters } from './events';
import { agoText, namespaceOf } from './format';
import { resolveKind } from './kind-resolver';
import { Chip, type Tone } from './kinds/common';
import { ResourceTable, RowMenu, shownColumns } from './ResourceTable';
import { nextSort, searchRows, sortRows, type SortState } from './rules';
import { saveTextFile } from './save-file';
import type { CellContext, ColumnDef, K8sObject, KindDefinition } from './types';
import { useResourceList } from './useResourceList';

const TYPE_TONES: Record<string, Tone> = { Normal: 'green', Warning: 'amber', Error: 'red' };
const countTone = (n: number): Tone => (n > 100 ? 'red' : n > 10 ? 'amber' : 'blue');
const source = (e: K8sObject) => (e.source ?? {}) as { component?: string; host?: string };

// Opens the involved object's detail screen, its plural and scope from the kind resolver.
async function openObject(cluster: string, event: K8sObject, navigate: (to: string) => void): Promise<void> {
  const target = involved(event);
  const kind = await resolveKind(cluster, target.kind ?? '', target.apiVersion);
  const name = encodeURIComponent(target.name ?? '');
  const namespace = encodeURIComponent(target.namespace ?? namespaceOf(event));
  navigate(kind.namespaced ? `/dashboard/explore/${kind.plural}/${namespace}/${name}` : `/dashboard/explore/${kind.plural}/${name}`);
}

// Opens the investigation dialog about the event's object, or without one when
// the event names none.
function investigateObject(e: K8sObject): void {
  const { name, kind } = involved(e);
  openInvestigationDialog(name ? { name, type: kind ?? '' } : undefined);
}

function buildColumns(onAnalyse: (e: K8sObject) => void): ColumnDef[] {
  return [
    { key: 'type', label: 'Type', sortValue: eventType, render: (e) => <Chip tone={TYPE_TONES[eventType(e)] ?? 'grey'}>{eventType(e)}</Chip> },
    {
      key: 'reason',
      label: 'Reason',
      sortValue: (e) => String(e.reason ?? ''),
      render: (e, cell) => (
        <button
          type="button"
          className="font-medium text-primary hover:underline"
          onClick={(ev) => {
            ev.stopPropagation();
            cell.navigate(`/dashboard/explore/events/${encodeURIComponent(namespaceOf(e))}/${encodeURIComponent(e.metadata?.name ?? '')}`);
          }}
        >
          {String(e.reason ?? '')}
        </button>
      ),
    },
    {
      key: 'object',
      label: 'Object',
      sortValue: (e) => `${involved(e).kind ?? ''}\u0000${involved(e).name ?? ''}`,
      render: (e, cell) =>
        involved(e).kind ? (
          <span>
            {involved(e).kind}/
            <button
              type="button"
              className="text-primary hover:underline"
              onClick={(ev) => {
                ev.stopPropagation();
                void openObject(cell.cluster, e, cell.navigate);
              }}
            >
              {involved(e).name}
            </button>
          </span>
        ) : (
          'Unknown'
        ),
    },
    {
      key: 'message',
      label: 'Message',
      sortValue: (e) => String(e.message ?? ''),
      render: (e) => (
        <span title={String(e.message ?? '')} className="line-clamp-2 max-w-md">
          {String(e.message ?? '')}
        </span>
      ),
    },
    { key: 'count', label: 'Count', sortValue: (e) => Number(e.count ?? 1), render: (e) => <Chip tone={countTone(Number(e.count ?? 1))}>{String(e.count ?? 1)}</Chip> },
    {
      key: 'source',
      label: 'Source',
      sortValue: (e) => source(e).component ?? '',
      render: (e) => (
        <span className="text-xs">
          {source(e).component ?? 'Unknown'}
          {source(e).host && <div className="text-muted-foreground">{source(e).host}</div>}
        </span>
      ),
    },
    { key: 'namespace', label: 'Namespace', sortValue: namespaceOf, render: namespaceOf },
    { key: 'age', label: 'Age', sortValue: eventTime, render: (e) => agoText(new Date(eventTime(e)).toISOString()) },
    {
      key: 'actions',
      label: '',
      canToggle: false,
      render: (e) =>
        eventType(e) === 'Warning' ? (
          <Button
            small
            onClick={(ev) => {
              ev.stopPropagation();
              onAnalyse(e);
            }}
          >
            AI Analysis
          </Button>
        ) : (
          <RowMenu entries={() => [{ label: 'Investigate', onSelect: () => investigateObject(e) }]} />
        ),
    },
  ];
}

export const events: KindDefinition = {
  plural: 'events',
  title: 'Events',
  kind: 'Event',
  kindText: 'events',
  group: '',
  version: 'v1',
  namespaced: true,
  tolerant: true,
  columns: buildColumns(() => {}),
  searchPlaceholder: 'Search by reason, object, message...',
  searchFields: (e) => [String(e.message ?? ''), String(e.reason ?? ''), involved(e).name, involved(e).kind, namespaceOf(e), source(e).component, source(e).host],
};

export const AUTO_REFRESH_MS = 10_000;

// While `on`, reads again AUTO_REFRESH_MS after the last read ended: a read
// slower than that is never cut short by the next.
export function useAutoRefresh(on: boolean, reload: () => Promise<void>): void {
  useEffect(() => {
    if (!on) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const next = () => {
      timer = setTimeout(() => {
        void reload()
          .catch(() => {})
          .finally(() => {
            if (!stopped) next();
          });
      }, AUTO_REFRESH_MS);
    };
    next();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [on, reload]);
}

export function EventsScreen() {
  const navigate = useNavigate();
  const { currentContext } = useCluster();
  const { selectedNamespaces, availableNamespaces, namespacesRefused } = useNamespace();
  const cluster = currentContext?.name ?? null;
  // Names typed by a user who may not list namespaces are a selection, never the whole cluster.
  const allNamespaces = useMemo(
    () => !namespacesRefused && everySelected(selectedNamespaces, availableNamespaces),
    [selectedNamespaces, availableNamespaces, namespacesRefused],
  );
  const list = useResourceList(events, cluster, selectedNamespaces, allNamespaces, availableNamespaces.length);
  const [analysing, setAnalysing] = useState<K8sObject | null>(null);
  const defs = useMemo(() => buildColumns(setAnalysing), []);
  const [columns, setColumns] = useState<ColumnState[]>(() => loadColumns('events', defs));
  const [panel, setPanel] = useState(false);
  const [filtersOpen, setFiltersOpen] = useState(false);
  const [filters, setFilters] = useState<EventFilters>(NO_FILTERS);
  const [draft, setDraft] = useState<EventFilters>(NO_FILTERS);
  const [search, setSearch] = useState('');
  const [sort, setSort] = useState<SortState>({ field: null, direction: null });
  const [auto, setAuto] = useState(false);
  const reload = list.reload;

  useAutoRefresh(auto, reload);

  const filtered = useMemo(() => filterEvents(list.rows, filters), [list.rows, filters]);
  const shownRows = useMemo(() => sortRows(searchRows(filtered, search, events.searchFields), sort, defs), [filtered, search, sort, defs]);
  const filtering = filters !== NO_FILTERS && JSON.stringify(filters) !== JSON.stringify(NO_FILTERS);
  const total = list.rows.length;
  const warnings = list.rows.filter((e) => eventType(e) === 'Warning').length;
  const normals = list.rows.filter((e) => eventType(e) === 'Normal').length;
  const newest = list.rows.reduce((n, e) => Math.max(n, eventTime(e)), 0);
  const percent = (n: number) => (total ? ((n / total) * 100).toFixed(1) : '0.0');
  const types = [...new Set(list.rows.map(eventType))].sort();
  const kinds = [...new Set(list.rows.map((e) => involved(e).kind ?? '').filter(Boolean))].sort();

  const cell = useMemo<CellContext>(() => ({ cluster: cluster ?? '', askAI: () => {}, navigate }), [cluster, navigate]);
  const onRowClick = useCallback(() => {}, []);

  const exportEvents = async () => {
    try {
      await saveTextFile(exportName(), JSON.stringify(shownRows, null, 2), { name: 'JSON', extensions: ['json'] });
    } catch (error) {
      console.error('Failed to export events:', error);
      toast({ title: 'Error', description: 'Failed to export events', variant: 'destructive' });
    }
  };

  const chips: [string, () => void][] = [
    ...filters.types.map((t): [string, () => void] => [`Type: ${t}`, () => setFilters((f) => ({ ...f, types: f.types.filter((x) => x !== t) }))]),
    ...filters.kinds.map((k): [string, () => void] => [`Kind: ${k}`, () => setFilters((f) => ({ ...f, kinds: f.kinds.filter((x) => x !== k) }))]),
    ...(filters.range !== 'All' ? [[`Time: Last ${filters.range}`, () => setFilters((f) => ({ ...f, range: 'All' }))] as [string, () => void]] : []),
    ...(!filters.showDuplicates ? [['Hide Duplicates', () => setFilters((f) => ({ ...f, showDuplicates: true }))] as [string, () => void]] : []),
  ];

  const toggle = (list: string[], value: string) => (list.includes(value) ? list.filter((v) => v !== value) : [...list, value]);
  const empty = selectedNamespaces.length === 0
    ? 'Please select at least one namespace to view events'
    : search.trim() && filtered.length > 0
      ? `No events matching "${search}"`
      : total > 0
        ? 'No events match the current filters. Try adjusting your search criteria or filters.'
        : 'No events found in the selected namespaces';

  return (
    <div className="flex min-h-0 flex-1 flex-col gap-3 p-4" data-list="events">
      <div className="flex items-center gap-3">
        <h1 className="text-xl font-semibold">Events</h1>
        <div className="ml-auto flex items-center gap-2">
          <Button onClick={() => void reload()} disabled={list.loading}>
            {list.loading ? 'Refreshing…' : 'Refresh'}
          </Button>
          <label className="flex items-center gap-1 text-sm">
            <input type="checkbox" role="switch" aria-label="Auto" checked={auto} onChange={(e) => setAuto(e.target.checked)} /> Auto
          </label>
          <Button onClick={() => void exportEvents()}>Export</Button>
        </div>
      </div>
      <div className="grid grid-cols-4 gap-3">
        <div className="rounded-md border border-border p-3">
          <div className="text-xs text-muted-foreground">Total Events</div>
          <div className="text-lg font-semibold">{total}</div>
          {filtering && <div className="text-xs text-muted-foreground">{`Showing ${shownRows.length} filtered`}</div>}
        </div>
        <div className="rounded-md border border-border p-3">
          <div className="text-xs text-muted-foreground">Warning Events</div>
          <div className="text-lg font-semibold">{warnings}</div>
          <div className="text-xs text-muted-foreground">{`${percent(warnings)}% of total`}</div>
        </div>
        <div className="rounded-md border border-border p-3">
          <div className="text-xs text-muted-foreground">Normal Events</div>
          <div className="text-lg font-semibold">{normals}</div>
          <div className="text-xs text-muted-foreground">{`${percent(normals)}% of total`}</div>
        </div>
        <div className="rounded-md border border-border p-3">
          <div className="text-xs text-muted-foreground">Last Event</div>
          <div className="text-sm font-semibold">{newest ? new Date(newest).toLocaleString() : '-'}</div>
        </div>
      </div>
      <div className="flex flex-wrap items-start gap-2">
        <Input className="min-w-[16rem] flex-1" placeholder={events.searchPlaceholder} value={search} onChange={(e) => setSearch(e.target.value)} aria-label="Search" />
        <div className="shrink-0 whitespace-nowrap">
          <NamespaceSelector />
        </div>
        <Button
          onClick={() => {
            setDraft(filters);
            setFiltersOpen(true);
          }}
        >
          Filters
        </Button>
        <Button title="Table Management" onClick={() => setPanel(true)}>
          Columns
        </Button>
      </div>
      {chips.length > 0 && (
        <div className="flex flex-wrap items-center gap-1 text-xs">
          {chips.map(([label, remove]) => (
            <span key={label} className="inline-flex items-center gap-1 rounded bg-muted px-2 py-0.5">
              {label}
              <button type="button" aria-label={`Remove ${label}`} onClick={remove}>
                ×
              </button>
            </span>
          ))}
          <button type="button" className="text-primary" onClick={() => setFilters(NO_FILTERS)}>
            Clear All
          </button>
        </div>
      )}
      {!list.error && <UnreadNotice kindText="events" unread={list.unread} />}
      {!list.error && <IncompleteNotice text={list.incomplete} />}
      {list.error ? (
        <ErrorView text={list.error} />
      ) : list.loading && total === 0 ? (
        <div role="status" className="p-8 text-center text-sm text-muted-foreground">
          loading
        </div>
      ) : shownRows.length === 0 ? (
        <p className="p-8 text-center text-sm text-muted-foreground">{empty}</p>
      ) : (
        <ResourceTable
          rows={shownRows}
          namespaced
          columns={shownColumns(columns, defs)}
          sort={sort}
          onSort={(key) => setSort((s) => nextSort(s, key))}
          selection={new Set()}
          cell={cell}
          onRowClick={onRowClick}
          onRowMenu={() => {}}
          onHeaderPress={() => {}}
        />
      )}
      {filtersOpen && (
        <aside role="dialog" aria-label="Event Filters" className="dialog-root fixed inset-y-0 right-0 z-40 w-80 space-y-4 overflow-y-auto border-l border-border bg-background p-4 text-sm shadow-xl">
          <h2 className="text-lg font-semibold">Event Filters</h2>
          <fieldset>
            <legend className="font-medium">Event Type</legend>
            {types.map((t) => (
              <label key={t} className="flex items-center gap-2">
                <input type="checkbox" checked={draft.types.includes(t)} onChange={() => setDraft((d) => ({ ...d, types: toggle(d.types, t) }))} /> {t}
              </label>
            ))}
          </fieldset>
          <fieldset>
            <legend className="font-medium">Time Range</legend>
            <select aria-label="Time Range" className="mt-1 w-full rounded border border-border bg-background p-1" value={draft.range} onChange={(e) => setDraft((d) => ({ ...d, range: e.target.value }))}>
              {['All', ...Object.keys(TIME_RANGES)].map((r) => (
                <option key={r}>{r}</option>
              ))}
            </select>
          </fieldset>
          <fieldset>
            <legend className="font-medium">Resource Kind</legend>
            {kinds.map((k) => (
              <label key={k} className="flex items-center gap-2">
                <input type="checkbox" checked={draft.kinds.includes(k)} onChange={() => setDraft((d) => ({ ...d, kinds: toggle(d.kinds, k) }))} /> {k}
              </label>
            ))}
          </fieldset>
          <fieldset>
            <legend className="font-medium">Additional Options</legend>
            <label className="flex items-center gap-2">
              <input type="checkbox" checked={draft.showDuplicates} onChange={(e) => setDraft((d) => ({ ...d, showDuplicates: e.target.checked }))} /> Show Duplicate Events
            </label>
          </fieldset>
          <div className="flex justify-end gap-2">
            <Button
              onClick={() => {
                setDraft(NO_FILTERS);
                setFilters(NO_FILTERS);
                setSearch('');
              }}
            >
              Clear Filters
            </Button>
            <Button
              variant="primary"
              onClick={() => {
                setFilters(draft);
                setFiltersOpen(false);
              }}
            >
              Apply
            </Button>
          </div>
        </aside>
      )}
      {panel && (
        <ColumnPanel
          columns={columns}
          onChange={(next) => {
            setColumns(next);
            saveColumns('events', next);
          }}
          onRestore={() => {
            clearColumns('events');
            setColumns(defaultColumns(defs).map((c) => ({ ...c, visible: true })));
          }}
          onClose={() => setPanel(false)}
        />
      )}
      {analysing && cluster && <EventAnalysis event={analysing} cluster={cluster} onClose={() => setAnalysing(null)} onOpenObject={() => void openObject(cluster, analysing, navigate)} />}
    </div>
  );
}
