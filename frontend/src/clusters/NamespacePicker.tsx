// The namespace picker overlay (Cmd/Ctrl+N, or any screen's openNamespacePicker).
import * as DialogPrimitive from '@radix-ui/react-dialog';
import { useEffect, useMemo, useState } from 'react';
import { Button, Input } from '@/ui/dialog';
import { moveHighlight, nameColour } from './namespace-state';
import { useCluster } from './ClusterProvider';
import { useNamespace } from './NamespaceProvider';

export const FILTER_DELAY_MS = 300;

export function NamespacePicker() {
  const { availableNamespaces, selectedNamespaces, setSelectedNamespaces, isNamespacePickerOpen, closeNamespacePicker, refreshNamespaces } = useNamespace();
  const cluster = useCluster().currentContext?.name ?? null;
  const [query, setQuery] = useState('');
  const [filter, setFilter] = useState('');
  const [highlight, setHighlight] = useState(-1);
  const [status, setStatus] = useState<'loading' | 'failed' | 'ready'>('ready');

  const reload = () => {
    setStatus('loading');
    refreshNamespaces().then(
      () => setStatus('ready'),
      () => setStatus('failed'),
    );
  };

  useEffect(() => {
    if (!isNamespacePickerOpen) return;
    setQuery('');
    setFilter('');
    setHighlight(-1);
  }, [isNamespacePickerOpen]);

  useEffect(() => {
    if (isNamespacePickerOpen) reload();
    // Each opening reads a fresh list, and so does a cluster that becomes known
    // (or changes) while the picker is open: opened before the contexts have
    // arrived, the first read has no cluster to ask.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isNamespacePickerOpen, cluster]);

  useEffect(() => {
    const timer = setTimeout(() => setFilter(query), FILTER_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query]);

  const shown = useMemo(() => {
    const needle = filter.toLowerCase();
    return availableNamespaces.filter((n) => n.toLowerCase().includes(needle));
  }, [availableNamespaces, filter]);

  const toggle = (name: string) =>
    setSelectedNamespaces(selectedNamespaces.includes(name) ? selectedNamespaces.filter((n) => n !== name) : [...selectedNamespaces, name]);

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(event.key)) {
      event.preventDefault();
      setHighlight((i) => moveHighlight(i, event.key, shown.length));
    } else if (event.key === 'Enter' && highlight >= 0 && shown[highlight] !== undefined) {
      event.preventDefault();
      toggle(shown[highlight]!);
    }
  };

  return (
    <DialogPrimitive.Root open={isNamespacePickerOpen} onOpenChange={(open) => !open && closeNamespacePicker()}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-50 bg-black/50" />
        <DialogPrimitive.Content
          onKeyDown={onKeyDown}
          aria-describedby={undefined}
          className="fixed left-1/2 top-24 z-50 w-[min(640px,92vw)] -translate-x-1/2 rounded-lg border border-border bg-background p-4 text-foreground shadow-xl"
        >
          <DialogPrimitive.Title className="text-sm font-semibold">Namespaces</DialogPrimitive.Title>
          <Input autoFocus aria-label="Search namespaces" placeholder="Search namespaces..." value={query} onChange={(e) => setQuery(e.target.value)} className="mt-2" />
          <div className="mt-2 flex items-center gap-2 text-xs text-muted-foreground">
            <span>{`${selectedNamespaces.length} selected (${availableNamespaces.length} total)`}</span>
            <Button small className="ml-auto" onClick={() => setSelectedNamespaces(Array.from(new Set([...shown])))}>
              Select All
            </Button>
            <Button small onClick={() => setSelectedNamespaces([])}>
              Clear All
            </Button>
          </div>
          <div className="mt-3 max-h-80 overflow-y-auto">
            {status === 'loading' && <p className="py-4 text-center text-sm text-muted-foreground">Refreshing namespaces...</p>}
            {status === 'failed' && (
              <div className="flex flex-col items-center gap-2 py-4 text-sm">
                <p className="text-red-500">Failed to load namespaces</p>
                <Button onClick={reload}>Retry</Button>
              </div>
            )}
            {status === 'ready' && shown.length === 0 && <p className="py-4 text-center text-sm text-muted-foreground">No namespaces found</p>}
            {status === 'ready' && shown.length > 0 && (
              <ul role="listbox" aria-multiselectable="true" aria-label="Namespaces" className="grid grid-cols-3 gap-1">
                {shown.map((name, i) => {
                  const on = selectedNamespaces.includes(name);
                  return (
                    <li
                      key={name}
                      role="option"
                      aria-selected={on}
                      data-highlighted={i === highlight || undefined}
                      onClick={() => {
                        setHighlight(i);
                        toggle(name);
                      }}
                      className={`cursor-pointer truncate rounded px-2 py-1 text-sm ${i === highlight ? 'ring-2 ring-primary' : ''} ${on ? `bg-muted font-semibold ${nameColour(name)}` : 'text-muted-foreground hover:bg-muted/60'}`}
                    >
                      {name}
                    </li>
                  );
                })}
              </ul>
            )}
          </div>
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
