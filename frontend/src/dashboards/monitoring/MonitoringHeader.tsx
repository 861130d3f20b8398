// The header of the monitoring pages: title, demo, tool picker, tool dashboard, refresh and settings.
import type { ReactNode } from 'react';
import { Button } from '@/ui/dialog';
import { PICKABLE_TOOLS, toolDisplayName } from '../tools/tool-rules';

export const PROMETHEUS_DESCRIPTION = 'Configure the Prometheus monitoring service connection details for metrics collection. This affects where pod metrics are queried from.';

export function MonitoringHeader({ tool, onTool, onOpenTool, onSettings, children }: { tool: string; onTool(tool: string): void; onOpenTool(): void; onSettings(): void; children?: ReactNode }) {
  return (
    <header className="mb-4 flex flex-wrap items-center gap-2">
      <h1 className="mr-auto text-2xl font-semibold">Monitoring</h1>
      {children}
      <select aria-label="Tool" className="rounded-md border border-border bg-background px-2 py-1.5 text-sm" value={tool} onChange={(e) => onTool(e.target.value)}>
        {PICKABLE_TOOLS.map((t) => (
          <option key={t.id} value={t.id}>
            {t.label}
          </option>
        ))}
      </select>
      <Button onClick={onOpenTool}>{`Open ${toolDisplayName(tool)} Dashboard`}</Button>
      <Button aria-label="Prometheus settings" title="Prometheus settings" onClick={onSettings}>
        ⚙
      </Button>
    </header>
  );
}
