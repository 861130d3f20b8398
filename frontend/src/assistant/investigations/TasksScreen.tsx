// "/dashboard/investigations": the orchestrator's tasks, with counters, tabs,
// search, sorting, paging and the row actions.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { cancelInvestigation, deleteInvestigation, listTasks, updateTask } from '@/orchestrator';
import { toast } from '@/shared/notices/use-toast';
import { Button, Dialog } from '@/ui/dialog';
import { openInvestigationDialog } from './dialog-store';
import {
  counters,
  createdAgo,
  filterTasks,
  nextSort,
  pageButtons,
  pageCount,
  PAGE_SIZE,
  searchText,
  showingText,
  sortTasks,
  statusLabel,
  tabCounts,
  tableDuration,
  type Sort,
  type SortKey,
  type TaskRow,
  type TaskTab,
} from './task-rules';

const TABS: [TaskTab, string][] = [
  ['all', 'All'],
  ['completed', 'Completed'],
  ['ongoing', 'Ongoing'],
  ['stopped', 'Stopped'],
];
const COLUMNS: [SortKey, string][] = [
  ['title', 'Task'],
  ['severity', 'Severity'],
  ['status', 'Status'],
  ['duration', 'Duration'],
  ['created', 'Created'],
];
const SEVERITY_COLOUR: Record<string, string> = {
  critical: 'bg-red-600/20 text-red-500',
  high: 'bg-orange-500/20 text-orange-500',
  medium: 'bg-yellow-500/20 text-yellow-600',
  low: 'bg-green-600/20 text-green-600',
};
const STATUS_ICON: Record<string, string> = { completed: '✓', processed: '◌', cancelled: '■' };

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function Counter({ label, value, note }: { label: string; value: number; note: string }) {
  return (
    <div className="rounded-lg border border-border p-4">
      <div className="text-sm text-muted-foreground">{label}</div>
      <div className="text-2xl font-semibold" aria-label={label}>
        {value}
      </div>
      <div className="text-xs text-muted-foreground">{note}</div>
    </div>
  );
}

export function TasksScreen() {
  const navigate = useNavigate();
  const [tasks, setTasks] = useState<TaskRow[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [tab, setTab] = useState<TaskTab>('all');
  const [search, setSearch] = useState('');
  const [sort, setSort] = useState<Sort | null>(null);
  const [page, setPage] = useState(1);
  const [deleting, setDeleting] = useState<TaskRow | null>(null);
  const [now, setNow] = useState(() => Date.now());

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const list = (await listTasks(100)) as TaskRow[];
      setTasks(Array.isArray(list) ? list : []);
      setError('');
    } catch (e) {
      setTasks([]);
      setError(errorText(e));
    } finally {
      setLoading(false);
      setNow(Date.now());
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  // Each task's search text, made once per list.
  const texts = useMemo(() => new Map(tasks.map((t) => [t, searchText(t)])), [tasks]);
  const counts = useMemo(() => tabCounts(tasks), [tasks]);
  const figures = useMemo(() => counters(tasks, now), [tasks, now]);
  const shown = useMemo(() => sortTasks(filterTasks(tasks, tab, search, texts), sort), [tasks, tab, search, texts, sort]);
  const pages = pageCount(shown.length);
  const current = Math.min(page, pages);
  const rows = shown.slice((current - 1) * PAGE_SIZE, current * PAGE_SIZE);

  const resolve = async (t: TaskRow) => {
    const next = t.resolved === 'yes' ? 'no' : 'yes';
    try {
      await updateTask(t.task_id, next);
      setTasks((list) => list.map((x) => (x.task_id === t.task_id ? { ...x, resolved: next } : x)));
      toast({ title: next === 'yes' ? 'Task marked as resolved' : 'Task marked as unresolved' });
    } catch {
      toast({ title: 'Failed to update task status', variant: 'destructive' });
      void load();
    }
  };
  const stop = async (t: TaskRow) => {
    try {
      const answer = await cancelInvestigation(t.task_id);
      if (answer?.status === 'cancelled') {
        toast({ title: 'Investigation stopped successfully' });
        void load();
      }
    } catch (e) {
      toast({ title: `Error stopping investigation: ${errorText(e)}`, variant: 'destructive' });
    }
  };
  const remove = async (t: TaskRow) => {
    setDeleting(null);
    try {
      const answer = await deleteInvestigation(t.task_id);
      if (answer?.status === 'deleted') {
        setTasks((list) => list.filter((x) => x.task_id !== t.task_id));
        toast({ title: answer.message || 'Investigation deleted successfully' });
      }
    } catch (e) {
      toast({ title: `Error deleting investigation: ${errorText(e)}`, variant: 'destructive' });
      void load();
    }
  };

  const unfiltered = tab === 'all' && !search.trim();
  return (
    <div className="space-y-4 p-6">
      <div className="flex items-center justify-between">
        <h1 className="text-2xl font-semibold">Tasks</h1>
        <div className="flex gap-2">
          <Button onClick={() => void load()}>Refresh</Button>
          <Button variant="primary" onClick={() => openInvestigationDialog()}>
            Investigation Task
          </Button>
        </div>
      </div>
      <div className="grid grid-cols-3 gap-4">
        <Counter label="Tasks Past 7 Days" value={figures.pastWeek} note="Past Week" />
        <Counter label="Complete Tasks" value={figures.completed} note="All time" />
        <Counter label="Ongoing Tasks" value={figures.ongoing} note="All time" />
      </div>
      <div className="flex flex-wrap items-center gap-3">
        <div role="tablist" className="flex gap-1 rounded-md border border-border p-1">
          {TABS.map(([id, label]) => (
            <button
              key={id}
              role="tab"
              aria-selected={tab === id}
              className={`rounded px-3 py-1 text-sm ${tab === id ? 'bg-muted font-medium' : ''}`}
              onClick={() => {
                setTab(id);
                setPage(1);
              }}
            >
              {`${label} (${counts[id]})`}
            </button>
          ))}
        </div>
        <input
          aria-label="Search tasks"
          placeholder="Search tasks by name, status, or severity..."
          className="min-w-64 flex-1 rounded-md border border-border bg-background px-3 py-1.5 text-sm"
          value={search}
          onChange={(e) => {
            setSearch(e.target.value);
            setPage(1);
          }}
        />
      </div>
      {loading ? (
        <div className="py-8 text-center text-muted-foreground">Loading tasks...</div>
      ) : (
        <>
          {error && <div className="text-sm text-destructive">{error}</div>}
          <table className="w-full text-sm">
            <thead>
              <tr className="border-b border-border text-left text-muted-foreground">
                {COLUMNS.map(([key, label]) => (
                  <th key={key} className="py-2 font-medium" aria-sort={sort?.key === key ? (sort.dir === 'asc' ? 'ascending' : 'descending') : 'none'}>
                    <button type="button" onClick={() => setSort((s) => nextSort(s, key))}>
                      {label}
                      {sort?.key === key ? (sort.dir === 'asc' ? ' ↑' : ' ↓') : ''}
                    </button>
                  </th>
                ))}
                <th className="py-2 font-medium">Tags</th>
                <th className="py-2" />
              </tr>
            </thead>
            <tbody>
              {rows.map((t) => (
                <tr key={t.task_id} data-testid="task-row" className="cursor-pointer border-b border-border/50 hover:bg-muted/50" onClick={() => navigate(`/dashboard/tasks/report/${t.task_id}`)}>
                  <td className="py-2">
                    <div className="flex items-center gap-2">
                      <span aria-hidden>{STATUS_ICON[t.status ?? ''] ?? '•'}</span>
                      <span className="font-medium">{t.title || 'Untitled'}</span>
                      {t.resolved === 'yes' && <span title="Resolved" className="text-green-600">✔</span>}
                    </div>
                    <div className="text-xs text-muted-foreground">{`ID: ${t.task_id}`}</div>
                  </td>
                  <td>
                    <span className={`rounded px-2 py-0.5 text-xs font-medium ${SEVERITY_COLOUR[t.severity ?? ''] ?? 'bg-muted'}`}>{(t.severity ?? '').toUpperCase()}</span>
                  </td>
                  <td>{statusLabel(t.status)}</td>
                  <td>{tableDuration(t.duration)}</td>
                  <td>{createdAgo(t.created_at, now)}</td>
                  <td>
                    <div className="flex gap-1">
                      {(t.tags ?? []).slice(0, 2).map((tag) => (
                        <span key={tag} className="rounded bg-muted px-1.5 text-xs">
                          {tag}
                        </span>
                      ))}
                      {(t.tags ?? []).length > 2 && <span className="text-xs text-muted-foreground">{`+${(t.tags ?? []).length - 2}`}</span>}
                    </div>
                  </td>
                  <td onClick={(e) => e.stopPropagation()}>
                    <RowActions task={t} onView={() => navigate(`/dashboard/tasks/report/${t.task_id}`)} onRerun={() => void load()} onResolve={() => void resolve(t)} onStop={() => void stop(t)} onDelete={() => setDeleting(t)} />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {rows.length === 0 && (
            <div className="py-8 text-center text-muted-foreground">
              {search.trim() ? `No tasks found matching "${search}"` : 'No tasks found for the selected filter'}
              {unfiltered && (
                <div className="mt-3">
                  <Button variant="primary" onClick={() => openInvestigationDialog()}>
                    Investigation Task
                  </Button>
                </div>
              )}
            </div>
          )}
          <div className="flex items-center justify-between text-sm">
            <span>{showingText(current, shown.length)}</span>
            <nav aria-label="Pages" className="flex gap-1">
              <Button small aria-label="First page" disabled={current === 1} onClick={() => setPage(1)}>
                «
              </Button>
              <Button small aria-label="Previous page" disabled={current === 1} onClick={() => setPage(current - 1)}>
                ‹
              </Button>
              {pageButtons(current, pages).map((p, i) =>
                p === '...' ? (
                  <span key={`gap-${i}`} className="px-1">
                    ...
                  </span>
                ) : (
                  <Button key={p} small variant={p === current ? 'primary' : 'outline'} aria-current={p === current ? 'page' : undefined} onClick={() => setPage(p)}>
                    {p}
                  </Button>
                ),
              )}
              <Button small aria-label="Next page" disabled={current === pages} onClick={() => setPage(current + 1)}>
                ›
              </Button>
              <Button small aria-label="Last page" disabled={current === pages} onClick={() => setPage(pages)}>
                »
              </Button>
            </nav>
          </div>
        </>
      )}
      <Dialog open={deleting !== null} onOpenChange={(o) => !o && setDeleting(null)} title="Delete Task" description={deleting ? `Are you sure you want to delete the task "${deleting.title ?? ''}"?` : undefined}>
        <p className="text-sm text-muted-foreground">This action cannot be undone and will remove the task and all its associated data.</p>
        <div className="mt-4 flex justify-end gap-2">
          <Button onClick={() => setDeleting(null)}>Cancel</Button>
          <Button variant="destructive" onClick={() => deleting && void remove(deleting)}>
            Delete
          </Button>
        </div>
      </Dialog>
    </div>
  );
}

function RowActions(props: { task: TaskRow; onView(): void; onRerun(): void; onResolve(): void; onStop(): void; onDelete(): void }) {
  const [open, setOpen] = useState(false);
  const item = (label: string, run: () => void) => (
    <button
      type="button"
      role="menuitem"
      className="block w-full px-3 py-1.5 text-left text-sm hover:bg-muted"
      onClick={() => {
        setOpen(false);
        run();
      }}
    >
      {label}
    </button>
  );
  return (
    <div className="relative">
      <Button small variant="ghost" aria-label={`Actions for ${props.task.task_id}`} onClick={() => setOpen((o) => !o)}>
        ⋯
      </Button>
      {open && (
        <div role="menu" className="absolute right-0 z-20 mt-1 w-48 rounded-md border border-border bg-background py-1 shadow-lg">
          {item('View Details', props.onView)}
          {item('Re-run Task', props.onRerun)}
          {item(props.task.resolved === 'yes' ? 'Mark as Unresolved' : 'Mark as Resolved', props.onResolve)}
          {props.task.status === 'processed' && item('Stop', props.onStop)}
          {item('Delete', props.onDelete)}
        </div>
      )}
    </div>
  );
}
