// The overview's mark that the metrics server is missing, with its install dialog.
import { useState } from 'react';
import { MetricsServerInstallDialog } from '@/dashboards/tools/MetricsServerInstallDialog';

export function InstallChip() {
  const [open, setOpen] = useState(false);
  return (
    <span data-testid="metrics-server-chip" className="inline-flex items-center gap-1 rounded-full border border-yellow-500/50 bg-yellow-500/10 px-2 py-0.5 text-xs">
      Metrics Server
      <button type="button" title="Install Metrics Server" aria-label="Install Metrics Server" className="rounded px-1 hover:bg-yellow-500/20" onClick={() => setOpen(true)}>
        +
      </button>
      <MetricsServerInstallDialog open={open} onOpenChange={setOpen} />
    </span>
  );
}
