// Column sets: a table's default columns with the user's stored visibility.
// The entry "zephranox_column_config" holds one flat list of {key, visible}
// per table key, parents followed by their children.
import type { ColumnDef } from './types';

export const COLUMN_CONFIG_KEY = 'zephranox_column_config';

export interface ColumnState {
  key: string;
  label: string;
  visible: boolean;
  canToggle: boolean;
  children?: ColumnState[];
}

type Stored = Record<string, { key: string; visible: boolean }[]>;

export function defaultColumns(defs: readonly ColumnDef[]): ColumnState[] {
  return defs.map((d) => ({
    key: d.key,
    label: d.label,
    visible: d.visible ?? true,
    canToggle: d.canToggle ?? true,
    ...(d.children ? { children: defaultColumns(d.children) } : {}),
  }));
}

function readAll(): Stored {
  const text = window.localStorage.getItem(COLUMN_CONFIG_KEY);
  if (!text) return {};
  const parsed: unknown = JSON.parse(text);
  return typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed) ? (parsed as Stored) : {};
}

// The defaults in their order, with the stored visibility of each key that
// still exists; a required column stays visible.
export function loadColumns(table: string, defs: readonly ColumnDef[]): ColumnState[] {
  const columns = defaultColumns(defs);
  let stored: { key: string; visible: boolean }[] | undefined;
  try {
    stored = readAll()[table];
  } catch (error) {
    console.error('Failed to load stored column configs:', error);
    return columns;
  }
  if (!Array.isArray(stored)) return columns;
  const visible = new Map(stored.filter((s) => s && typeof s.key === 'string' && typeof s.visible === 'boolean').map((s) => [s.key, s.visible]));
  const apply = (list: ColumnState[]): ColumnState[] =>
    list.map((c) => ({
      ...c,
      visible: c.canToggle ? (visible.get(c.key) ?? c.visible) : true,
      ...(c.children ? { children: apply(c.children) } : {}),
    }));
  return apply(columns);
}

function flat(columns: readonly ColumnState[]): { key: string; visible: boolean }[] {
  return columns.flatMap((c) => [{ key: c.key, visible: c.visible }, ...(c.children ? flat(c.children) : [])]);
}

export function saveColumns(table: string, columns: readonly ColumnState[]): void {
  try {
    let all: Stored;
    try {
      all = readAll();
    } catch {
      all = {};
    }
    all[table] = flat(columns);
    window.localStorage.setItem(COLUMN_CONFIG_KEY, JSON.stringify(all));
  } catch (error) {
    console.error('Failed to save column config:', error);
  }
}

export function clearColumns(table: string): void {
  try {
    const all = readAll();
    delete all[table];
    window.localStorage.setItem(COLUMN_CONFIG_KEY, JSON.stringify(all));
  } catch (error) {
    console.error('Failed to clear column config:', error);
  }
}

// A group is shown while any of its children is.
export function isShown(column: ColumnState): boolean {
  return column.children ? column.visible && column.children.some((c) => c.visible) : column.visible;
}

export function countColumns(columns: readonly ColumnState[]): { visible: number; total: number } {
  const leaves = columns.flatMap((c) => (c.children ? c.children : [c]));
  return { visible: leaves.filter((c) => c.visible).length, total: leaves.length };
}
