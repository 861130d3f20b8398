// Small pieces the settings screens share: a titled card, a switch row, a heading.
import * as Switch from '@radix-ui/react-switch';
import type { ReactNode } from 'react';

export function ScreenHeading({ title, description, mark }: { title: string; description?: string; mark?: string }) {
  return (
    <div className="mb-4">
      <h1 className="flex items-center gap-2 text-xl font-semibold">
        {title}
        {mark && <span className="rounded bg-primary/15 px-1.5 py-0.5 text-xs font-medium text-primary">{mark}</span>}
      </h1>
      {description && <p className="text-sm text-muted-foreground">{description}</p>}
    </div>
  );
}

export function Card({ title, description, children, testId }: { title?: string; description?: string; children: ReactNode; testId?: string }) {
  return (
    <section data-testid={testId} className="space-y-3 rounded-lg border border-border p-4">
      {title && (
        <div>
          <h2 className="text-base font-semibold">{title}</h2>
          {description && <p className="text-sm text-muted-foreground">{description}</p>}
        </div>
      )}
      {children}
    </section>
  );
}

export function Toggle({ checked, onChange, label, disabled }: { checked: boolean; onChange(on: boolean): void; label: string; disabled?: boolean }) {
  return (
    <Switch.Root
      aria-label={label}
      checked={checked}
      disabled={disabled}
      onCheckedChange={onChange}
      className="relative h-5 w-9 shrink-0 rounded-full border border-border bg-muted transition-colors disabled:opacity-50 data-[state=checked]:bg-primary"
    >
      <Switch.Thumb className="block h-4 w-4 translate-x-0.5 rounded-full bg-background shadow transition-transform data-[state=checked]:translate-x-[18px]" />
    </Switch.Root>
  );
}

export function SwitchRow({ label, hint, checked, onChange, disabled }: { label: string; hint: string; checked: boolean; onChange(on: boolean): void; disabled?: boolean }) {
  return (
    <div className="flex items-center justify-between gap-4 py-1">
      <div>
        <p className="text-sm font-medium">{label}</p>
        <p className="text-xs text-muted-foreground">{hint}</p>
      </div>
      <Toggle label={label} checked={checked} onChange={onChange} disabled={disabled} />
    </div>
  );
}

export const section = (doc: Record<string, unknown> | undefined, name: string): Record<string, unknown> => {
  const value = doc?.[name];
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
};
