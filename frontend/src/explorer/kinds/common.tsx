// Columns, cells and menu entries that many kinds share.
import type { ReactNode } from 'react';
import { ageText, counted, labelTexts, nameOf, namespaceOf, timeOf } from '../format';
import type { ActionApi, CellContext, ColumnDef, K8sObject, MenuEntry } from '../types';

export type Tone = 'green' | 'yellow' | 'blue' | 'red' | 'orange' | 'purple' | 'grey' | 'amber';

const TONES: Record<Tone, string> = {
  green: 'bg-green-500/15 text-green-600 dark:text-green-400',
  yellow: 'bg-yellow-500/15 text-yellow-700 dark:text-yellow-300',
  amber: 'bg-amber-500/15 text-amber-700 dark:text-amber-300',
  blue: 'bg-blue-500/15 text-blue-600 dark:text-blue-400',
  red: 'bg-red-500/15 text-red-600 dark:text-red-400',
  orange: 'bg-orange-500/15 text-orange-600 dark:text-orange-400',
  purple: 'bg-purple-500/15 text-purple-600 dark:text-purple-400',
  grey: 'bg-muted text-muted-foreground',
};

export function Chip({ tone, children }: { tone: Tone; children: ReactNode }) {
  return <span className={`inline-block rounded px-2 py-0.5 text-xs font-medium ${TONES[tone]}`}>{children}</span>;
}

export function Lines({ lines, empty }: { lines: string[]; empty: string }) {
  if (lines.length === 0) return <span className="text-muted-foreground">{empty}</span>;
  return (
    <div className="space-y-0.5 text-xs">
      {lines.map((l, i) => (
        <div key={i}>{l}</div>
      ))}
    </div>
  );
}

function AskMark({ object, cell }: { object: K8sObject; cell: CellContext }) {
  return (
    <button
      type="button"
      className="ml-2 rounded bg-primary/15 px-1.5 py-0.5 text-xs text-primary hover:bg-primary/25"
      onClick={(e) => {
        e.stopPropagation();
        cell.askAI(object);
      }}
    >
      Ask AI
    </button>
  );
}

export function nameColumn(troubled?: (o: K8sObject) => boolean, mark?: (o: K8sObject) => ReactNode): ColumnDef {
  return {
    key: 'name',
    label: 'Name',
    canToggle: false,
    sortValue: nameOf,
    // One line, cut with an ellipsis; the whole name in the tooltip.
    render: (o, cell) => (
      <span className="flex min-w-0 max-w-[22rem] items-center whitespace-nowrap font-medium">
        <span className="truncate" title={nameOf(o)} data-name-cell>
          {nameOf(o)}
        </span>
        {mark?.(o)}
        {troubled?.(o) && <AskMark object={o} cell={cell} />}
      </span>
    ),
  };
}

// A click goes to the namespace list, or with "detail" to that namespace's screen.
export function namespaceColumn(link: 'list' | 'detail' | 'none' = 'none'): ColumnDef {
  return {
    key: 'namespace',
    label: 'Namespace',
    sortValue: namespaceOf,
    render: (o, cell) =>
      link === 'none' ? (
        namespaceOf(o)
      ) : (
        <button
          type="button"
          className="text-primary hover:underline"
          onClick={(e) => {
            e.stopPropagation();
            cell.navigate(link === 'list' ? '/dashboard/explore/namespaces' : `/dashboard/explore/namespaces/${encodeURIComponent(namespaceOf(o))}`);
          }}
        >
          {namespaceOf(o)}
        </button>
      ),
  };
}

export const ageColumn: ColumnDef = {
  key: 'age',
  label: 'Age',
  sortValue: (o) => timeOf(o.metadata?.creationTimestamp),
  render: (o) => ageText(o.metadata?.creationTimestamp),
};

export const actionsColumn: ColumnDef = { key: 'actions', label: '', canToggle: false };

export const labelsColumn: ColumnDef = {
  key: 'labels',
  label: 'Labels',
  sortValue: (o) => Object.keys(o.metadata?.labels ?? {}).length,
  render: (o) => (
    <div className="flex flex-wrap gap-1">
      {Object.entries(o.metadata?.labels ?? {}).map(([k, v]) => (
        <Chip key={k} tone="grey">{`${k}: ${v}`}</Chip>
      ))}
    </div>
  ),
};

export function num(value: unknown): number {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

export function countColumn(key: string, label: string, read: (o: K8sObject) => unknown): ColumnDef {
  return { key, label, sortValue: (o) => num(read(o)), render: (o) => String(num(read(o))) };
}

export function textColumn(key: string, label: string, read: (o: K8sObject) => string): ColumnDef {
  return { key, label, sortValue: read, render: read };
}

export const baseSearch = (o: K8sObject): string[] => [nameOf(o), namespaceOf(o), ...labelTexts(o)];

// The shared menu entries.
export const askEntry = (o: K8sObject, api: ActionApi): MenuEntry => ({ label: 'Ask AI', onSelect: () => api.askAI(o) });
export const viewEntry = (o: K8sObject, api: ActionApi): MenuEntry => ({ label: 'View', onSelect: () => api.view(o) });
export const driftEntry = (o: K8sObject, api: ActionApi): MenuEntry => ({ label: 'Drift Check', onSelect: () => api.driftCheck(o) });
export const deleteEntry = (o: K8sObject, api: ActionApi): MenuEntry => ({ label: 'Delete', onSelect: () => api.confirmDelete([o], o) });

// Context-menu entries over the selection.
export const ctxDelete = (api: ActionApi, clicked: K8sObject): MenuEntry => ({
  label: counted('Delete', api.targets.length),
  onSelect: () => api.confirmDelete(api.targets, clicked),
});

// "View" for one row only: hidden with more, or inert with its tooltip.
export function ctxView(api: ActionApi, clicked: K8sObject, tooltip?: string, label = 'View'): MenuEntry[] {
  if (api.targets.length > 1) return tooltip ? [{ label, onSelect: () => {}, disabled: true, tooltip }] : [];
  return [{ label, onSelect: () => api.view(clicked) }];
}

export const standardMenu = (o: K8sObject, api: ActionApi): MenuEntry[] => [askEntry(o, api), viewEntry(o, api), deleteEntry(o, api)];
export const viewDeleteMenu = (o: K8sObject, api: ActionApi): MenuEntry[] => [viewEntry(o, api), deleteEntry(o, api)];
