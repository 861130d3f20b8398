// The pod list's node name: a link to the node's page with a card on hover
// that reads the node once and shows its state, capacity and system details.
import { useRef, useState } from 'react';
import { getResource } from '@/service';
import { kiText } from '../format';
import type { K8sObject } from '../types';
import { capacityKi } from './capacity';
import { Chip } from './common';

type Condition = { type?: string; status?: string };

function NodeCard({ node }: { node: K8sObject }) {
  const conditions: Condition[] = node.status?.conditions ?? [];
  const ready = conditions.find((c) => c.type === 'Ready')?.status === 'True';
  const ip = ((node.status?.addresses ?? []) as { type?: string; address?: string }[]).find((a) => a.type === 'InternalIP')?.address ?? '-';
  const cap = node.status?.capacity ?? {};
  const info = node.status?.nodeInfo ?? {};
  const rows: [string, string][] = [
    ['CPU:', String(cap.cpu ?? '-')],
    ['Memory:', kiText(capacityKi(node, 'memory'))],
    ['Pods:', String(cap.pods ?? '-')],
    ['OS:', String(info.osImage ?? '-')],
    ['Kubelet:', String(info.kubeletVersion ?? '-')],
    ['Runtime:', String(info.containerRuntimeVersion ?? '-')],
    ['Kernel:', String(info.kernelVersion ?? '-')],
    ['Internal IP:', ip],
  ];
  return (
    <>
      <div className="flex items-center justify-between gap-2">
        <span className="font-semibold">{node.metadata?.name}</span>
        <Chip tone={ready ? 'green' : 'red'}>{ready ? 'Ready' : 'NotReady'}</Chip>
      </div>
      <div className="text-xs text-muted-foreground">
        InternalIP <span className="font-mono">{ip}</span>
      </div>
      <dl className="mt-2 grid grid-cols-[auto_1fr] gap-x-3 gap-y-0.5 text-xs">
        {rows.map(([label, value]) => (
          <div key={label} className="contents">
            <dt className="text-muted-foreground">{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      <div className="mt-2 text-xs font-semibold">Conditions</div>
      <div className="mt-1 flex flex-wrap gap-1">
        {conditions.map((c) => (
          <Chip key={c.type} tone={(c.type === 'Ready') === (c.status === 'True') ? 'green' : 'red'}>{`${c.type}: ${c.status}`}</Chip>
        ))}
      </div>
    </>
  );
}

export function NodeHoverCard({ name, cluster, onOpen }: { name: string; cluster: string; onOpen(): void }) {
  const [open, setOpen] = useState(false);
  const [node, setNode] = useState<K8sObject | null>(null);
  const [failed, setFailed] = useState(false);
  const asked = useRef(false);
  const show = () => {
    setOpen(true);
    if (asked.current || !cluster) return;
    asked.current = true;
    getResource<K8sObject>(cluster, 'nodes', name)
      .then(setNode)
      .catch((error: unknown) => {
        console.error(error);
        setFailed(true);
      });
  };
  return (
    <span className="relative inline-block" onMouseEnter={show} onMouseLeave={() => setOpen(false)}>
      <button
        type="button"
        className="text-primary hover:underline"
        onClick={(e) => {
          e.stopPropagation();
          onOpen();
        }}
      >
        {name}
      </button>
      {open && (
        <div role="tooltip" aria-label={`Node ${name}`} className="absolute left-0 top-full z-40 mt-1 w-72 rounded-md border border-border bg-background p-3 text-left text-sm shadow-lg">
          {node ? <NodeCard node={node} /> : <div className="text-xs text-muted-foreground">{failed ? 'Failed to load node' : 'Loading...'}</div>}
          <div className="mt-2 border-t border-border pt-1 text-xs text-muted-foreground">Click to view node details page</div>
        </div>
      )}
    </span>
  );
}
