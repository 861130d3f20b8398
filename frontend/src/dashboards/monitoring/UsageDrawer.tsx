// The top pods by memory or by CPU, from Prometheus, in a side drawer
// (`MemoryUsageDrawer` and `CpuUsageDrawer`).
import { useCallback, useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useNamespace } from '@/clusters/NamespaceProvider';
import { prometheusQuery } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { Button } from '@/ui/dialog';
import type { ServiceConnection } from '../tools/connection';
import { shownPods, tileShade, usageSummary, type DrawerSort } from './drawer-rules';
import { cpuText, memoryText, millicores, podValues, topCpuQuery, topMemoryQuery, type PodValue } from './queries';
import { SideDrawer } from './SideDrawer';

type Kind = 'memory' | 'cpu';

const TEXTS: Record<Kind, { title: string; failure: string; empty: string; usage: string; format: (v: number) => string; query: (n: number) => string }> = {
  memory: { title: 'Memory Usage', failure: 'Failed to fetch memory usage data', empty: 'No memory data available', usage: 'Memory Usage', format: memoryText, query: topMemoryQuery },
  cpu: { title: 'CPU Usage', failure: 'Failed to fetch CPU usage data', empty: 'No CPU data available', usage: 'CPU Usage', format: cpuText, query: topCpuQuery },
};

const SIZES = [10, 20, 50, 100];

interface Props {
  open: boolean;
  onOpenChange(open: boolean): void;
  cluster: string;
  connection: ServiceConnection;
}

function UsageDrawer({ kind, open, onOpenChange, cluster, connection }: Props & { kind: Kind }) {
  const texts = TEXTS[kind];
  const navigate = useNavigate();
  const { selectedNamespaces } = useNamespace();
  const [n, setN] = useState(10);
  const [sort, setSort] = useState<DrawerSort>('usage');
  const [pods, setPods] = useState<PodValue[]>([]);
  const [loading, setLoading] = useState(false);

  const load = useCallback(async () => {
    if (!cluster) return;
    setLoading(true);
    try {
      const reply = await prometheusQuery(cluster, connection, texts.query(n));
      const values = podValues(reply);
      if (!values) throw new Error('the query did not succeed');
      setPods(values);
    } catch (error) {
      console.error(texts.failure, error);
      toast({ title: 'Error', description: texts.failure, variant: 'destructive' });
    } finally {
      setLoading(false);
    }
  }, [cluster, connection, n, texts]);

  useEffect(() => {
    if (open) void load();
  }, [open, load]);

  const shown = shownPods(pods, selectedNamespaces, sort, n);
  const summary = usageSummary(shown);
  const selectedCount = selectedNamespaces.length;
  const openPod = (p: PodValue) => {
    onOpenChange(false);
    navigate(`/dashboard/explore/pods/${encodeURIComponent(p.namespace)}/${encodeURIComponent(p.pod)}`);
  };

  return (
    <SideDrawer open={open} onOpenChange={onOpenChange} title={texts.title} description={cluster}>
      <div className="mb-4 flex flex-wrap items-center gap-3 text-sm">
        <label className="flex items-center gap-1">
          Show top
          <select aria-label="Show top" className="rounded border border-border bg-background px-2 py-1" value={n} onChange={(e) => setN(Number(e.target.value))}>
            {SIZES.map((size) => (
              <option key={size} value={size}>
                {size}
              </option>
            ))}
          </select>
          pods
        </label>
        <label className="flex items-center gap-1">
          Sort by
          <select aria-label="Sort by" className="rounded border border-border bg-background px-2 py-1" value={sort} onChange={(e) => setSort(e.target.value as DrawerSort)}>
            <option value="usage">{texts.usage}</option>
            <option value="name">Pod Name</option>
            <option value="namespace">Namespace</option>
          </select>
        </label>
        <Button small onClick={() => void load()} disabled={loading}>
          Refresh
        </Button>
      </div>
      {pods.length === 0 && !loading ? (
        <div className="py-12 text-center text-sm">
          <p className="font-medium">{texts.empty}</p>
          <p className="text-muted-foreground">Check your Prometheus configuration</p>
        </div>
      ) : (
        <>
          <div className="mb-4 grid grid-cols-3 gap-3">
            {[
              ['Highest Usage', summary.highest],
              ['Average Usage', summary.average],
              ['Total Usage', summary.total],
            ].map(([label, value]) => (
              <div key={label as string} className="rounded-md border border-border p-3">
                <p className="text-xs text-muted-foreground">{label}</p>
                <p className="text-lg font-semibold" data-testid={`summary-${String(label).split(' ')[0]?.toLowerCase()}`}>
                  {texts.format(value as number)}
                </p>
              </div>
            ))}
          </div>
          <p className="mb-2 text-xs text-muted-foreground">
            {`Showing ${shown.length} of ${pods.length} pods`}
            {selectedCount > 0 && ` · ${selectedCount} ${selectedCount === 1 ? 'namespace selected' : 'namespaces selected'}`}
          </p>
          {loading && <p className="mb-2 text-xs text-muted-foreground">Loading...</p>}
          <ul className="grid grid-cols-2 gap-2 sm:grid-cols-3" aria-label={`${texts.title} pods`}>
            {shown.map((p, i) => {
              const shade = tileShade(p.value, summary.highest);
              const hover =
                kind === 'memory'
                  ? `Pod: ${p.pod}\nNamespace: ${p.namespace}\nMemory: ${memoryText(p.value)}\nClick to view pod details`
                  : `Pod: ${p.pod}\nNamespace: ${p.namespace}\nCPU: ${p.value.toFixed(3)} cores\nMillicores: ${millicores(p.value)}\nClick to view pod details`;
              return (
                <li key={`${p.namespace}/${p.pod}`}>
                  <button
                    type="button"
                    title={hover}
                    onClick={() => openPod(p)}
                    className="w-full rounded-md border border-border p-2 text-left"
                    style={{ backgroundColor: `rgb(${shade.grey},${shade.grey},${shade.grey})`, color: shade.lightText ? '#f9fafb' : '#111827' }}
                  >
                    <span className="block text-[10px] opacity-70">{`#${i + 1}`}</span>
                    <span className="block truncate text-[11px] opacity-80">{p.namespace}</span>
                    <span className="block truncate text-xs font-medium">{p.pod}</span>
                    <span className="block text-sm font-semibold">{texts.format(p.value)}</span>
                  </button>
                </li>
              );
            })}
          </ul>
        </>
      )}
    </SideDrawer>
  );
}

export const MemoryUsageDrawer = (props: Props) => <UsageDrawer kind="memory" {...props} />;
export const CpuUsageDrawer = (props: Props) => <UsageDrawer kind="cpu" {...props} />;
