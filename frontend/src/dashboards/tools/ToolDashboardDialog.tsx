// Finds an observability tool in the cluster and opens its dashboard through a
// port forward to one of its pods.
import { useEffect, useState } from 'react';
import { RECON_REFUSAL, useReconMode } from '@/app/recon/ReconModeProvider';
import { choosePod, randomLocalPort, resolveTargetPort, servicePods, type PodChoice } from '@/portforwards/targets';
import { beginPortForward, localForwardAddress, lookupTool, type PortForwardRecord, type ToolInstance, type ToolPort } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { useTerminal } from '@/terminal/TerminalProvider';
import { Button, Dialog, Field, Input } from '@/ui/dialog';
import { pickPort, portChoiceLabel, serviceNameOf, toolDisplayName } from './tool-rules';

const SELECT = 'w-full rounded-md border border-border bg-background px-3 py-1.5 text-sm';

function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

function CopyRow({ label, value }: { label: string; value: string }) {
  const copy = () =>
    navigator.clipboard.writeText(value).then(
      () => toast({ title: 'Copied!', description: 'Text copied to clipboard' }),
      () => toast({ title: 'Error', description: 'Failed to copy to clipboard', variant: 'destructive' }),
    );
  return (
    <div className="flex items-center justify-between gap-2 text-sm">
      <span className="text-muted-foreground">{label}</span>
      <span className="flex min-w-0 items-center gap-1">
        <span className="truncate font-mono text-xs">{value}</span>
        <button type="button" aria-label={`Copy ${label}`} className="rounded px-1 text-xs hover:bg-muted" onClick={() => void copy()}>
          ⧉
        </button>
      </span>
    </div>
  );
}

export interface ToolDashboardDialogProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  tool: string;
  cluster: string;
  // For a tool with its own rules (Argo CD): its name, its port choice, no local-port
  // field (the service picks one), and its own way of opening the address, which
  // leaves the dialog open.
  displayName?: string;
  choosePort?: typeof pickPort;
  withLocalPort?: boolean;
  openAddress?(localPort: string): void;
}

export function ToolDashboardDialog({ open, onOpenChange, tool, cluster, displayName, choosePort = pickPort, withLocalPort = true, openAddress }: ToolDashboardDialogProps) {
  const name = displayName ?? toolDisplayName(tool);
  const { isReconMode } = useReconMode();
  const { openBrowserWithUrl } = useTerminal();
  const [finding, setFinding] = useState(false);
  const [lookupError, setLookupError] = useState(false);
  const [instances, setInstances] = useState<ToolInstance[]>([]);
  const [instance, setInstance] = useState<ToolInstance | null>(null);
  const [port, setPort] = useState<ToolPort | null>(null);
  const [pods, setPods] = useState<PodChoice[]>([]);
  const [podsLoading, setPodsLoading] = useState(false);
  const [pod, setPod] = useState('');
  const [localPort, setLocalPort] = useState('');
  const [busy, setBusy] = useState(false);
  const [forward, setForward] = useState<PortForwardRecord | null>(null);

  const clear = () => {
    setInstances([]);
    setInstance(null);
    setPort(null);
    setPods([]);
    setPod('');
    setLocalPort('');
    setForward(null);
    setLookupError(false);
  };

  const loadPods = async (chosen: ToolInstance) => {
    setPodsLoading(true);
    try {
      const found = await servicePods(cluster, chosen.namespace, serviceNameOf(chosen.serviceAddress));
      const list = found.kind === 'pods' ? found.pods : [];
      setPods(list);
      setPod(choosePod(list)?.name ?? '');
    } finally {
      setPodsLoading(false);
    }
  };

  const select = (chosen: ToolInstance, fallBackToFirst: boolean) => {
    setInstance(chosen);
    setPort(choosePort(chosen.ports, fallBackToFirst) ?? null);
    setPod('');
    setPods([]);
    setLocalPort('');
    void loadPods(chosen);
  };

  useEffect(() => {
    if (!open || !cluster) return;
    let live = true;
    clear();
    setFinding(true);
    lookupTool(cluster, tool)
      .then((found) => {
        if (!live) return;
        setInstances(found);
        if (found.length === 1 && found[0]) select(found[0], false);
      })
      .catch((e: unknown) => {
        if (!live) return;
        console.error(e);
        setLookupError(true);
      })
      .finally(() => live && setFinding(false));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, cluster, tool]);

  const close = () => {
    clear();
    onOpenChange(false);
  };

  const start = async () => {
    if (!instance || !port || !pod) {
      toast({ title: 'Error', description: 'Please select instance, port, and pod', variant: 'destructive' });
      return;
    }
    if (isReconMode) {
      toast(RECON_REFUSAL);
      return;
    }
    setBusy(true);
    try {
      const podObject = pods.find((p) => p.name === pod)?.object;
      const targetPort = resolveTargetPort({ port: port.port, targetPort: port.targetPort, name: port.name, protocol: port.protocol }, podObject);
      const started = await beginPortForward({
        namespace: instance.namespace,
        pod,
        service: serviceNameOf(instance.serviceAddress),
        serviceNamespace: instance.namespace,
        targetPort: String(targetPort),
        cluster,
        ...(localPort.trim() ? { port: localPort.trim() } : {}),
      });
      setForward(started);
      toast({ title: 'Port Forward Started', description: `${name} dashboard available on localhost:${started.port}` });
    } catch (e) {
      toast({ title: 'Error', description: messageOf(e, 'Failed to start port forward'), variant: 'destructive' });
    } finally {
      setBusy(false);
    }
  };

  const address = forward ? localForwardAddress(forward.port) : '';
  const openInBrowser = () => {
    if (openAddress && forward) {
      openAddress(forward.port);
      return;
    }
    openBrowserWithUrl(address, `${name} Dashboard`);
    close();
  };

  return (
    <Dialog open={open} onOpenChange={(next) => (next ? onOpenChange(true) : close())} title={`Open ${name} Dashboard`} description={`Connect to ${name} dashboard in cluster ${cluster}`}>
      {finding && <p className="text-sm text-muted-foreground">{`Finding ${name} instances...`}</p>}
      {!finding && lookupError && (
        <div role="alert" className="rounded-md border border-red-500/40 p-3 text-sm">
          <p className="font-semibold">Error</p>
          <p>{`Failed to find ${name} instances`}</p>
        </div>
      )}
      {!finding && !lookupError && instances.length === 0 && (
        <div className="rounded-md border border-border p-3 text-sm">
          <p className="font-semibold">No instances found</p>
          <p className="text-muted-foreground">{`No ${name} instances found in cluster ${cluster}`}</p>
        </div>
      )}
      {forward ? (
        <div className="space-y-2 rounded-md border border-green-500/40 bg-green-500/5 p-3 text-sm">
          <p className="font-semibold text-green-700 dark:text-green-400">{`${name} Dashboard Active`}</p>
          <p>
            <span className="text-muted-foreground">Local Port: </span>
            {forward.port}
          </p>
          <p>
            <span className="text-muted-foreground">Pod: </span>
            {forward.pod || pod}
          </p>
          <p>
            <span className="text-muted-foreground">URL: </span>
            <a
              href={address}
              className="text-primary underline"
              onClick={(e) => {
                e.preventDefault();
                openInBrowser();
              }}
            >
              {address}
            </a>
          </p>
        </div>
      ) : (
        instances.length > 0 && (
          <div className="space-y-4">
            {instances.length > 1 && (
              <Field label="Instance" htmlFor="tool-instance">
                <select
                  id="tool-instance"
                  className={SELECT}
                  value={instance ? instances.indexOf(instance) : ''}
                  onChange={(e) => {
                    const chosen = instances[Number(e.target.value)];
                    if (chosen) select(chosen, true);
                  }}
                >
                  <option value="" disabled>
                    Select instance
                  </option>
                  {instances.map((i, index) => (
                    <option key={`${i.serviceAddress}-${index}`} value={index}>{`${i.serviceAddress} (${i.namespace})`}</option>
                  ))}
                </select>
              </Field>
            )}
            {instance && podsLoading && <p className="text-sm text-muted-foreground">Loading pods...</p>}
            {instance && pods.length > 1 && (
              <Field label="Pod" htmlFor="tool-pod">
                <select id="tool-pod" className={SELECT} value={pod} onChange={(e) => setPod(e.target.value)}>
                  {pods.map((p) => (
                    <option key={p.name} value={p.name}>{`${p.name} ${p.ready ? '(Ready)' : '(Not Ready)'}`}</option>
                  ))}
                </select>
              </Field>
            )}
            {instance && instance.ports.length > 1 && (
              <Field label="Port" htmlFor="tool-port">
                <select
                  id="tool-port"
                  className={SELECT}
                  value={port ? instance.ports.indexOf(port) : ''}
                  onChange={(e) => setPort(instance.ports[Number(e.target.value)] ?? null)}
                >
                  <option value="" disabled>
                    Select port
                  </option>
                  {instance.ports.map((p, index) => (
                    <option key={`${p.port}-${index}`} value={index}>
                      {portChoiceLabel(p)}
                    </option>
                  ))}
                </select>
              </Field>
            )}
            {instance && withLocalPort && (
              <Field label="Local Port" htmlFor="tool-local-port">
                <div className="flex gap-2">
                  <Input id="tool-local-port" type="number" placeholder="Random (Auto-assign)" value={localPort} onChange={(e) => setLocalPort(e.target.value)} />
                  <Button onClick={() => setLocalPort(String(randomLocalPort()))}>Generate Random Port</Button>
                </div>
              </Field>
            )}
            {instance && (
              <div className="space-y-1 rounded-md border border-border p-3">
                <CopyRow label="Service" value={instance.serviceAddress} />
                <CopyRow label="Namespace" value={instance.namespace} />
                <CopyRow label="Type" value={instance.serviceType ?? ''} />
                <CopyRow label="Target Port" value={port ? String(port.targetPort ?? port.port) : ''} />
              </div>
            )}
          </div>
        )
      )}
      <div className="mt-6 flex justify-end gap-2">
        {forward ? (
          <>
            <Button onClick={close}>Close</Button>
            <Button variant="primary" onClick={openInBrowser}>
              Open in Browser
            </Button>
          </>
        ) : (
          <>
            <Button onClick={close}>Cancel</Button>
            <Button variant="primary" disabled={busy || !instance || !port || !pod} onClick={() => void start()}>
              Open Dashboard
            </Button>
          </>
        )}
      </div>
    </Dialog>
  );
}
