// The list rules that need no screen: how a watch event changes the rows, the
// search and the sort.
import type { WatchEvent } from '@/service';
import { rowKey, timeOf } from './format';
import type { CellContext, ColumnDef, K8sObject } from './types';

export type WatchVariant = 'default' | 'service' | 'configmap';

// The rows by key, in load order; a replaced row keeps its place.
export type Rows = Map<string, K8sObject>;

// Applies one event; answers whether the rows changed. An event that carries
// the row's own resourceVersion changes nothing, so the replay of a reopened
// watch leaves the rows (and the screen) alone.
export function mergeEvent(rows: Rows, event: WatchEvent<K8sObject>, selected: ReadonlySet<string> | null, namespaced: boolean, variant: WatchVariant): boolean {
  const object = event.object;
  if (!object?.metadata?.name) return false;
  const namespace = object.metadata.namespace ?? '';
  if (namespaced && selected && selected.size > 0 && !selected.has(namespace)) return false;
  const key = rowKey(object, namespaced);
  const current = rows.get(key);
  if (event.type === 'DELETED') return rows.delete(key);
  if (event.type !== 'ADDED' && event.type !== 'MODIFIED') return false;
  const version = object.metadata.resourceVersion;
  if (current && version !== undefined && current.metadata?.resourceVersion === version) return false;
  const deleting = Boolean(object.metadata.deletionTimestamp);
  if (event.type === 'MODIFIED' && deleting) {
    if (variant === 'service') return false;
    if (variant === 'configmap') {
      rows.set(key, {
        ...object,
        metadata: { ...object.metadata, annotations: { ...object.metadata.annotations, 'kubectl.kubernetes.io/terminating': 'true' } },
      });
      return true;
    }
    if (!current) return false;
    rows.set(key, { ...object, status: { ...(object.status ?? {}), phase: 'Terminating' } });
    return true;
  }
  rows.set(key, object);
  return true;
}

// A case-insensitive substring of any field; a blank search keeps every row.
export function searchRows(rows: readonly K8sObject[], search: string, fields: (o: K8sObject) => (string | undefined | null)[]): K8sObject[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return rows as K8sObject[];
  return rows.filter((o) => fields(o).some((f) => f !== undefined && f !== null && String(f).toLowerCase().includes(needle)));
}

export type SortDirection = 'asc' | 'desc' | null;
export interface SortState {
  field: string | null;
  direction: SortDirection;
}

// A header click: ascending → descending → unsorted; another column starts ascending.
export function nextSort(state: SortState, field: string): SortState {
  if (state.field !== field) return { field, direction: 'asc' };
  if (state.direction === 'asc') return { field, direction: 'desc' };
  if (state.direction === 'desc') return { field: null, direction: null };
  return { field, direction: 'asc' };
}

const collator = new Intl.Collator(undefined, { numeric: false, sensitivity: 'base' });

export function compareValues(a: string | number, b: string | number): number {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return collator.compare(String(a), String(b));
}

export function sortRows(rows: readonly K8sObject[], state: SortState, columns: readonly ColumnDef[], cell?: Pick<CellContext, 'metrics'>): K8sObject[] {
  if (!state.field || !state.direction) return rows as K8sObject[];
  const column = flatColumns(columns).find((c) => c.key === state.field);
  if (!column?.sortValue) return rows as K8sObject[];
  const value = column.sortValue;
  const keyed = rows.map((o) => [value(o, cell), o] as const);
  const sign = state.direction === 'asc' ? 1 : -1;
  keyed.sort((x, y) => sign * compareValues(x[0], y[0]));
  return keyed.map(([, o]) => o);
}

export function flatColumns(columns: readonly ColumnDef[]): ColumnDef[] {
  return columns.flatMap((c) => (c.children ? [c, ...c.children] : [c]));
}

// Sort keys shared by the kinds.
export const byTime = (text: string | undefined | null): number => timeOf(text);
export const byRatio = (ready: number | undefined, desired: number | undefined): number => (desired ? (ready ?? 0) / desired : 0);

// "10.0.0.12" as one number; other text sorts last.
export function ipValue(ip: string | undefined): number {
  const parts = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(ip ?? '');
  if (!parts) return Number.MAX_SAFE_INTEGER;
  return parts.slice(1).reduce((n, p) => n * 256 + Number(p), 0);
}
