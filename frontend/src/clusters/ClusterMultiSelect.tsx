// A searchable multi-select over every context.
import { useState } from 'react';
import type { ContextRecord } from '@/service';
import { Input } from '@/ui/dialog';

export function ClusterMultiSelect({
  contexts,
  selected,
  onChange,
}: {
  contexts: readonly ContextRecord[];
  selected: readonly string[];
  onChange(names: string[]): void;
}) {
  const [query, setQuery] = useState('');
  const needle = query.trim().toLowerCase();
  const shown = contexts.filter((c) => c.name.toLowerCase().includes(needle));
  return (
    <div className="rounded-md border border-border">
      <Input aria-label="Search clusters" placeholder="Search clusters..." value={query} onChange={(e) => setQuery(e.target.value)} className="rounded-b-none border-0 border-b" />
      <ul role="listbox" aria-multiselectable="true" aria-label="Clusters" className="max-h-44 overflow-y-auto p-1">
        {shown.length === 0 && <li className="px-2 py-1.5 text-sm text-muted-foreground">No clusters found.</li>}
        {shown.map((c) => {
          const on = selected.includes(c.name);
          return (
            <li
              key={c.name}
              role="option"
              aria-selected={on}
              tabIndex={0}
              onClick={() => onChange(on ? selected.filter((n) => n !== c.name) : [...selected, c.name])}
              onKeyDown={(e) => {
                if (e.key === 'Enter' || e.key === ' ') {
                  e.preventDefault();
                  onChange(on ? selected.filter((n) => n !== c.name) : [...selected, c.name]);
                }
              }}
              className="flex cursor-pointer items-center gap-2 rounded px-2 py-1.5 text-sm hover:bg-muted"
            >
              <span className={`flex h-4 w-4 items-center justify-center rounded border border-border text-[10px] ${on ? 'bg-primary text-primary-foreground' : ''}`}>{on ? '✓' : ''}</span>
              <span className="truncate">{c.name}</span>
              <span className="ml-auto truncate text-xs text-muted-foreground">{c.server}</span>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
