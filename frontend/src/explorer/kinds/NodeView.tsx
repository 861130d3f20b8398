// The node list's shared view state: the usage read from the metrics API
// and the node the summary cards show, with the cells and cards that use it.
import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { kiText, nameOf } from '../format';
import { useNodeMetrics, type NodeUsage } from '../metrics';
import type { K8sObject } from '../types';
import { barColour, capacityCores, capacityKi, kiIn, type Unit } from './capacity';

interface NodeViewValue {
  usage: Map<string, NodeUsage> | undefined;
  setUsage(usage: Map<string, NodeUsage> | undefined): void;
  selected: string | null;
  select(name: string): void;
}

const NodeView = createContext<NodeViewValue | null>(null);

export function NodeViewProvider({ children }: { children: ReactNode }) {
  const [usage, setUsage] = useState<Map<string, NodeUsage>>();
  const [selected, select] = useState<string | null>(null);
  return <NodeView.Provider value={{ usage, setUsage, selected, select }}>{children}</NodeView.Provider>;
}

export const useNodeView = () => useContext(NodeView);

// Usage over capacity: the percentage and the consumed share of the capacity.
export interface NodeUse {
  percentage: number;
  consumed: number;
}

export function nodeUse(o: K8sObject, usage: NodeUsage | undefined): { cpu: NodeUse; memory: NodeUse } | undefined {
  if (!usage) return undefined;
  const of = (used: number, capacity: number): NodeUse => {
    const percentage = capacity > 0 ? (used / capacity) * 100 : 0;
    return { percentage, consumed: (percentage / 100) * capacity };
  };
  return { cpu: of(usage.cpu, capacityCores(o)), memory: of(usage.memoryKi, capacityKi(o, 'memory')) };
}

function useUse(o: K8sObject) {
  return nodeUse(o, useNodeView()?.usage?.get(nameOf(o)));
}

export function NodeCpuCell({ node }: { node: K8sObject }) {
  const use = useUse(node);
  const cores = Math.floor(capacityCores(node));
  if (!use) return <>{cores}</>;
  return (
    <span>
      {`${use.cpu.consumed.toFixed(2)} / ${cores}`} <span className="text-muted-foreground">{`(${use.cpu.percentage.toFixed(1)}%)`}</span>
    </span>
  );
}

export function NodeMemoryCell({ node }: { node: K8sObject }) {
  const use = useUse(node);
  const capacity = kiText(capacityKi(node, 'memory'));
  if (!use) return <>{capacity}</>;
  return (
    <div className="text-xs">
      <div>{capacity}</div>
      <div className="text-muted-foreground">{`${kiText(use.memory.consumed)} (${use.memory.percentage.toFixed(1)}%)`}</div>
    </div>
  );
}

function Bar({ percentage }: { percentage: number }) {
  return (
    <div className="mt-2 h-1.5 rounded bg-muted" role="meter" aria-valuenow={Math.round(percentage)} aria-valuemin={0} aria-valuemax={100}>
      <div className="h-1.5 rounded" style={{ width: `${Math.min(percentage, 100)}%`, background: barColour(percentage) }} />
    </div>
  );
}

function UnitSwitch({ title, unit, onChange }: { title: string; unit: Unit; onChange(unit: Unit): void }) {
  return (
    <div className="flex gap-1" role="group" aria-label={`${title} unit`}>
      {(['MiB', 'GiB'] as const).map((u) => (
        <button key={u} type="button" aria-pressed={unit === u} className={`rounded px-1.5 text-xs ${unit === u ? 'bg-primary text-primary-foreground' : 'bg-muted'}`} onClick={() => onChange(u)}>
          {u}
        </button>
      ))}
    </div>
  );
}

function Card({ title, node, children, unit }: { title: string; node: string; children: ReactNode; unit?: ReactNode }) {
  return (
    <section aria-label={title} className="rounded-md border border-border p-3">
      <div className="flex items-center justify-between text-xs text-muted-foreground">
        <span>
          {title} · {node}
        </span>
        {unit}
      </div>
      {children}
    </section>
  );
}

// The three cards over the node table: the selected node, else the first.
export function NodeCards({ rows }: { rows: K8sObject[] }) {
  const view = useNodeView();
  const { currentContext, isMetricsServerInstalled } = useCluster();
  const usage = useNodeMetrics(currentContext?.name ?? null, rows, isMetricsServerInstalled);
  const setUsage = view?.setUsage;
  useEffect(() => setUsage?.(usage), [setUsage, usage]);
  const [memoryUnit, setMemoryUnit] = useState<Unit>('GiB');
  const [diskUnit, setDiskUnit] = useState<Unit>('GiB');
  const node = rows.find((r) => nameOf(r) === view?.selected) ?? rows[0];
  if (!node) return null;
  const use = nodeUse(node, usage?.get(nameOf(node)));
  const name = nameOf(node);
  return (
    <div className="grid grid-cols-3 gap-3" aria-label="Node summary">
      <Card title="CPU" node={name}>
        <div className="text-lg font-semibold">{`${Math.floor(capacityCores(node))} cores`}</div>
        {use && (
          <>
            <div className="text-xs text-muted-foreground">{`${use.cpu.consumed.toFixed(2)} cores used (${use.cpu.percentage.toFixed(1)}%)`}</div>
            <Bar percentage={use.cpu.percentage} />
          </>
        )}
      </Card>
      <Card title="Memory" node={name} unit={<UnitSwitch title="Memory" unit={memoryUnit} onChange={setMemoryUnit} />}>
        <div className="text-lg font-semibold">{kiIn(capacityKi(node, 'memory'), memoryUnit)}</div>
        {use && (
          <>
            <div className="text-xs text-muted-foreground">{`${kiIn(use.memory.consumed, memoryUnit)} used (${use.memory.percentage.toFixed(1)}%)`}</div>
            <Bar percentage={use.memory.percentage} />
          </>
        )}
      </Card>
      <Card title="Disk" node={name} unit={<UnitSwitch title="Disk" unit={diskUnit} onChange={setDiskUnit} />}>
        <div className="text-lg font-semibold">{kiIn(capacityKi(node, 'ephemeral-storage'), diskUnit)}</div>
      </Card>
    </div>
  );
}
