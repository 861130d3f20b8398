// The drift panel: a bottom drawer that compares workloads with a baseline,
// attribute by attribute and container by container. Its choices are kept
// in local storage and cleared when the current cluster changes.
import { Fragment, useEffect, useMemo, useRef, useState } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { getResource, listResources } from '@/service';
import { Button, Dialog, Input } from '@/ui/dialog';
import { useDriftAnalysis } from '../DriftAnalysisProvider';
import type { K8sObject } from '../types';
import {
  CONTAINER_ROWS,
  containerCell,
  containersOf,
  DRIFT_KINDS,
  DRIFT_STATE_KEY,
  driftKindOf,
  firstLabel,
  labelsDrift,
  parseReference,
  readDriftState,
  type DriftStored,
} from './drift-rules';

interface Candidate {
  reference: string;
  label: string;
  name: string;
  namespace: string;
}

async function resolve(cluster: string, reference: string): Promise<K8sObject> {
  const { namespace, kind, name } = parseReference(reference);
  const def = driftKindOf(kind);
  try {
    return await getResource<K8sObject>(cluster, def.plural, name, namespace, def.group || undefined, def.version);
  } catch {
    throw new Error(`Resource not found: ${name}`);
  }
}

const DRIFT = 'bg-amber-500/20 font-medium text-amber-700 dark:text-amber-300';

export function DriftPanel() {
  const drift = useDriftAnalysis();
  const { currentContext } = useCluster();
  const cluster = currentContext?.name ?? '';
  const [height, setHeight] = useState(45);
  const [tab, setTab] = useState<'services' | 'helm'>('services');
  const [candidates, setCandidates] = useState<Candidate[]>([]);
  const [objects, setObjects] = useState<Map<string, K8sObject>>(new Map());
  const [search, setSearch] = useState('');
  const [activeTab, setActiveTab] = useState<DriftStored['activeTab']>('attributes');
  const [showOnlyDrift, setShowOnlyDrift] = useState(false);
  const [labels, setLabels] = useState<K8sObject | null>(null);
  const [open, setOpen] = useState<Set<string>>(new Set());
  const dragging = useRef(false);
  const lastCluster = useRef(cluster);
  const restored = useRef(false);

  // Opened without a baseline: the stored state comes back.
  useEffect(() => {
    if (restored.current) return;
    restored.current = true;
    const stored = readDriftState();
    if (!stored) return;
    if (!drift.baselineResource && stored.baselineResource) {
      drift.setBaselineResource(stored.baselineResource);
      drift.setComparedResources(stored.comparedResources);
    }
    setActiveTab(stored.activeTab === 'metrics' ? 'metrics' : 'attributes');
    setShowOnlyDrift(Boolean(stored.showOnlyDrift));
  }, [drift]);

  useEffect(() => {
    if (!restored.current) return;
    const state: DriftStored = { baselineResource: drift.baselineResource, comparedResources: drift.comparedResources, activeTab, showOnlyDrift };
    window.localStorage.setItem(DRIFT_STATE_KEY, JSON.stringify(state));
  }, [drift.baselineResource, drift.comparedResources, activeTab, showOnlyDrift]);

  // Another cluster: nothing of the last one stays.
  useEffect(() => {
    if (lastCluster.current && cluster && lastCluster.current !== cluster) {
      drift.clearDriftCheck();
      window.localStorage.removeItem(DRIFT_STATE_KEY);
    }
    lastCluster.current = cluster;
  }, [cluster, drift]);

  useEffect(() => {
    if (!cluster) return;
    let live = true;
    void Promise.all(
      DRIFT_KINDS.map((kind) =>
        listResources<K8sObject>(cluster, kind.plural, { apiVersion: kind.version, ...(kind.group ? { apiGroup: kind.group } : {}) })
          .then((items) =>
            items.map((o) => ({
              reference: `${o.metadata?.namespace ?? ''}/${kind.label.slice(0, -1)}/${o.metadata?.name ?? ''}`,
              label: kind.label,
              name: o.metadata?.name ?? '',
              namespace: o.metadata?.namespace ?? '',
            })),
          )
          .catch((error) => {
            console.error(`Failed to fetch ${kind.label}:`, error);
            return [] as Candidate[];
          }),
      ),
    ).then((lists) => live && setCandidates(lists.flat()));
    return () => {
      live = false;
    };
  }, [cluster]);

  const references = useMemo(() => [drift.baselineResource, ...drift.comparedResources].filter(Boolean), [drift.baselineResource, drift.comparedResources]);
  useEffect(() => {
    if (!cluster) return;
    let live = true;
    void Promise.all(references.map(async (r) => [r, await resolve(cluster, r)] as const))
      .then((pairs) => live && setObjects(new Map(pairs)))
      .catch((error) => {
        console.error('Failed to fetch resource details:', error);
        if (live) setObjects(new Map());
      });
    return () => {
      live = false;
    };
  }, [cluster, references]);

  useEffect(() => {
    const move = (event: PointerEvent) => {
      if (!dragging.current) return;
      const share = ((window.innerHeight - event.clientY) / window.innerHeight) * 100;
      setHeight(Math.round(Math.min(90, Math.max(20, share))));
    };
    const up = () => (dragging.current = false);
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
  }, []);

  const needle = search.toLowerCase();
  const filtered = candidates.filter((c) => !needle || c.name.toLowerCase().includes(needle) || c.namespace.toLowerCase().includes(needle));
  const options = (exclude: string[]) =>
    DRIFT_KINDS.map((kind) => (
      <optgroup key={kind.label} label={kind.label}>
        {filtered
          .filter((c) => c.label === kind.label && !exclude.includes(c.reference))
          .map((c) => (
            <option key={c.reference} value={c.reference}>
              {c.name} — {cluster} &gt; {c.namespace}
            </option>
          ))}
      </optgroup>
    ));

  const baseline = objects.get(drift.baselineResource);
  const compared = drift.comparedResources.map((r) => [r, objects.get(r)] as const);
  const columns = baseline ? [[drift.baselineResource, baseline] as const, ...compared] : [];

  return (
    <section aria-label="Drift Analysis" style={{ height: `${height}vh` }} className="fixed inset-x-0 bottom-7 z-40 flex flex-col border-t border-border bg-background text-foreground shadow-2xl">
      <div role="separator" aria-orientation="horizontal" aria-label="Resize drift panel" onPointerDown={() => (dragging.current = true)} className="h-1.5 cursor-row-resize bg-border/60 hover:bg-primary/50" />
      <div className="flex items-center gap-2 border-b border-border px-3 py-1">
        <h2 className="font-semibold">Drift Analysis</h2>
        <div role="tablist" className="flex gap-1 text-xs">
          {(
            [
              ['services', 'Services'],
              ['helm', 'Helm Releases'],
            ] as const
          ).map(([value, label]) => (
            <button key={value} type="button" role="tab" aria-selected={tab === value} className={`rounded px-2 py-1 ${tab === value ? 'bg-muted font-medium' : ''}`} onClick={() => setTab(value)}>
              {label}
            </button>
          ))}
        </div>
        <span className="flex-1" />
        <button type="button" aria-label="Close drift analysis" className="rounded px-2 hover:bg-muted" onClick={drift.closeDriftAnalysis}>
          ×
        </button>
      </div>
      {tab === 'helm' ? (
        <div className="p-4 text-sm">
          <p className="font-semibold">Helm Release Drift Analysis</p>
          <p className="text-muted-foreground">To be implemented</p>
        </div>
      ) : (
        <div className="min-h-0 flex-1 overflow-auto p-3 text-sm">
          <div className="mb-3 flex flex-wrap items-end gap-3">
            <Input className="w-56" placeholder="Search resources..." aria-label="Search resources..." value={search} onChange={(e) => setSearch(e.target.value)} />
            <label className="flex flex-col text-xs">
              Comparison Baseline
              <select
                aria-label="Comparison Baseline"
                className="rounded border border-border bg-background px-1 py-1"
                value={drift.baselineResource}
                onChange={(e) => {
                  drift.setBaselineResource(e.target.value);
                  drift.setComparedResources([]);
                }}
              >
                <option value="">Select comparison baseline</option>
                {options([])}
              </select>
              {drift.baselineResource && <span className="text-muted-foreground">Kind: {parseReference(drift.baselineResource).kind}</span>}
            </label>
            <label className="flex flex-col text-xs">
              Compared Resources
              <select
                aria-label="Compared Resources"
                className="rounded border border-border bg-background px-1 py-1"
                value=""
                disabled={!drift.baselineResource}
                onChange={(e) => e.target.value && drift.addToDriftCheck(e.target.value)}
              >
                <option value="">Select resources to compare</option>
                {options(references)}
              </select>
            </label>
            {filtered.length === 0 && <span className="text-xs text-muted-foreground">No resource found.</span>}
            <Button small onClick={drift.clearDriftCheck}>
              Reset
            </Button>
            <span className="flex-1" />
            <Button small variant={activeTab === 'attributes' ? 'primary' : 'outline'} onClick={() => setActiveTab('attributes')}>
              Attributes Comparison
            </Button>
            <Button small variant={activeTab === 'metrics' ? 'primary' : 'outline'} onClick={() => setActiveTab('metrics')}>
              Metrics Comparison
            </Button>
            <label className="flex items-center gap-1 text-xs">
              <input type="checkbox" checked={showOnlyDrift} onChange={(e) => setShowOnlyDrift(e.target.checked)} />
              Show only drift
            </label>
          </div>
          {!drift.baselineResource ? (
            <div className="p-6 text-center text-muted-foreground">
              <p>No resources were added,</p>
              <p>please add a resource for comparison</p>
              <p className="mt-2 font-medium text-foreground">Add Baseline Resource</p>
            </div>
          ) : (
            baseline && (
              <>
                <h3 className="mb-1 font-semibold">Resource Attributes</h3>
                <table className="mb-4 w-full text-left text-xs" data-drift-table>
                  <thead>
                    <tr className="border-b border-border">
                      <th className="px-2 py-1">Resource/Attribute</th>
                      {columns.map(([r, o], i) => (
                        <th key={r} className="px-2 py-1">
                          {o?.metadata?.name ?? parseReference(r).name}
                          {i > 0 && (
                            <button type="button" aria-label={`Remove ${parseReference(r).name}`} className="ml-1 text-muted-foreground" onClick={() => drift.removeFromDriftCheck(r)}>
                              ×
                            </button>
                          )}
                        </th>
                      ))}
                    </tr>
                  </thead>
                  <tbody>
                    {(
                      [
                        ['Cluster', () => cluster],
                        ['Namespace', (o: K8sObject) => o.metadata?.namespace ?? '-'],
                        ['Kind', (o: K8sObject) => o.kind ?? '-'],
                        ['Desired Replicas', (o: K8sObject) => (o.spec?.replicas !== undefined ? String(o.spec.replicas) : '-')],
                        ['Containers', (o: K8sObject) => containersOf(o).map((c) => c.name).join(', ') || '-'],
                      ] as [string, (o: K8sObject) => string][]
                    ).map(([label, read]) => (
                      <tr key={label} className="border-b border-border/50">
                        <td className="px-2 py-1 font-medium">{label}</td>
                        {columns.map(([r, o]) => {
                          const text = o ? read(o) : '-';
                          return (
                            <td key={r} className={`px-2 py-1 ${o && o !== baseline && text !== read(baseline) ? DRIFT : ''}`}>
                              {text}
                            </td>
                          );
                        })}
                      </tr>
                    ))}
                    <tr className="border-b border-border/50">
                      <td className="px-2 py-1 font-medium">Labels</td>
                      {columns.map(([r, o]) =>
                        o === baseline || !o ? (
                          <td key={r} className="px-2 py-1">
                            {firstLabel(baseline)}
                          </td>
                        ) : (
                          <td key={r} className={`px-2 py-1 ${labelsDrift(baseline, o) ? DRIFT : ''}`}>
                            <button type="button" onClick={() => setLabels(o)}>
                              {firstLabel(o)} {labelsDrift(baseline, o) ? '⚠' : ''}
                            </button>
                          </td>
                        ),
                      )}
                    </tr>
                  </tbody>
                </table>
                <h3 className="mb-1 font-semibold">Container Attributes</h3>
                <table className="w-full text-left text-xs" data-container-table>
                  <tbody>
                    {containersOf(baseline).map((container) => (
                      <Fragment key={container.name}>
                        <tr className="border-b border-border">
                          <td colSpan={columns.length + 1} className="px-2 py-1">
                            <button
                              type="button"
                              className="font-semibold"
                              aria-expanded={open.has(container.name)}
                              onClick={() =>
                                setOpen((set) => {
                                  const next = new Set(set);
                                  if (next.has(container.name)) next.delete(container.name);
                                  else next.add(container.name);
                                  return next;
                                })
                              }
                            >
                              {open.has(container.name) ? '▾' : '▸'} {container.name}
                            </button>
                          </td>
                        </tr>
                        {open.has(container.name) && (
                          <>
                            <tr className="text-muted-foreground">
                              <td className="px-2 py-1">Service/Attribute</td>
                              {columns.map(([r, o]) => (
                                <td key={r} className="px-2 py-1">
                                  {o?.metadata?.name}
                                </td>
                              ))}
                            </tr>
                            {CONTAINER_ROWS.map(([label, read]) => (
                              <tr key={label} className="border-b border-border/50">
                                <td className="px-2 py-1 font-medium">{label}</td>
                                {columns.map(([r, o]) => {
                                  if (!o) return <td key={r} />;
                                  const cell = o === baseline ? { text: read(container), drift: false } : containerCell(baseline, o, container.name, read);
                                  return (
                                    <td key={r} className={`px-2 py-1 ${cell.drift ? DRIFT : ''}`} data-drift={cell.drift ? 'true' : undefined}>
                                      {cell.text}
                                    </td>
                                  );
                                })}
                              </tr>
                            ))}
                          </>
                        )}
                      </Fragment>
                    ))}
                  </tbody>
                </table>
              </>
            )
          )}
        </div>
      )}
      <Dialog open={labels !== null} onOpenChange={(o) => !o && setLabels(null)} title="Labels">
        <div className="grid grid-cols-2 gap-3 text-xs">
          <div>
            <p className="font-semibold">Baseline:</p>
            <pre>{JSON.stringify(baseline?.metadata?.labels ?? {}, null, 2)}</pre>
          </div>
          <div>
            <p className="font-semibold">Compared:</p>
            <pre>{JSON.stringify(labels?.metadata?.labels ?? {}, null, 2)}</pre>
          </div>
        </div>
      </Dialog>
    </section>
  );
}
