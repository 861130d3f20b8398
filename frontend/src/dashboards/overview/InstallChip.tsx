// The overview's mark that the metrics server is missing, with its install dialog; or, where a
// metrics API is registered but not ready, that it is not ready and why (an install of ours
// would not repoint it, so none is offered).
import { useState } from 'react';
import { MetricsServerInstallDialog } from '@/dashboards/tools/MetricsServerInstallDialog';

export function InstallChip({ notReady = '' }: { notReady?: string }) {
  const [open, setOpen] = useState(false);
  if (notReady)
    return (
      <span data-testid="metrics-server-chip" title={notReady} className="inline-flex max-w-md items-center gap-1 truncate rounded-full border border-yellow-500/50 bg-yellow-500/10 px-2 py-0.5 text-xs">
        {`Metrics Server Not Ready: ${notReady}`}
      </span>
    );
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
