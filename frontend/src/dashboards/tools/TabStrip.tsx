// A row of tabs over one panel, for the dialogs and pages of the dashboards.
import * as Tabs from '@radix-ui/react-tabs';
import type { ReactNode } from 'react';

export function TabStrip<T extends string>({ value, onChange, tabs, children, label }: { value: T; onChange(value: T): void; tabs: readonly { id: T; label: string }[]; children: ReactNode; label?: string }) {
  return (
    <Tabs.Root value={value} onValueChange={(v) => onChange(v as T)}>
      <Tabs.List aria-label={label} className="mb-3 flex flex-wrap gap-1 border-b border-border">
        {tabs.map((t) => (
          <Tabs.Trigger
            key={t.id}
            value={t.id}
            className="-mb-px border-b-2 border-transparent px-3 py-1.5 text-sm text-muted-foreground data-[state=active]:border-primary data-[state=active]:font-medium data-[state=active]:text-foreground"
          >
            {t.label}
          </Tabs.Trigger>
        ))}
      </Tabs.List>
      <Tabs.Content value={value}>{children}</Tabs.Content>
    </Tabs.Root>
  );
}
