// The header of the operator report pages: title, subtitle, the security demo and the current
// date and time.
import { useState, type ReactNode } from 'react';
import { DemoVideoDialog } from '@/dashboards/tools/DemoVideoDialog';
import { WatchDemoButton } from '@/dashboards/tools/WatchDemoButton';
import { SECURITY_DEMO_URL } from '@/shared/addresses';

export function nowText(now = new Date()): string {
  return now.toLocaleString('en-US', { month: 'long', day: 'numeric', hour: 'numeric', minute: '2-digit' });
}

export function ReportHeader({ title, subtitle, children }: { title: string; subtitle: string; children?: ReactNode }) {
  const [demo, setDemo] = useState(false);
  return (
    <header className="flex flex-wrap items-start gap-3">
      <div>
        <h1 className="text-xl font-semibold">{title}</h1>
        <p className="text-sm text-muted-foreground">{subtitle}</p>
      </div>
      <span className="ml-auto" />
      <WatchDemoButton onClick={() => setDemo(true)} />
      <DemoVideoDialog open={demo} onOpenChange={setDemo} title="Trivy Security Scanner Demo - Kubernetes Security Made Simple" address={SECURITY_DEMO_URL} />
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
