// The namespace selector of the namespaced list screens: a button naming the
// selection, chips for a partial one, and a drop-down of toggles.
import * as Popover from '@radix-ui/react-popover';
import { useState } from 'react';
import { Button, Input } from '@/ui/dialog';
import { everySelected } from './namespace-state';
import { useNamespace } from './NamespaceProvider';

// Names typed by a user who may not list namespaces are never "All namespaces":
// the cluster may hold others.
export function selectionText(selected: readonly string[], available: readonly string[], typed = false): string {
  if (selected.length === 0) return 'No namespaces selected';
  if (!typed && everySelected(selected, available)) return 'All namespaces';
  if (selected.length === 1) return selected[0]!;
  return `${selected.length} namespaces selected`;
}

// `label` names the selection on the button in place of selectionText.
export function NamespaceSelector({ label }: { label?: (selected: readonly string[], available: readonly string[]) => string } = {}) {
  const { availableNamespaces, selectedNamespaces, setSelectedNamespaces, namespacesRefused, addNamespace, removeNamespace } = useNamespace();
  const [query, setQuery] = useState('');
  const [typed, setTyped] = useState('');
  const [typedRefusal, setTypedRefusal] = useState<string | null>(null);
  const add = () => {
    const refusal = addNamespace(typed);
    setTypedRefusal(refusal);
    if (refusal === null) setTyped('');
  };
  const typedOnly = namespacesRefused !== null;
  const base = selectionText(selectedNamespaces, availableNamespaces, typedOnly);
  const text = label && !typedOnly ? label(selectedNamespaces, availableNamespaces) : base;
  const partial = selectedNamespaces.length > 0 && base !== 'All namespaces';
  const shown = availableNamespaces.filter((n) => n.toLowerCase().includes(query.trim().toLowerCase()));
  const toggle = (name: string) =>
    setSelectedNamespaces(selectedNamespaces.includes(name) ? selectedNamespaces.filter((n) => n !== name) : [...selectedNamespaces, name]);

  return (
    <div className="space-y-1">
      {partial && (
        <div className="flex flex-wrap gap-1">
          {selectedNamespaces.slice(0, 5).map((name) => (
            <span key={name} className="inline-flex items-center gap-1 rounded bg-muted px-1.5 py-0.5 text-xs">
              {name}
              <button type="button" aria-label={`Remove ${name}`} onClick={() => toggle(name)}>
                ×
              </button>
            </span>
          ))}
          {selectedNamespaces.length > 5 && <span className="text-xs text-muted-foreground">{`+${selectedNamespaces.length - 5} more`}</span>}
        </div>
      )}
      <Popover.Root>
        <Popover.Trigger asChild>
          <Button aria-label="Namespaces">{text}</Button>
        </Popover.Trigger>
        <Popover.Portal>
          <Popover.Content align="start" sideOffset={4} className="z-50 w-64 rounded-md border border-border bg-background p-2 text-sm text-foreground shadow-lg">
            {namespacesRefused !== null && (
              <div className="mb-2 space-y-1">
                <p role="note" aria-label="Namespaces not listed" className="rounded border border-amber-500/50 bg-amber-500/10 p-2 text-xs">
                  {`The namespaces could not be listed: ${namespacesRefused}. Type the namespaces you may read.`}
                </p>
                <form
                  className="flex gap-1"
                  onSubmit={(e) => {
                    e.preventDefault();
                    add();
                  }}
                >
                  <Input aria-label="Namespace to add" placeholder="Namespace name" value={typed} onChange={(e) => setTyped(e.target.value)} />
                  <Button small type="submit">
                    Add
                  </Button>
                </form>
                {typedRefusal && (
                  <p role="alert" className="text-xs text-destructive">
                    {typedRefusal}
                  </p>
                )}
              </div>
            )}
            <Input aria-label="Search namespaces" placeholder="Search namespaces..." value={query} onChange={(e) => setQuery(e.target.value)} />
            <div className="my-2 flex gap-1">
              <Button small onClick={() => setSelectedNamespaces([...availableNamespaces])}>
                Select All
              </Button>
              <Button small onClick={() => setSelectedNamespaces([])}>
                Clear All
              </Button>
            </div>
            <ul role="listbox" aria-multiselectable="true" aria-label="Namespaces" className="max-h-60 overflow-y-auto">
              {shown.length === 0 && <li className="px-2 py-1 text-muted-foreground">No namespaces found</li>}
              {shown.map((name) => {
                const on = selectedNamespaces.includes(name);
                return (
                  <li key={name} role="option" aria-selected={on} onClick={() => toggle(name)} className="flex cursor-pointer items-center gap-2 rounded px-2 py-1 hover:bg-muted">
                    <span className={`flex h-4 w-4 items-center justify-center rounded border border-border text-[10px] ${on ? 'bg-primary text-primary-foreground' : ''}`}>{on ? '✓' : ''}</span>
                    <span className="flex-1">{name}</span>
                    {namespacesRefused !== null && (
                      <button
                        type="button"
                        aria-label={`Forget ${name}`}
                        className="text-xs text-muted-foreground hover:text-foreground"
                        onClick={(e) => {
                          e.stopPropagation();
                          removeNamespace(name);
                        }}
                      >
                        ×
                      </button>
                    )}
                  </li>
                );
              })}
            </ul>
          </Popover.Content>
        </Popover.Portal>
      </Popover.Root>
    </div>
  );
}
