// The "Port Forward to Service" dialog of the service detail screen.
import { useEffect, useState } from 'react';
import { RECON_REFUSAL, useReconMode } from '@/app/recon/ReconModeProvider';
import { beginPortForward, localForwardAddress, openExternalUrl, type PortForwardRecord } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { Button, Dialog, Field, Input } from '@/ui/dialog';
import { choosePod, portLabel, randomLocalPort, resolveTargetPort, servicePods, NO_SELECTOR, type PodChoice, type ServicePortEntry } from './targets';

export interface PortForwardDialogProps {
  open: boolean;
  onClose(): void;
  clusterName: string;
  namespace: string;
  serviceName: string;
  ports: ServicePortEntry[];
}

export function PortForwardDialog({ open, onClose, clusterName, namespace, serviceName, ports }: PortForwardDialogProps) {
  const { isReconMode } = useReconMode();
  const [busy, setBusy] = useState(false);
  const [podsLoading, setPodsLoading] = useState(false);
  const [chosenPort, setChosenPort] = useState('');
  const [localPort, setLocalPort] = useState('');
  const [result, setResult] = useState<PortForwardRecord | null>(null);
  const [pods, setPods] = useState<PodChoice[]>([]);
  const [chosenPod, setChosenPod] = useState('');

  useEffect(() => {
    if (!open || !clusterName || !namespace || !serviceName) return;
    let live = true;
    setPodsLoading(true);
    void servicePods(clusterName, namespace, serviceName).then((found) => {
      if (!live) return;
      if (found.kind === 'pods') {
        setPods(found.pods);
        setChosenPod(choosePod(found.pods)?.name ?? '');
      } else if (found.kind === 'no-selector') {
        toast({ title: 'Warning', description: NO_SELECTOR, variant: 'destructive' });
      } else if (found.kind === 'service-failed') {
        toast({ title: 'Error', description: 'Failed to get service information', variant: 'destructive' });
      } else {
        toast({ title: 'Error', description: 'Failed to fetch pods for this service', variant: 'destructive' });
      }
      setPodsLoading(false);
    });
    return () => {
      live = false;
    };
  }, [open, clusterName, namespace, serviceName]);

  const close = () => {
    setChosenPort('');
    setLocalPort('');
    setChosenPod('');
    setResult(null);
    setPods([]);
    onClose();
  };

  const start = async () => {
    if (isReconMode) {
      toast(RECON_REFUSAL);
      return;
    }
    const fail = (description: string) => toast({ title: 'Error', description, variant: 'destructive' });
    if (!chosenPort) return fail('Please select a port to forward');
    if (pods.length === 0) return fail('No pods available for this service');
    if (!chosenPod) return fail('Please select a pod to forward to');
    const entry = ports.find((p) => String(p.port) === chosenPort);
    const pod = pods.find((p) => p.name === chosenPod)?.object;
    setBusy(true);
    try {
      const record = await beginPortForward({
        namespace,
        pod: chosenPod,
        service: serviceName,
        serviceNamespace: namespace,
        targetPort: entry ? String(resolveTargetPort(entry, pod)) : chosenPort,
        cluster: clusterName,
        ...(localPort ? { port: localPort } : {}),
      });
      setResult(record);
      toast({ title: 'Port Forward Started', description: `Port forward started on localhost:${record.port}` });
    } catch (e) {
      fail(e instanceof Error && e.message ? e.message : 'Failed to start port forward');
    } finally {
      setBusy(false);
    }
  };

  const disabled = busy || podsLoading;
  const address = result ? localForwardAddress(result.port) : '';
  const openAddress = () => void openExternalUrl(address).catch(() => undefined);

  return (
    <Dialog open={open} onOpenChange={(o) => !o && close()} title="Port Forward to Service" description={`Forward a local port to ${serviceName} in namespace ${namespace}`}>
      {result ? (
        <div className="space-y-2 text-sm">
          <p className="font-medium">Port Forward Active</p>
          <p>
            Local Port: <span className="font-mono">{result.port}</span>
          </p>
          <p>
            Remote Port: <span className="font-mono">{result.targetPort}</span>
          </p>
          <p>Pod: {result.pod}</p>
          <p>
            URL:{' '}
            <a
              href={address}
              onClick={(e) => {
                e.preventDefault();
                openAddress();
              }}
            >
              {address}
            </a>
          </p>
          <p>
            ID: <span className="font-mono">{result.id}</span>
          </p>
          <div className="flex justify-end gap-2 pt-2">
            <Button onClick={close}>Close</Button>
            <Button variant="primary" onClick={openAddress}>
              Open in Browser
            </Button>
          </div>
        </div>
      ) : (
        <div className="space-y-3">
          <Field label="Service Port" htmlFor="pf-service-port">
            <select id="pf-service-port" className="w-full rounded-md border border-border bg-background px-3 py-1.5 text-sm" value={chosenPort} disabled={disabled} onChange={(e) => setChosenPort(e.target.value)}>
              <option value="">Select a port to forward</option>
              {ports.map((p) => (
                <option key={`${p.port}-${p.name ?? ''}`} value={String(p.port)}>
                  {portLabel(p)}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Target Pod" htmlFor="pf-target-pod">
            <select id="pf-target-pod" className="w-full rounded-md border border-border bg-background px-3 py-1.5 text-sm" value={chosenPod} disabled={disabled || pods.length === 0} onChange={(e) => setChosenPod(e.target.value)}>
              <option value="">{podsLoading ? 'Loading pods...' : 'Select a pod'}</option>
              {pods.map((p) => (
                <option key={p.name} value={p.name}>
                  {p.name} {p.ready ? '(Ready)' : '(Not Ready)'}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Local Port" htmlFor="pf-local-port">
            <div className="flex gap-2">
              <Input id="pf-local-port" type="number" min={1024} max={65535} placeholder="Random port if empty" value={localPort} disabled={disabled} onChange={(e) => setLocalPort(e.target.value)} />
              <Button aria-label="Generate random port" disabled={disabled} onClick={() => setLocalPort(String(randomLocalPort()))}>
                Random
              </Button>
            </div>
          </Field>
          <div className="flex justify-end gap-2 pt-2">
            <Button onClick={close}>Cancel</Button>
            <Button variant="primary" disabled={disabled || !chosenPort || !chosenPod || pods.length === 0} onClick={() => void start()}>
              {busy ? 'Starting…' : 'Start Port Forward'}
            </Button>
          </div>
        </div>
      )}
    </Dialog>
  );
}
