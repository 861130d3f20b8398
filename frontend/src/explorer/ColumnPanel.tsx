// "Table Management": the side panel that shows, hides and reorders a list's
// columns. Rows reorder by their grip, with the pointer (after 8 px) or the
// keyboard (Space on the grip, arrows, Space).
import { closestCenter, DndContext, KeyboardSensor, PointerSensor, useSensor, useSensors, type DragEndEvent } from '@dnd-kit/core';
import { arrayMove, SortableContext, sortableKeyboardCoordinates, useSortable, verticalListSortingStrategy } from '@dnd-kit/sortable';
import { useEffect, useRef, useState, type CSSProperties } from 'react';
import { Button } from '@/ui/dialog';
import { countColumns, type ColumnState } from './columns';

function Check({ label, checked, disabled, indeterminate, onChange }: { label: string; checked: boolean; disabled?: boolean; indeterminate?: boolean; onChange(on: boolean): void }) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = Boolean(indeterminate);
  }, [indeterminate]);
  return <input ref={ref} type="checkbox" aria-label={label} checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} className="h-4 w-4 accent-primary" />;
}

function Row({ column, onChange }: { column: ColumnState; onChange(next: ColumnState): void }) {
  const { attributes, listeners, setNodeRef, setActivatorNodeRef, transform, transition, isDragging } = useSortable({ id: column.key });
  const [open, setOpen] = useState(column.key === 'resources');
  const style: CSSProperties = {
    transform: transform ? `translate3d(0, ${Math.round(transform.y)}px, 0)` : undefined,
    transition,
    opacity: isDragging ? 0.6 : 1,
  };
  const children = column.children;
  const shownChildren = children?.filter((c) => c.visible).length ?? 0;
  const label = column.label || column.key;
  return (
    <li ref={setNodeRef} style={style} className="rounded border border-border bg-background" data-column={column.key}>
      <div className="flex items-center gap-2 px-2 py-1.5 text-sm">
        <button ref={setActivatorNodeRef} type="button" aria-label={`Reorder ${label}`} className="cursor-grab px-1 text-muted-foreground" {...attributes} {...listeners}>
          ⠿
        </button>
        {children ? (
          <Check
            label={label}
            checked={shownChildren > 0}
            indeterminate={shownChildren > 0 && shownChildren < children.length}
            onChange={(on) => onChange({ ...column, visible: true, children: children.map((c) => ({ ...c, visible: on })) })}
          />
        ) : (
          <Check label={label} checked={column.visible} disabled={!column.canToggle} onChange={(on) => onChange({ ...column, visible: on })} />
        )}
        <span className="flex-1">{label}</span>
        {!column.canToggle && <span className="rounded bg-muted px-1.5 text-xs text-muted-foreground">Required</span>}
        {children && (
          <button type="button" aria-label={open ? `Collapse ${label}` : `Expand ${label}`} aria-expanded={open} onClick={() => setOpen(!open)} className="px-1 text-xs">
            {open ? '▾' : '▸'}
          </button>
        )}
      </div>
      {children && open && (
        <ul className="space-y-1 pb-2 pl-10 pr-2">
          {children.map((child, i) => (
            <li key={child.key} className="flex items-center gap-2 text-sm">
              <Check
                label={child.label}
                checked={child.visible}
                disabled={!child.canToggle}
                onChange={(on) => onChange({ ...column, visible: true, children: children.map((c, j) => (j === i ? { ...c, visible: on } : c)) })}
              />
              <span>{child.label}</span>
            </li>
          ))}
        </ul>
      )}
    </li>
  );
}

export function ColumnPanel({
  columns,
  onChange,
  onRestore,
  onClose,
  title = 'Table Management',
}: {
  title?: string;
  columns: ColumnState[];
  onChange(next: ColumnState[]): void;
  onRestore(): void;
  onClose(): void;
}) {
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 8 } }), useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }));
  // The actions column holds the row menu and is not listed.
  const listed = columns.filter((c) => c.key !== 'actions');
  const { visible, total } = countColumns(listed);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !e.defaultPrevented) onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  const onDragEnd = ({ active, over }: DragEndEvent) => {
    if (!over || active.id === over.id) return;
    const from = columns.findIndex((c) => c.key === active.id);
    const to = columns.findIndex((c) => c.key === over.id);
    if (from >= 0 && to >= 0) onChange(arrayMove(columns, from, to));
  };
  return (
    <aside role="dialog" aria-label={title} className="dialog-root fixed inset-y-0 right-0 z-40 flex w-96 flex-col border-l border-border bg-background shadow-xl">
      <header className="flex items-center justify-between border-b border-border p-4">
        <div>
          <h2 className="text-lg font-semibold">{title}</h2>
          <p className="text-xs text-muted-foreground">
            {visible} of {total} columns visible
          </p>
        </div>
        <div className="flex gap-2">
          <Button small onClick={onRestore}>
            Restore default
          </Button>
          <Button small variant="ghost" aria-label="Close" onClick={onClose}>
            ×
          </Button>
        </div>
      </header>
      <div className="flex-1 overflow-y-auto p-4">
        <h3 className="mb-2 text-sm font-medium">Columns</h3>
        {listed.length === 0 ? (
          <p className="text-sm text-muted-foreground">No columns available</p>
        ) : (
          <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
            <SortableContext items={listed.map((c) => c.key)} strategy={verticalListSortingStrategy}>
              <ul className="space-y-1.5">
                {listed.map((column) => (
                  <Row key={column.key} column={column} onChange={(next) => onChange(columns.map((c) => (c.key === next.key ? next : c)))} />
                ))}
              </ul>
            </SortableContext>
          </DndContext>
        )}
        <ul className="mt-4 space-y-1 text-xs text-muted-foreground">
          {['Use checkboxes to show/hide table columns', 'Drag the grip icon to reorder columns', 'Some columns are required and cannot be hidden', 'Changes are applied immediately'].map((hint) => (
            <li key={hint}>• {hint}</li>
          ))}
        </ul>
      </div>
    </aside>
  );
}
