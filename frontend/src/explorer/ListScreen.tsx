// The one list screen: a kind's definition in, the explorer table out, with
// search, sort, column sets, selection, menus, deletes and the dialogs.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import { useDrawer } from '@/assistant/DrawerProvider';
import { useCluster } from '@/clusters/ClusterProvider';
import { useNamespace } from '@/clusters/NamespaceProvider';
import { everySelected } from '@/clusters/namespace-state';
import { NamespaceSelector } from '@/clusters/NamespaceSelector';
import { deleteResource, deleteResourceWith, patchResource } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { Button, Input } from '@/ui/dialog';
import { clearColumns, defaultColumns, loadColumns, saveColumns, type ColumnState } from './columns';
import { ColumnPanel } from './ColumnPanel';
import { AskDialog, DeleteDialog, ErrorView, IncompleteNotice, ScaleDialog, UnreadNotice, type AskRequest, type ScaleType } from './dialogs';
import { useDriftAnalysis } from './DriftAnalysisProvider';
import { nameOf, namespaceOf, rowKey } from './format';
export { counted } from './format';
import { splitApiVersion } from './kind-resolver';
import { usePodMetrics } from './metrics';
import { scaleEach, scaleReport } from './replicas';
import { buildResourceContext } from './resource-context';
import { ResourceTable, shownColumns } from './ResourceTable';
import { nextSort, searchRows, sortRows, type SortState } from './rules';
import type { ActionApi, CellContext, K8sObject, KindDefinition } from './types';
import { useActionRunner } from './useActionRunner';

const TelemetryPanel = lazy(() => import('@/telemetry/TelemetryPanel').then((m) => ({ default: m.TelemetryPanel })));
import { useResourceList } from './useResourceList';

export function detailPath(def: Pick<KindDefinition, 'plural' | 'namespaced' | 'detailPath'>, object: K8sObject): string {
  if (def.detailPath) return def.detailPath(object);
  const name = encodeURIComponent(nameOf(object));
  return def.namespaced ? `/dashboard/explore/${def.plural}/${encodeURIComponent(namespaceOf(object))}/${name}` : `/dashboard/explore/${def.plural}/${name}`;
}

// The version an object was read as, for writes that must address it.
export function versionOf(def: KindDefinition, object: K8sObject): string {
  if (!object.apiVersion) return def.version;
  const [group, version] = splitApiVersion(object.apiVersion);
  return group === def.group ? version : def.version;
}

export function where(def: KindDefinition, object: K8sObject) {
  return {
    apiVersion: versionOf(def, object),
    ...(def.group ? { apiGroup: def.group } : {}),
    ...(def.namespaced ? { namespace: namespaceOf(object) } : {}),
  };
}

export const STRATEGIC = 'application/strategic-merge-patch+json';

interface MenuState {
  x: number;
  y: number;
  object: K8sObject;
}

export function ListScreen({ def }: { def: KindDefinition }) {
  const navigate = useNavigate();
  const { currentContext, isMetricsServerInstalled } = useCluster();
  const { selectedNamespaces, availableNamespaces, namespacesRefused, error: namespaceError } = useNamespace();
  // Names typed by a user who may not list namespaces are a selection, never the whole cluster.
  const allNamespaces = useMemo(
    () => !namespacesRefused && everySelected(selectedNamespaces, availableNamespaces),
    [selectedNamespaces, availableNamespaces, namespacesRefused],
  );
  const { addResourceContext } = useDrawer();
  const drift = useDriftAnalysis();
  const cluster = currentContext?.name ?? null;
  const list = useResourceList(def, cluster, selectedNamespaces, allNamespaces, availableNamespaces.length);
  const { allowed, run } = useActionRunner(list.reload);

  const [search, setSearch] = useState('');
  const [sort, setSort] = useState<SortState>({ field: null, direction: null });
  const [columns, setColumns] = useState<ColumnState[]>(() => loadColumns(def.plural, def.columns));
  const [panelOpen, setPanelOpen] = useState(false);
  const [selection, setSelection] = useState<Set<string>>(() => new Set());
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [deleting, setDeleting] = useState<{ objects: K8sObject[]; clicked: K8sObject } | null>(null);
  const [scaling, setScaling] = useState<{ objects: K8sObject[]; type: ScaleType } | null>(null);
  const [asking, setAsking] = useState<AskRequest | null>(null);
  const [telemetryFor, setTelemetryFor] = useState<{ name: string; namespace: string } | null>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const tableRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);

  const metrics = usePodMetrics(cluster, list.rows, def.metrics === 'pods' && isMetricsServerInstalled);

  const changeColumns = useCallback(
    (next: ColumnState[]) => {
      setColumns(next);
      saveColumns(def.plural, next);
    },
    [def.plural],
  );
  const restoreColumns = useCallback(() => {
    clearColumns(def.plural);
    setColumns(defaultColumns(def.columns).map(function all(c): ColumnState {
      return { ...c, visible: true, ...(c.children ? { children: c.children.map(all) } : {}) };
    }));
  }, [def]);

  const askAI = useCallback(
    (object: K8sObject) => {
      try {
        addResourceContext(buildResourceContext(object, { plural: def.plural, kind: def.kind, namespaced: def.namespaced, group: def.group, version: versionOf(def, object) }));
        toast({ title: 'Added to Chat', description: `${def.kind} "${nameOf(object)}" has been added to chat context` });
      } catch (error) {
        console.error(error);
        toast({ title: 'Error', description: `Failed to add ${def.kind.toLowerCase()} to chat context`, variant: 'destructive' });
      }
    },
    [addResourceContext, def],
  );

  const driftCheck = useCallback(
    (object: K8sObject) => {
      try {
        drift.addToDriftCheck(`${namespaceOf(object)}/${object.kind ?? def.kind}/${nameOf(object)}`);
        drift.openDriftAnalysis();
        toast({ title: 'Added to Drift Analysis', description: `${def.kind} "${nameOf(object)}" has been added to drift check` });
      } catch (error) {
        console.error(error);
        toast({ title: 'Error', description: `Failed to add ${def.kind.toLowerCase()} to drift check`, variant: 'destructive' });
      }
    },
    [drift, def.kind],
  );

  const ask = useCallback(
    (kind: AskRequest['kind'], message: string, initial: string, check?: (text: string) => string | null) =>
      new Promise<string | null>((resolve) =>
        setAsking({
          kind,
          message,
          initial,
          ...(check ? { check } : {}),
          answer: (value) => {
            setAsking(null);
            resolve(value);
          },
        }),
      ),
    [],
  );

  const rows = list.rows;
  const listRows = useRef(rows);
  listRows.current = rows;
  const selectionRef = useRef(selection);
  selectionRef.current = selection;

  const apiFor = useCallback(
    (clicked: K8sObject | null): ActionApi => {
      // The rows by key, built when a menu opens rather than on every change of the rows.
      const keys = selectionRef.current;
      const selected = keys.size ? listRows.current.filter((r) => keys.has(rowKey(r, def.namespaced))) : [];
      return {
        cluster: cluster ?? '',
        targets: selected.length > 0 ? selected : clicked ? [clicked] : [],
        rows: listRows.current,
        run,
        allowed,
        confirmDelete: (objects, at) => {
          if (allowed()) setDeleting({ objects, clicked: at });
        },
        askAI,
        driftCheck,
        telemetry: (object) => setTelemetryFor({ name: nameOf(object), namespace: namespaceOf(object) }),
        scale: (objects, type) => {
          if (allowed()) setScaling({ objects, type });
        },
        prompt: (message, initial, check) => ask('prompt', message, initial, check),
        confirm: async (message) => (await ask('confirm', message, '')) !== null,
        alert: async (message) => {
          await ask('alert', message, '');
        },
        view: (object) => navigate(detailPath(def, object)),
        navigate,
        reload: list.reload,
      };
    },
    [cluster, run, allowed, askAI, driftCheck, ask, navigate, def, list.reload],
  );

  const rowMenu = useMemo(() => (def.menu ? (object: K8sObject) => def.menu!(object, apiFor(object)) : undefined), [def, apiFor]);

  const cell = useMemo<CellContext>(() => ({ cluster: cluster ?? '', ...(metrics ? { metrics } : {}), askAI, navigate }), [cluster, metrics, askAI, navigate]);

  const onRowClick = useCallback(
    (object: K8sObject, id: string, event: MouseEvent) => {
      if ((event.target as HTMLElement).closest('button, a, input')) return;
      if (event.metaKey || event.ctrlKey) {
        setSelection((s) => {
          const next = new Set(s);
          if (next.has(id)) next.delete(id);
          else next.add(id);
          return next;
        });
        return;
      }
      if (!selectionRef.current.has(id)) setSelection(new Set());
      if (def.rowClick) return def.rowClick(object);
      navigate(detailPath(def, object));
    },
    [navigate, def],
  );

  const onRowMenu = useCallback(
    (object: K8sObject, id: string, event: MouseEvent) => {
      if (!def.contextMenu) return;
      event.preventDefault();
      if (!selectionRef.current.has(id)) setSelection(new Set([id]));
      const height = def.contextMenu.height;
      const y = window.innerHeight - event.clientY < height ? event.clientY - height : event.clientY;
      setMenu({ x: event.clientX, y, object });
    },
    [def.contextMenu],
  );

  // A press outside the menu closes it; outside the table (or on its
  // header) it also clears the selection, unless it lands in a dialog.
  useEffect(() => {
    const onDown = (e: globalThis.MouseEvent) => {
      const target = e.target as HTMLElement;
      if (menuRef.current?.contains(target)) return;
      setMenu(null);
      if (target.closest('.dialog-root')) return;
      const inBody = tableRef.current?.contains(target) && !target.closest('thead');
      if (!inBody) setSelection((s) => (s.size ? new Set() : s));
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, []);

  // Cmd+F or Ctrl+F focuses the search box.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === 'f') {
        const box = document.querySelector<HTMLInputElement>('input[placeholder*="Search"]');
        if (box) {
          e.preventDefault();
          box.focus();
        }
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // A change of cluster or namespaces leaves no stale selection; a namespace
  // made or removed under "All namespaces" is no change of the selection.
  const namespacesKey = allNamespaces ? '\u0001all' : selectedNamespaces.join('\u0000');
  useEffect(() => setSelection(new Set()), [cluster, namespacesKey]);

  const shown = useMemo(() => shownColumns(columns, def.columns), [columns, def.columns]);
  const onSort = useCallback((key: string) => setSort((s) => nextSort(s, key)), []);
  // The same element on every render: a watch event re-renders the list, not
  // the namespace picker beside it.
  const namespacePicker = useMemo(
    () =>
      def.namespaced && (
        <div className="shrink-0 whitespace-nowrap">
          <NamespaceSelector />
        </div>
      ),
    [def.namespaced],
  );
  const visibleRows = useMemo(
    () => sortRows(searchRows(rows, search, def.searchFields), sort, def.columns, metrics ? { metrics } : undefined),
    [rows, search, sort, def, metrics],
  );

  const runDelete = async (objects: K8sObject[]) => {
    const info = def.delete;
    const failure = info?.failure ?? `Failed to delete ${def.kindText}`;
    await run(failure, objects, async (object) => {
      if (!cluster) return;
      if (info?.body) await deleteResourceWith(cluster, def.plural, nameOf(object), info.body, where(def, object));
      else await deleteResource(cluster, def.plural, nameOf(object), where(def, object));
      if (def.removeAfterDelete) list.removeRow(object);
    });
    setSelection(new Set());
    setDeleting(null);
    if (!def.deleteKeepsList) await list.reload();
  };

  const scale = async (objects: K8sObject[], type: ScaleType, replicas: number) => {
    if (!cluster) return;
    if (!allowed()) {
      setScaling(null);
      return;
    }
    const plural = `${type}s`;
    const outcome = await scaleEach(objects, nameOf, async (object) => {
      const name = nameOf(object);
      const namespace = namespaceOf(object);
      if (!name || !namespace) throw new Error('Resource is missing name or namespace');
      toast({ title: 'Scaling resources', description: `Scaling ${name} to ${replicas} replicas` });
      await patchResource(cluster, plural, name, { spec: { replicas } }, STRATEGIC, { apiGroup: 'apps', apiVersion: 'v1', namespace });
    });
    // The ones scaled show their new count whatever became of the others.
    if (outcome.scaled.length > 0) void list.reload();
    if (outcome.failed.length > 0) throw new Error(scaleReport(outcome));
    setScaling(null);
  };

  const emptyText = (): string => {
    if (search.trim()) return `No ${def.kindText} matching "${search}"`;
    if (def.namespaced && selectedNamespaces.length === 0 && namespacesRefused && availableNamespaces.length === 0)
      return `The namespaces could not be listed (${namespacesRefused}). Type the namespaces you may read in the namespace picker.`;
    if (def.namespaced && selectedNamespaces.length === 0 && namespaceError && availableNamespaces.length === 0)
      return `The namespaces could not be listed: ${namespaceError}`;
    if (def.namespaced && selectedNamespaces.length === 0) return 'Please select at least one namespace';
    if (def.emptyText?.none) return def.emptyText.none;
    return def.namespaced ? `No ${def.kindText} found in the selected namespaces` : (def.emptyText?.cluster ?? `No ${def.kindText} found in the cluster`);
  };

  const refreshTip = def.watch && list.connected ? 'Reconnect WebSocket' : `Refresh ${def.refreshName ?? def.kindText}`;
  const menuApi = menu ? apiFor(menu.object) : null;
  const menuCount = menuApi?.targets.length ?? 0;
  const deleteInfo = def.delete;

  return (
    <div className="flex min-h-0 flex-1 flex-col gap-3 p-4" data-list={def.plural} data-loading={list.loading ? 'true' : 'false'}>
      <div className="flex items-center gap-3">
        <h1 className="text-xl font-semibold">{def.title}</h1>
        <span className="rounded bg-muted px-2 py-0.5 text-xs text-muted-foreground" aria-label="Row count">
          {visibleRows.length}
        </span>
      </div>
      <div className="flex flex-wrap items-start gap-2">
        <Input ref={searchRef} className="min-w-[16rem] flex-1" placeholder={def.searchPlaceholder} value={search} onChange={(e) => setSearch(e.target.value)} aria-label="Search" />
        {namespacePicker}
        <Button title={refreshTip} aria-label={refreshTip} onClick={() => list.refresh()}>
          ⟳
        </Button>
        <Button title={def.plural === 'horizontalpodautoscalers' ? 'Filter columns' : 'Table Management'} onClick={() => setPanelOpen(true)}>
          Columns
        </Button>
      </div>
      {def.header?.(rows)}
      {list.failedText && (
        <p role="alert" className="rounded border border-destructive/50 bg-destructive/10 p-2 text-sm">
          {list.failedText}
        </p>
      )}
      {!list.error && <UnreadNotice kindText={def.kindText} unread={list.unread} />}
      {!list.error && <IncompleteNotice text={list.incomplete} />}
      {!list.error && list.waiting && (
        <p role="status" aria-label="More rows coming" className="rounded border border-border bg-muted/40 p-2 text-sm">
          {list.waiting}
        </p>
      )}
      {!list.error && list.notLive && (
        <div role="status" aria-label="Not live" className="flex items-center gap-3 rounded border border-border bg-muted/40 p-2 text-sm">
          <span className="flex-1">{list.notLive}</span>
          <Button onClick={() => list.refresh()} disabled={list.loading}>
            {list.loading ? 'Refreshing...' : 'Refresh'}
          </Button>
        </div>
      )}
      {list.error ? (
        <ErrorView
          text={list.error}
          hint={def.namespaced && namespacesRefused ? `The namespaces could not be listed (${namespacesRefused}). Type the namespaces you may read in the namespace selector above.` : undefined}
        />
      ) : list.loading && rows.length === 0 ? (
        <div role="status" className="flex flex-1 items-center justify-center text-sm text-muted-foreground">
          <span className="mr-2 inline-block h-4 w-4 animate-spin rounded-full border-2 border-primary border-t-transparent" />
          loading
        </div>
      ) : visibleRows.length === 0 ? (
        <p className="p-8 text-center text-sm text-muted-foreground">{emptyText()}</p>
      ) : (
        <div ref={tableRef}>
          <ResourceTable
            rows={visibleRows}
            namespaced={def.namespaced}
            columns={shown}
            sort={sort}
            onSort={onSort}
            selection={selection}
            cell={cell}
            {...(rowMenu ? { menu: rowMenu } : {})}
            onRowClick={onRowClick}
            onRowMenu={onRowMenu}
            onHeaderPress={() => {}}
            {...(def.virtual ? { virtual: true } : {})}
          />
        </div>
      )}
      {menu && menuApi && def.contextMenu && (
        <div ref={menuRef} role="menu" aria-label="Context menu" className="dialog-root fixed z-50 min-w-[12rem] rounded-md border border-border bg-background p-1 text-sm shadow-lg" style={{ left: menu.x, top: menu.y }}>
          <div className="px-2 py-1 text-xs font-semibold text-muted-foreground">
            {menuCount > 1 ? `${menuCount} ${def.kindText} selected` : nameOf(menu.object) || `${def.kind} actions`}
          </div>
          {def.contextMenu.entries(menuApi, menu.object).map((entry) => (
            <button
              key={entry.label}
              type="button"
              role="menuitem"
              title={entry.tooltip}
              disabled={entry.disabled}
              className="block w-full rounded px-2 py-1.5 text-left hover:bg-muted disabled:cursor-not-allowed disabled:opacity-50"
              onClick={() => {
                setMenu(null);
                entry.onSelect();
              }}
            >
              {entry.label}
            </button>
          ))}
        </div>
      )}
      {panelOpen && <ColumnPanel columns={columns} onChange={changeColumns} onRestore={restoreColumns} onClose={() => setPanelOpen(false)} />}
      {deleting && (
        <DeleteDialog
          open
          title={deleteInfo?.dialogTitle ?? `Confirm ${deleteInfo?.title ?? def.kind} Deletion`}
          message={deleteInfo?.message}
          subject={deleting.objects.length > 1 ? `${deleting.objects.length} ${def.kindText}` : `"${nameOf(deleting.objects[0]!)}"`}
          sentence={deleteInfo?.sentence ?? ' This action cannot be undone.'}
          warnings={deleteInfo?.warnings?.(deleting.objects, deleting.clicked) ?? []}
          onCancel={() => setDeleting(null)}
          onConfirm={() => runDelete(deleting.objects)}
        />
      )}
      {scaling && (
        <ScaleDialog
          type={scaling.type}
          names={scaling.objects.map(nameOf)}
          initial={scaling.objects.length === 1 ? Number(scaling.objects[0]!.spec?.replicas ?? 1) : 1}
          onCancel={() => setScaling(null)}
          onScale={(n) => scale(scaling.objects, scaling.type, n)}
        />
      )}
      {asking && <AskDialog request={asking} />}
      {telemetryFor && (
        <Suspense fallback={null}>
          <TelemetryPanel podName={telemetryFor.name} namespace={telemetryFor.namespace} kind="Pod" onClose={() => setTelemetryFor(null)} />
        </Suspense>
      )}
    </div>
  );
}
