// The cost page without OpenCost: what it is, and its installation.
import { useEffect, useRef, useState } from 'react';
import { COST_DEMO_URL, OPENCOST_INSTALL_GUIDE_URL } from '@/shared/addresses';
import { Button } from '@/ui/dialog';
import { DemoVideoDialog } from '../tools/DemoVideoDialog';
import { openWebAddress } from '../tools/links';
import { WatchDemoButton } from '../tools/WatchDemoButton';
import { OpenCostInstallDialog } from './OpenCostInstallDialog';

export function CostNotDetectedView({ checking, onSettings, onInstalled }: { checking: boolean; onSettings(): void; onInstalled(): void }) {
  const [installOpen, setInstallOpen] = useState(false);
  const [demoOpen, setDemoOpen] = useState(false);
  const closing = useRef<ReturnType<typeof setTimeout> | null>(null);

  // The success stays readable for a moment; then the dialog closes and the status is read again.
  const installed = () => {
    if (closing.current) clearTimeout(closing.current);
    closing.current = setTimeout(() => {
      setInstallOpen(false);
      onInstalled();
    }, 1500);
  };
  useEffect(() => () => clearTimeout(closing.current ?? undefined), []);

  return (
    <div className="p-6">
      <header className="mb-6 flex items-center gap-2">
        <h1 className="mr-auto text-2xl font-semibold">Cost Overview</h1>
        <WatchDemoButton onClick={() => setDemoOpen(true)} />
        <Button aria-label="OpenCost settings" title="OpenCost settings" onClick={onSettings}>
          ⚙
        </Button>
      </header>
      <section aria-label="OpenCost Not Detected" className="mx-auto max-w-xl rounded-lg border border-border p-8 text-center">
        <div className="mx-auto mb-3 flex h-12 w-12 items-center justify-center rounded-full bg-blue-500/15 text-2xl text-blue-600 dark:text-blue-400" aria-hidden="true">
          $
        </div>
        <h2 className="text-lg font-semibold">OpenCost Not Detected</h2>
        <p className="mt-2 text-sm text-muted-foreground">
          OpenCost helps you monitor and manage Kubernetes spending. Install it to get detailed cost breakdowns of your cluster resources, namespaces, and deployments.
        </p>
        <div className="mt-5 flex justify-center gap-2">
          <Button variant="primary" disabled={checking} onClick={() => setInstallOpen(true)}>
            {checking ? 'Checking...' : 'Install OpenCost'}
          </Button>
          <Button onClick={() => openWebAddress(OPENCOST_INSTALL_GUIDE_URL)}>Learn More</Button>
        </div>
      </section>
      <OpenCostInstallDialog open={installOpen} onOpenChange={setInstallOpen} onInstalled={installed} />
      <DemoVideoDialog open={demoOpen} onOpenChange={setDemoOpen} title="OpenCost Demo - Kubernetes Cost Management Made Simple" address={COST_DEMO_URL} />
    </div>
  );
}
