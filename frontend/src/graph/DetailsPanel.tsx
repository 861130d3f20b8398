// The floating panel of a clicked card: its facts by kind, its conditions, a
// pod's metrics and the labels. Everything from the cluster is shown as text.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import * as service from '@/service';
import type { CanvasNode, PodMetrics, PodMetricsCpu, PodMetricsMemory } from '@/service';
import { capitalised, detailPath, imageWithTag, percentText, usageColour } from './analysis';
import { iconFor } from './icons';
import { copyText } from './copy';
import { kindOf } from './layout';

export type PanelCorner = 'Top Left' | 'Top Right' | 'Bottom Left' | 'Bottom Right';
const CORNERS: PanelCorner[] = ['Top Left', 'Top Right', 'Bottom Left', 'Bottom Right'];
const CORNER_CLASS: Record<PanelCorner, string> = {
  'Top Left': 'left-3 top-3',
  'Top Right': 'right-3 top-3',
  'Bottom Left': 'bottom-3 left-3',
  'Bottom Right': 'bottom-3 right-3',
};

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec => (typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Rec) : {});
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const str = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' || typeof v === 'boolean' ? String(v) : '');
const has = (v: unknown) => v !== undefined && v !== null && v !== '';

// The name the copy button copies: the container's, the image, else the object's.
export function copiedName(node: CanvasNode): string {
  if (node.type === 'container') return str(node.data.name);
  if (node.type === 'image') return str(node.data.image);
  return str(node.data.resourceName);
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex gap-2 py-0.5">
      <span className="w-28 shrink-0 text-muted-foreground">{label}</span>
      <span className="min-w-0 break-all text-foreground">{children}</span>
    </div>
  );
}

function count(value: unknown, of: unknown): string {
  const n = has(value) ? str(value) : '0';
  return has(of) ? `${n} / ${str(of)}` : n;
}

function Section({ title, children, open = true }: { title: string; children: ReactNode; open?: boolean }) {
  return (
    <details open={open} className="border-t border-border pt-2">
      <summary className="cursor-pointer select-none font-medium text-foreground">{title}</summary>
      <div className="pt-1">{children}</div>
    </details>
  );
}

function stateOf(status: Rec): string {
  const state = rec(status.state);
  if ('running' in state) return 'Running';
  if ('terminated' in state) return 'Terminated';
  if ('waiting' in state) return 'Waiting';
  return '';
}

function KindFacts({ node, kind }: { node: CanvasNode; kind: string }) {
  const data = node.data;
  const r = rec(rec(data.status).replicas);
  switch (kind) {
    case 'container':
      return (
        <>
          <Row label="Container Name">{str(data.name)}</Row>
          <Row label="Pod">{str(data.podName)}</Row>
        </>
      );
    case 'image':
      return (
        <>
          <Row label="Image">{str(data.image)}</Row>
          <Row label="Used by Container">{str(data.container)}</Row>
        </>
      );
    case 'pods': {
      const statuses = list(r.containerStatuses).map(rec);
      return (
        <>
          <Row label="Status">{str(r.phase)}</Row>
          <Row label="Pod IP">{str(r.podIP)}</Row>
          <Section title={`Containers (${statuses.length})`}>
            {statuses.map((c, i) => (
              <div key={`${str(c.name)}-${i}`} className="mb-1 rounded border border-border p-1.5" data-testid="panel-container">
                <div className="font-medium">{str(c.name)}</div>
                <div>Image: {imageWithTag(str(c.image))}</div>
                <div>State: {stateOf(c)}</div>
                <div>Ready: {c.ready === true ? 'Yes' : 'No'}</div>
                <div>Restarts: {str(c.restartCount) || '0'}</div>
              </div>
            ))}
          </Section>
        </>
      );
    }
    case 'deployments':
      return (
        <>
          <Row label="Available">{count(r.availableReplicas, r.replicas)}</Row>
          <Row label="Ready">{count(r.readyReplicas, r.replicas)}</Row>
          <Row label="Updated">{count(r.updatedReplicas, r.replicas)}</Row>
          <Row label="Generation">{str(r.observedGeneration)}</Row>
        </>
      );
    case 'replicasets':
      return (
        <>
          <Row label="Total">{str(r.replicas) || '0'}</Row>
          <Row label="Available">{str(r.availableReplicas) || '0'}</Row>
          <Row label="Ready">{str(r.readyReplicas) || '0'}</Row>
          <Row label="Fully Labeled">{str(r.fullyLabeledReplicas) || '0'}</Row>
          <Row label="Generation">{str(r.observedGeneration)}</Row>
        </>
      );
    case 'services': {
      const ingress = list(rec(r.loadBalancer).ingress).map(rec);
      return (
        <>
          <Row label="Service Type">{str(r.type)}</Row>
          <Row label="Cluster IP">{str(r.clusterIP)}</Row>
          {ingress.length > 0 && <Row label="LoadBalancer">{ingress.map((i) => str(i.ip) || str(i.hostname)).join(', ')}</Row>}
          <Row label="Ports">
            {list(r.ports)
              .map(rec)
              .map((p, i) => (
                <div key={i}>{`${str(p.port)} → ${str(p.targetPort)} (${str(p.protocol)})${p.name ? ` ${str(p.name)}` : ''}`}</div>
              ))}
          </Row>
        </>
      );
    }
    case 'endpoints': {
      const subsets = list(r.subsets ?? data.subsets).map(rec);
      if (subsets.length === 0) return <p className="text-muted-foreground">No endpoints found</p>;
      return (
        <Section title="Addresses">
          {subsets.map((s, i) => {
            const ready = list(s.addresses).map(rec);
            const notReady = list(s.notReadyAddresses).map(rec);
            const line = (a: Rec) => `${str(a.ip)}${rec(a.targetRef).name ? ` (${str(rec(a.targetRef).name)})` : ''}`;
            return (
              <div key={i} className="mb-1">
                {ready.length ? ready.map((a, j) => <div key={j}>{line(a)}</div>) : <div className="text-muted-foreground">No ready addresses</div>}
                {notReady.length > 0 && (
                  <div className="text-amber-700">
                    Not Ready: {notReady.map(line).join(', ')}
                  </div>
                )}
              </div>
            );
          })}
        </Section>
      );
    }
    case 'networkpolicies':
      return <p className="text-muted-foreground">Network policies define how pods communicate with each other and other network endpoints.</p>;
    case 'daemonsets':
      return (
        <>
          <Row label="Desired">{str(r.desiredNumberScheduled) || '0'}</Row>
          <Row label="Current">{str(r.currentNumberScheduled) || '0'}</Row>
          <Row label="Ready">{str(r.numberReady) || '0'}</Row>
          <Row label="Available">{str(r.numberAvailable) || '0'}</Row>
          <Row label="Updated">{str(r.updatedNumberScheduled) || '0'}</Row>
          {Number(r.numberMisscheduled) > 0 && <Row label="Misscheduled">{str(r.numberMisscheduled)}</Row>}
          <Row label="Generation">{str(r.observedGeneration)}</Row>
        </>
      );
    case 'statefulsets':
      return (
        <>
          <Row label="Total">{str(r.replicas) || '0'}</Row>
          <Row label="Available">{count(r.availableReplicas, r.replicas)}</Row>
          <Row label="Ready">{count(r.readyReplicas, r.replicas)}</Row>
          <Row label="Updated">{count(r.updatedReplicas, r.replicas)}</Row>
          <Row label="Current">{str(r.currentReplicas) || '0'}</Row>
          <Row label="Generation">{str(r.observedGeneration)}</Row>
          <Row label="Revisions">
            <div>Current: {str(r.currentRevision)}</div>
            <div>Update: {str(r.updateRevision)}</div>
          </Row>
        </>
      );
    default:
      return null;
  }
}

const CONDITION_KINDS = new Set(['pods', 'deployments', 'daemonsets', 'statefulsets']);

function Conditions({ node }: { node: CanvasNode }) {
  const conditions = list(rec(node.data.status).conditions).map(rec);
  if (conditions.length === 0) return null;
  return (
    <Section title={`Events (${conditions.length})`} open={false}>
      {conditions.map((c, i) => (
        <div key={i} className="mb-1 rounded border border-border p-1.5">
          <div className="flex justify-between">
            <span className="font-medium">{str(c.type)}</span>
            <span className={c.status === 'True' ? 'text-green-700' : 'text-muted-foreground'}>{str(c.status)}</span>
          </div>
          {has(c.reason) && <div>Reason: {str(c.reason)}</div>}
          {has(c.message) && <div className="text-muted-foreground">{str(c.message)}</div>}
        </div>
      ))}
    </Section>
  );
}

function Usage({ title, usage, requested, limit, percent }: { title: string; usage: string; requested?: string; limit?: string; percent?: number }) {
  return (
    <div className="mb-2" data-testid={`metric-${title}`}>
      <div className="flex justify-between">
        <span className="font-medium">{title}</span>
        <span>{usage}</span>
      </div>
      <div className="flex items-center gap-2">
        <span className="text-muted-foreground">Usage</span>
        <div className="h-1.5 flex-1 rounded bg-border">
          <div className={`h-1.5 rounded ${usageColour(percent)}`} style={{ width: `${Math.min(100, Math.max(0, percent ?? 0))}%` }} />
        </div>
        <span>{percentText(percent)}%</span>
      </div>
      {has(requested) && <div className="text-muted-foreground">Requested: {requested}</div>}
      {has(limit) && limit !== '0' && <div className="text-muted-foreground">Limits: {limit}</div>}
    </div>
  );
}

type MetricsState = { at: 'loading' } | { at: 'unavailable' } | { at: 'empty'; error?: string } | { at: 'shown'; metrics: PodMetrics };

export function PodMetricsSection({ cluster, namespace, pod }: { cluster: string; namespace: string; pod: string }) {
  const [state, setState] = useState<MetricsState>({ at: 'loading' });
  useEffect(() => {
    let live = true;
    setState({ at: 'loading' });
    void (async () => {
      const available = await service.isMetricsApiAvailable(cluster).catch(() => false);
      if (!live) return;
      if (!available) return setState({ at: 'unavailable' });
      try {
        const metrics = await service.getPodMetrics(cluster, namespace, pod);
        if (!live) return;
        setState(metrics && (metrics.cpu || metrics.memory) ? { at: 'shown', metrics } : { at: 'empty' });
      } catch (e) {
        console.error('pod metrics', e);
        if (live) setState({ at: 'empty', error: e instanceof Error ? e.message : String(e) });
      }
    })();
    return () => {
      live = false;
    };
  }, [cluster, namespace, pod]);

  let body: ReactNode;
  if (state.at === 'loading') body = <p className="text-muted-foreground">Loading metrics...</p>;
  else if (state.at === 'unavailable')
    body = (
      <div>
        <p className="font-medium">Metrics Not Available</p>
        <p className="text-muted-foreground">Metrics server is not setup or metrics data is not available for this resource.</p>
      </div>
    );
  else if (state.at === 'empty')
    body = (
      <div>
        <p className="text-muted-foreground">No metrics data available</p>
        {state.error && <p className="text-xs text-red-600">{state.error}</p>}
      </div>
    );
  else {
    const { cpu, memory, containers = [] } = state.metrics;
    const cpuOf = (c?: PodMetricsCpu) => c ?? { currentUsage: '' };
    const memOf = (m?: PodMetricsMemory) => m ?? { currentUsage: '' };
    body = (
      <>
        <Usage title="CPU" usage={cpuOf(cpu).currentUsage} requested={cpu?.requestedCPU} limit={cpu?.limitCPU} percent={cpu?.usagePercentage} />
        <Usage title="Memory" usage={memOf(memory).currentUsage} requested={memory?.requestedMemory} limit={memory?.limitMemory} percent={memory?.usagePercentage} />
        {containers.length > 1 && (
          <Section title="Container Breakdown">
            {containers.map((c) => (
              <div key={c.name} className="mb-1">
                <div className="font-medium">{c.name}</div>
                <div>
                  CPU: {c.cpu?.currentUsage ?? ''} ({percentText(c.cpu?.usagePercentage)}%)
                </div>
                <div>
                  Memory: {c.memory?.currentUsage ?? ''} ({percentText(c.memory?.usagePercentage)}%)
                </div>
              </div>
            ))}
          </Section>
        )}
      </>
    );
  }
  return <Section title="Metrics">{body}</Section>;
}

export function DetailsPanel({ node, cluster, onClose }: { node: CanvasNode; cluster: string; onClose(): void }) {
  const navigate = useNavigate();
  const [corner, setCorner] = useState<PanelCorner>('Top Right');
  const [menu, setMenu] = useState(false);
  const kind = kindOf(node);
  const data = node.data;
  const namespace = str(data.namespace);
  const name = str(data.resourceName);
  const labels = Object.entries(rec(data.labels));
  // Escape closes the position menu, else the panel.
  const escape = useRef({ menu, onClose });
  escape.current = { menu, onClose };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      if (escape.current.menu) setMenu(false);
      else escape.current.onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <aside
      data-testid="details-panel"
      data-corner={corner}
      className={`absolute z-20 flex max-h-[calc(100%-1.5rem)] w-80 flex-col overflow-hidden rounded-lg border border-border bg-background text-sm text-foreground shadow-lg ${CORNER_CLASS[corner]}`}
    >
      <header className="flex items-center gap-2 border-b border-border px-3 py-2">
        <img src={iconFor(kind)} alt="" className="h-6 w-6" />
        <span className="flex-1 truncate font-semibold">{capitalised(kind)}</span>
        <button type="button" aria-label="Copy resource name" title="Copy resource name" className="rounded px-1 hover:bg-muted" onClick={() => void copyText(copiedName(node))}>
          ⧉
        </button>
        <div className="relative">
          <button type="button" aria-label="Change panel position" title="Change panel position" className="rounded px-1 hover:bg-muted" onClick={() => setMenu((m) => !m)}>
            ⋮
          </button>
          {menu && (
            <div role="menu" className="absolute right-0 z-30 mt-1 w-36 rounded border border-border bg-background py-1 shadow">
              {CORNERS.map((c) => (
                <button
                  key={c}
                  type="button"
                  role="menuitem"
                  className={`block w-full px-3 py-1 text-left hover:bg-muted ${c === corner ? 'font-medium' : ''}`}
                  onClick={() => {
                    setCorner(c);
                    setMenu(false);
                  }}
                >
                  {c}
                </button>
              ))}
            </div>
          )}
        </div>
        <button type="button" aria-label="Close" className="rounded px-1 hover:bg-muted" onClick={onClose}>
          ✕
        </button>
      </header>
      <div className="space-y-1 overflow-y-auto px-3 py-2">
        {node.type === 'resource' && (
          <>
            <Row label="Name">
              <button type="button" className="text-left text-blue-700 underline" onClick={() => navigate(detailPath(kind, namespace, name))}>
                {name}
              </button>
            </Row>
            {namespace && (
              <Row label="Namespace">
                <button type="button" className="text-left text-blue-700 underline" onClick={() => navigate(detailPath('namespaces', '', namespace))}>
                  {namespace}
                </button>
              </Row>
            )}
          </>
        )}
        <KindFacts node={node} kind={kind} />
        {kind === 'pods' && namespace && name && <PodMetricsSection cluster={cluster} namespace={namespace} pod={name} />}
        {CONDITION_KINDS.has(kind) && <Conditions node={node} />}
        {node.type === 'resource' && (
          <Section title={`Labels (${labels.length})`}>
            <div className="flex flex-wrap gap-1">
              {labels.map(([k, v]) => (
                <span key={k} className="rounded bg-muted px-1.5 py-0.5 text-xs">{`${k}: ${str(v)}`}</span>
              ))}
            </div>
          </Section>
        )}
      </div>
    </aside>
  );
}
