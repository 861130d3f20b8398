// The forward button beside one port of the service detail's "Networking" card.
import { useState } from 'react';
import { RECON_REFUSAL, useReconMode } from '@/app/recon/ReconModeProvider';
import { beginPortForward, localForwardAddress, openExternalUrl } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { Button } from '@/ui/dialog';
import { choosePod, resolveTargetPort, servicePods, NO_PODS, NO_SELECTOR } from './targets';

export interface PortForwardButtonProps {
  clusterName: string;
  namespace: string;
  serviceName: string;
  port: number;
  // The entry's target port: a number or a container port name.
  targetPort?: number | string;
}

export function PortForwardButton({ clusterName, namespace, serviceName, port, targetPort }: PortForwardButtonProps) {
  const { isReconMode } = useReconMode();
  const [busy, setBusy] = useState(false);

  const start = async () => {
    if (isReconMode) {
      toast(RECON_REFUSAL);
      return;
    }
    setBusy(true);
    try {
      const found = await servicePods(clusterName, namespace, serviceName);
      if (found.kind === 'no-selector') throw new Error(NO_SELECTOR);
      if (found.kind !== 'pods') throw new Error(found.kind === 'service-failed' ? 'Failed to get service information' : 'Failed to fetch pods for this service');
      const pod = choosePod(found.pods);
      if (!pod) throw new Error(NO_PODS);
      const record = await beginPortForward({
        namespace,
        pod: pod.name,
        service: serviceName,
        serviceNamespace: namespace,
        targetPort: String(resolveTargetPort({ port, targetPort }, pod.object)),
        cluster: clusterName,
      });
      toast({ title: 'Port Forward Started', description: `Port ${port} forwarded to localhost:${record.port}` });
      void openExternalUrl(localForwardAddress(record.port)).catch(() => undefined);
    } catch (e) {
      toast({ title: 'Port Forward Failed', description: e instanceof Error && e.message ? e.message : 'Failed to start port forward', variant: 'destructive' });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Button small aria-label={`Forward port ${port}`} disabled={busy} onClick={() => void start()}>
      {busy ? '…' : 'Forward'}
    </Button>
  );
}
