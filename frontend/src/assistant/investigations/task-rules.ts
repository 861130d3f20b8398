// The tasks page's rules: counters, tabs, search, sorting, paging and the
// time texts of the tasks and reports. Times are passed in, never read here.
export interface TaskRow {
  task_id: string;
  title?: string;
  status?: string;
  severity?: string;
  tags?: string[];
  duration?: number;
  created_at?: string | number;
  resolved?: string;
}

export type TaskTab = 'all' | 'completed' | 'ongoing' | 'stopped';
export type SortKey = 'title' | 'severity' | 'status' | 'duration' | 'created';
export interface Sort {
  key: SortKey;
  dir: 'asc' | 'desc';
}

export const PAGE_SIZE = 9;
const DAY = 86_400_000;

const TAB_STATUS: Record<Exclude<TaskTab, 'all'>, string> = { completed: 'completed', ongoing: 'processed', stopped: 'cancelled' };

// A time that is a number counts as seconds below 10,000,000,000, else milliseconds.
export function toMillis(value: unknown): number {
  if (typeof value === 'number') return value > 9_999_999_999 ? value : value * 1000;
  if (typeof value === 'string' && value.trim() !== '' && !Number.isNaN(Number(value))) return toMillis(Number(value));
  if (typeof value === 'string') return Date.parse(value);
  return Number.NaN;
}

export function counters(tasks: readonly TaskRow[], now: number) {
  let pastWeek = 0;
  let completed = 0;
  let ongoing = 0;
  for (const t of tasks) {
    const created = toMillis(t.created_at);
    if (!Number.isNaN(created) && now - created <= 7 * DAY) pastWeek++;
    if (t.status === 'completed') completed++;
    else if (t.status === 'processed') ongoing++;
  }
  return { pastWeek, completed, ongoing };
}

export function tabCounts(tasks: readonly TaskRow[]): Record<TaskTab, number> {
  const counts: Record<TaskTab, number> = { all: tasks.length, completed: 0, ongoing: 0, stopped: 0 };
  for (const t of tasks) {
    if (t.status === 'completed') counts.completed++;
    else if (t.status === 'processed') counts.ongoing++;
    else if (t.status === 'cancelled') counts.stopped++;
  }
  return counts;
}

// One lower-case text per task to search in, made once per list.
export function searchText(t: TaskRow): string {
  return [t.title ?? '', t.status ?? '', t.severity ?? '', (t.tags ?? []).join(' '), t.task_id].join('\u0000').toLowerCase();
}

export function filterTasks(tasks: readonly TaskRow[], tab: TaskTab, search: string, texts?: ReadonlyMap<TaskRow, string>): TaskRow[] {
  const needle = search.trim().toLowerCase();
  const status = tab === 'all' ? undefined : TAB_STATUS[tab];
  return tasks.filter((t) => {
    if (status !== undefined && t.status !== status) return false;
    if (!needle) return true;
    return (texts?.get(t) ?? searchText(t)).includes(needle);
  });
}

const SEVERITY_RANK: Record<string, number> = { critical: 1, high: 2, medium: 3, low: 4 };
const STATUS_RANK: Record<string, number> = { processed: 1, completed: 2, cancelled: 3 };

function sortValue(t: TaskRow, key: SortKey): string | number {
  switch (key) {
    case 'title':
      return (t.title ?? '').toLowerCase();
    case 'severity':
      return SEVERITY_RANK[t.severity ?? ''] ?? 10;
    case 'status':
      return STATUS_RANK[t.status ?? ''] ?? 10;
    case 'duration':
      return t.duration ?? 0;
    case 'created': {
      const ms = toMillis(t.created_at);
      return Number.isNaN(ms) ? 0 : ms;
    }
  }
}

export function sortTasks(tasks: readonly TaskRow[], sort: Sort | null): TaskRow[] {
  if (!sort) return tasks.slice();
  const sign = sort.dir === 'asc' ? 1 : -1;
  return tasks
    .map((t) => [sortValue(t, sort.key), t] as const)
    .sort(([a], [b]) => (a < b ? -sign : a > b ? sign : 0))
    .map(([, t]) => t);
}

// A header click: ascending, then descending, then unsorted.
export function nextSort(current: Sort | null, key: SortKey): Sort | null {
  if (!current || current.key !== key) return { key, dir: 'asc' };
  return current.dir === 'asc' ? { key, dir: 'desc' } : null;
}

export function pageCount(total: number): number {
  return Math.max(1, Math.ceil(total / PAGE_SIZE));
}

export function showingText(page: number, total: number): string {
  const first = total === 0 ? 0 : (page - 1) * PAGE_SIZE + 1;
  const last = Math.min(page * PAGE_SIZE, total);
  return `Showing ${first} to ${last} of ${total} tasks`;
}

// The numbered buttons of the pager.
export function pageButtons(page: number, pages: number): (number | '...')[] {
  const range = (a: number, b: number) => Array.from({ length: b - a + 1 }, (_, i) => a + i);
  if (pages <= 5) return range(1, pages);
  if (page <= 3) return [...range(1, 4), '...', pages];
  if (page >= pages - 2) return [1, '...', ...range(pages - 3, pages)];
  return [1, '...', page - 1, page, page + 1, '...', pages];
}

// Durations of the tasks table: "<m>m <s>s", "<m>m" or "<s>s".
export function tableDuration(seconds: number | undefined): string {
  const total = Math.max(0, Math.floor(seconds ?? 0));
  const m = Math.floor(total / 60);
  const s = total % 60;
  if (m === 0) return `${s}s`;
  return s === 0 ? `${m}m` : `${m}m ${s}s`;
}

// The report's "Task Duration": "<s>s" or "<m>m <s>s".
export function reportDuration(seconds: number | undefined): string {
  const total = Math.max(0, Math.floor(seconds ?? 0));
  return total < 60 ? `${total}s` : `${Math.floor(total / 60)}m ${total % 60}s`;
}

// The tasks table's "Created".
export function createdAgo(value: unknown, now: number): string {
  const ms = toMillis(value);
  if (Number.isNaN(ms)) return 'Just now';
  const minutes = Math.floor((now - ms) / 60_000);
  if (minutes >= 1440) return `${Math.floor(minutes / 1440)}d ago`;
  if (minutes >= 60) return `${Math.floor(minutes / 60)}h ago`;
  if (minutes >= 1) return `${minutes}m ago`;
  return 'Just now';
}

// The report's "Impacted Since".
export function relativeAge(value: unknown, now: number): string {
  if (value === undefined || value === null || value === '') return 'Unknown';
  const ms = toMillis(value);
  if (Number.isNaN(ms)) return 'Invalid date';
  const seconds = Math.floor((now - ms) / 1000);
  if (seconds <= 5) return 'Just now';
  if (seconds < 60) return `${seconds}s ago`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.floor(hours / 24);
  if (days < 7) return `${days}d ago`;
  const weeks = Math.floor(days / 7);
  if (weeks < 4) return `${weeks}w ago`;
  const months = Math.floor(days / 30);
  if (months < 12) return months <= 1 ? '1 month ago' : `${months} months ago`;
  const years = Math.floor(days / 365);
  return years <= 1 ? '1 year ago' : `${years} years ago`;
}

export const statusLabel = (status: string | undefined) => (status ?? '').toUpperCase().replace(/_/g, ' ');
