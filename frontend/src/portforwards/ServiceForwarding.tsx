// Where the service detail screen starts forwards: the "Port Forward" header
// button with its dialog, and the forward button beside each port of the
// "Networking" card.
import { useState } from 'react';
import { Button } from '@/ui/dialog';
import { PortForwardButton } from './PortForwardButton';
import { PortForwardDialog } from './PortForwardDialog';
import type { ServicePortEntry } from './targets';

export interface ServiceForwardingProps {
  clusterName: string;
  namespace: string;
  serviceName: string;
  type?: string;
  ports: (ServicePortEntry & { nodePort?: number })[];
}

// ExternalName services point at a name outside the cluster: no pod to forward to.
export function forwardable(type: string | undefined): boolean {
  return type !== 'ExternalName';
}

export function ServicePortForwardAction({ clusterName, namespace, serviceName, type, ports }: ServiceForwardingProps) {
  const [open, setOpen] = useState(false);
  if (!clusterName || !forwardable(type) || ports.length === 0) return null;
  return (
    <>
      <Button onClick={() => setOpen(true)}>Port Forward</Button>
      <PortForwardDialog open={open} onClose={() => setOpen(false)} clusterName={clusterName} namespace={namespace} serviceName={serviceName} ports={ports} />
    </>
  );
}

// One line per port, each with its forward button.
export function ServicePortsList({ clusterName, namespace, serviceName, type, ports }: ServiceForwardingProps) {
  if (ports.length === 0) return <>None</>;
  const buttons = Boolean(clusterName) && forwardable(type);
  return (
    <ul className="space-y-1">
      {ports.map((p) => (
        <li key={`${p.port}-${p.name ?? ''}-${p.protocol ?? ''}`} className="flex items-center gap-2">
          <span className="font-mono text-xs">
            {p.name ? `${p.name}: ` : ''}
            {p.port}→{p.targetPort ?? p.port}/{p.protocol ?? 'TCP'}
            {p.nodePort ? ` (node ${p.nodePort})` : ''}
          </span>
          {buttons && <PortForwardButton clusterName={clusterName} namespace={namespace} serviceName={serviceName} port={p.port} targetPort={p.targetPort ?? p.port} />}
        </li>
      ))}
    </ul>
  );
}
