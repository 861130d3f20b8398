// The header of the operator report pages: title, subtitle and the current date and time.
import type { ReactNode } from 'react';

export function nowText(now = new Date()): string {
  return now.toLocaleString('en-US', { month: 'long', day: 'numeric', hour: 'numeric', minute: '2-digit' });
}

export function ReportHeader({ title, subtitle, children }: { title: string; subtitle: string; children?: ReactNode }) {
  return (
    <header className="flex flex-wrap items-start gap-3">
      <div>
        <h1 className="text-xl font-semibold">{title}</h1>
        <p className="text-sm text-muted-foreground">{subtitle}</p>
      </div>
      <span className="ml-auto" />
      {children}
      <button type="button" className="rounded-md border border-border px-3 py-1.5 text-sm">
        {nowText()}
      </button>
    </header>
  );
}

export function Spinner({ label }: { label: string }) {
  return (
    <div role="status" className="flex items-center gap-2 p-6 text-sm text-muted-foreground">
      <span className="h-4 w-4 animate-spin rounded-full border-2 border-primary border-t-transparent" />
      {label}
    </div>
  );
}
