// The list's table: headers with their sort arrows, the rows with their
// cells and row menu. The pod list's table is virtualised (the rows in view
// and 20 on either side, 60 px each, in a box of the window height − 225 px).
import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import { useVirtualizer } from '@tanstack/react-virtual';
import { memo, useRef, useState, type MouseEvent, type ReactNode } from 'react';
import { isShown, type ColumnState } from './columns';
import { rowKey } from './format';
import type { SortState } from './rules';
import type { CellContext, ColumnDef, K8sObject, MenuEntry } from './types';
import { VirtualTableBody } from '@/ui/VirtualTableBody';

export interface ShownColumn {
  def: ColumnDef;
  group?: { key: string; label: string; span: number; first: boolean };
}

// The visible leaf columns in the set's order, with the definitions behind them.
export function shownColumns(state: readonly ColumnState[], defs: readonly ColumnDef[]): ShownColumn[] {
  const byKey = new Map(defs.flatMap((d) => [[d.key, d] as const, ...(d.children ?? []).map((c) => [c.key, c] as const)]));
  const out: ShownColumn[] = [];
  for (const column of state) {
    if (!isShown(column)) continue;
    if (column.children) {
      const kids = column.children.filter((c) => c.visible);
      kids.forEach((child, i) => {
        const def = byKey.get(child.key);
        if (def) out.push({ def, group: { key: column.key, label: column.label, span: kids.length, first: i === 0 } });
      });
    } else {
      const def = byKey.get(column.key);
      if (def) out.push({ def });
    }
  }
  return out;
}

function cellOf(def: ColumnDef, object: K8sObject, cell: CellContext): ReactNode {
  if (def.render) return def.render(object, cell);
  const value = def.sortValue?.(object);
  return value === undefined ? null : String(value);
}

export function RowMenu({ entries }: { entries: () => MenuEntry[] }) {
  const [items, setItems] = useState<MenuEntry[]>([]);
  return (
    <DropdownMenu.Root onOpenChange={(open) => open && setItems(entries())}>
      <DropdownMenu.Trigger asChild>
        <button type="button" aria-label="Row actions" className="rounded px-2 py-0.5 text-lg leading-none hover:bg-muted" onClick={(e) => e.stopPropagation()}>
          ⋮
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="end" className="dialog-root z-50 min-w-[10rem] rounded-md border border-border bg-background p-1 text-sm shadow-lg" onClick={(e) => e.stopPropagation()}>
          {items.map((item) => (
            <DropdownMenu.Item
              key={item.label}
              disabled={item.disabled}
              title={item.tooltip}
              onSelect={() => item.onSelect()}
              className="cursor-pointer rounded px-2 py-1.5 outline-none data-[disabled]:cursor-not-allowed data-[highlighted]:bg-muted data-[disabled]:opacity-50"
            >
              {item.label}
            </DropdownMenu.Item>
          ))}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

interface RowProps {
  object: K8sObject;
  rowId: string;
  selected: boolean;
  columns: ShownColumn[];
  cell: CellContext;
  menu?: (object: K8sObject) => MenuEntry[];
  onRowClick(object: K8sObject, rowId: string, event: MouseEvent): void;
  onRowMenu(object: K8sObject, rowId: string, event: MouseEvent): void;
  height?: number;
}

// A row of the virtualised table is positioned, so that it paints on its
// own: a watch event that changes one row repaints that row, not all the
// rows drawn around it.
const Row = memo(function Row({ object, rowId, selected, columns, cell, menu, onRowClick, onRowMenu, height }: RowProps) {
  return (
    <tr
      data-row={rowId}
      aria-selected={selected}
      style={height ? { height, position: 'relative' } : undefined}
      className={`cursor-pointer border-b border-border/60 ${selected ? 'bg-primary/15' : 'hover:bg-muted/50'}`}
      onClick={(e) => onRowClick(object, rowId, e)}
      onContextMenu={(e) => onRowMenu(object, rowId, e)}
    >
      {columns.map(({ def }) => (
        <td key={def.key} className="px-3 py-2 align-middle text-sm">
          {def.key === 'actions' && !def.render ? menu && <RowMenu entries={() => menu(object)} /> : cellOf(def, object, cell)}
        </td>
      ))}
    </tr>
  );
});

// The same header for every watch event: only a change of columns or sort renders it again.
const Header = memo(function Header({ columns, sort, onSort }: { columns: ShownColumn[]; sort: SortState; onSort(key: string): void }) {
  const grouped = columns.some((c) => c.group);
  const th = (def: ColumnDef, extra: Record<string, number> = {}) => {
    const sortable = Boolean(def.sortValue);
    const arrow = sort.field === def.key && sort.direction === 'asc' ? '↑' : sort.field === def.key && sort.direction === 'desc' ? '↓' : '↕';
    return (
      <th
        key={def.key}
        {...extra}
        scope="col"
        aria-sort={sort.field === def.key && sort.direction ? (sort.direction === 'asc' ? 'ascending' : 'descending') : undefined}
        className="whitespace-nowrap px-3 py-2 text-left text-xs font-semibold uppercase tracking-wide text-muted-foreground"
      >
        {def.key === 'actions' ? (
          <span className="sr-only">Actions</span>
        ) : sortable ? (
          <button type="button" className="inline-flex items-center gap-1 uppercase hover:text-foreground" onClick={() => onSort(def.key)}>
            {def.label}
            <span aria-hidden>{arrow}</span>
          </button>
        ) : (
          def.label
        )}
      </th>
    );
  };
  if (!grouped) return <tr>{columns.map((c) => th(c.def))}</tr>;
  return (
    <>
      <tr>
        {columns.map((c) =>
          c.group ? (
            c.group.first && (
              <th key={c.group.key} colSpan={c.group.span} scope="colgroup" className="px-3 pt-2 text-center text-xs font-semibold uppercase tracking-wide text-muted-foreground">
                {c.group.label}
              </th>
            )
          ) : (
            th(c.def, { rowSpan: 2 })
          ),
        )}
      </tr>
      <tr>{columns.filter((c) => c.group).map((c) => th(c.def))}</tr>
    </>
  );
});

export interface TableProps {
  rows: K8sObject[];
  namespaced: boolean;
  columns: ShownColumn[];
  sort: SortState;
  onSort(key: string): void;
  selection: ReadonlySet<string>;
  cell: CellContext;
  menu?: (object: K8sObject) => MenuEntry[];
  onRowClick(object: K8sObject, rowId: string, event: MouseEvent): void;
  onRowMenu(object: K8sObject, rowId: string, event: MouseEvent): void;
  onHeaderPress(): void;
  virtual?: boolean;
}

export function ResourceTable(props: TableProps) {
  return props.virtual ? <VirtualTable {...props} /> : <PlainTable {...props} />;
}

function PlainTable({ rows, namespaced, columns, sort, onSort, selection, cell, menu, onRowClick, onRowMenu, onHeaderPress }: TableProps) {
  return (
    <div className="overflow-x-auto rounded-md border border-border" data-table>
      <table className="w-full border-collapse">
        <thead className="bg-muted/40" onMouseDown={onHeaderPress}>
          <Header columns={columns} sort={sort} onSort={onSort} />
        </thead>
        <tbody>
          {rows.map((object) => {
            const id = rowKey(object, namespaced);
            return <Row key={id} rowId={id} object={object} selected={selection.has(id)} columns={columns} cell={cell} menu={menu} onRowClick={onRowClick} onRowMenu={onRowMenu} />;
          })}
        </tbody>
      </table>
    </div>
  );
}

export const ROW_HEIGHT = 60;
export const OVERSCAN = 20;

function VirtualTable({ rows, namespaced, columns, sort, onSort, selection, cell, menu, onRowClick, onRowMenu, onHeaderPress }: TableProps) {
  const box = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({ count: rows.length, getScrollElement: () => box.current, estimateSize: () => ROW_HEIGHT, overscan: OVERSCAN });
  return (
    // Contained: the box's size never depends on its rows, so a change in a
    // row is laid out and painted within the box, not across the page.
    <div ref={box} className="overflow-auto rounded-md border border-border" style={{ height: 'calc(100vh - 225px)', contain: 'strict' }} data-table>
      <table className="w-full border-collapse">
        <thead className="sticky top-0 z-10 bg-background" onMouseDown={onHeaderPress}>
          <Header columns={columns} sort={sort} onSort={onSort} />
        </thead>
        <VirtualTableBody virtualizer={virtualizer} span={columns.length}>
          {(item) => {
            const object = rows[item.index]!;
            const id = rowKey(object, namespaced);
            return (
              <Row key={id} rowId={id} object={object} selected={selection.has(id)} columns={columns} cell={cell} menu={menu} onRowClick={onRowClick} onRowMenu={onRowMenu} height={ROW_HEIGHT} />
            );
          }}
        </VirtualTableBody>
      </table>
    </div>
  );
}
