// The pod detail screen's Metrics tab: the pod's current usage from the
// cluster's resource metrics API, in total and per container.
import { useCallback, useEffect, useRef, useState } from 'react';
import { encodeSegment, kubeProxyRequest } from '@/service';
import { Button } from '@/ui/dialog';
import { cpuBar, memoryBar, metricsFailure, podTotals, readCores, readMiB, showCores, showMiB, type PodMetrics } from './quantities';

export interface PodMetricsTabProps {
  cluster: string;
  namespace: string;
  pod: string;
  // The failure text for the screen's "Metrics Unavailable" alert; null after a good read.
  onMetricsError?(text: string | null): void;
}

function Usage({ title, caption, value, bar }: { title: string; caption: string; value: string; bar: number }) {
  return (
    <div className="rounded border p-3">
      <div className="text-sm font-medium">{title}</div>
      <div className="text-2xl font-semibold" data-testid={`${title}-value`}>
        {value}
      </div>
      <div className="text-xs text-muted-foreground">{caption}</div>
      <div className="mt-2 h-1.5 rounded bg-muted">
        <div className="h-1.5 rounded bg-primary" style={{ width: `${bar}%` }} />
      </div>
    </div>
  );
}

export function PodMetricsTab({ cluster, namespace, pod, onMetricsError }: PodMetricsTabProps) {
  const [metrics, setMetrics] = useState<PodMetrics | null>(null);
  const [loading, setLoading] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const [open, setOpen] = useState<Set<string>>(new Set());
  // The screen may hand a new callback with every render; the reads keep to
  // the pod alone.
  const report = useRef(onMetricsError);
  report.current = onMetricsError;

  const read = useCallback(async () => {
    setLoading(true);
    try {
      const reply = await kubeProxyRequest(cluster, `apis/metrics.k8s.io/v1beta1/namespaces/${encodeSegment(namespace)}/pods/${encodeSegment(pod)}`);
      setMetrics(reply as PodMetrics);
      setFailed(null);
      report.current?.(null);
    } catch (error) {
      const text = metricsFailure(error);
      setMetrics(null);
      setFailed(text);
      report.current?.(text);
    } finally {
      setLoading(false);
    }
  }, [cluster, namespace, pod]);

  useEffect(() => {
    void read();
  }, [read]);

  const totals = metrics ? podTotals(metrics) : null;
  return (
    <div className="space-y-3" data-testid="pod-metrics">
      <div className="flex items-center justify-end gap-2">
        {loading && <span className="text-xs text-muted-foreground">Refreshing metrics...</span>}
        <Button small variant="outline" disabled={loading} onClick={() => void read()}>
          <span className={loading ? 'inline-block animate-spin' : ''}>↻</span> Refresh
        </Button>
      </div>
      {failed && <div className="rounded border border-red-500/40 bg-red-500/10 p-2 text-sm text-red-600">{failed}</div>}
      {!loading && (!totals || failed) ? (
        <div className="rounded border p-4 text-center text-sm">
          <p className="font-medium">No pod metrics available</p>
          <p className="text-muted-foreground">Metrics may not be available if the metrics server is not installed or the pod is not running.</p>
        </div>
      ) : (
        totals && (
          <>
            <div className="grid grid-cols-2 gap-3">
              <Usage title="CPU Usage" caption="Current CPU consumption" value={showCores(totals.cpu)} bar={cpuBar(totals.cpu)} />
              <Usage title="Memory Usage" caption="Current memory consumption" value={showMiB(totals.memory)} bar={memoryBar(totals.memory)} />
            </div>
            <div className="rounded border">
              <div className="border-b p-2 text-sm font-medium">Container Metrics</div>
              {(metrics?.containers ?? []).map((c) => {
                const shown = open.has(c.name);
                const cpu = readCores(c.usage?.cpu);
                const memory = readMiB(c.usage?.memory);
                return (
                  <div key={c.name} className="border-b last:border-b-0">
                    <button
                      type="button"
                      className="flex w-full items-center justify-between p-2 text-left text-sm"
                      aria-expanded={shown}
                      onClick={() =>
                        setOpen((s) => {
                          const next = new Set(s);
                          if (next.has(c.name)) next.delete(c.name);
                          else next.add(c.name);
                          return next;
                        })
                      }
                    >
                      <span>{c.name}</span>
                      <span>{shown ? '▾' : '▸'}</span>
                    </button>
                    {shown && (
                      <div className="grid grid-cols-2 gap-3 p-2">
                        <Usage title="CPU Usage" caption="Container CPU consumption" value={showCores(cpu)} bar={cpuBar(cpu)} />
                        <Usage title="Memory Usage" caption="Container memory consumption" value={showMiB(memory)} bar={memoryBar(memory)} />
                      </div>
                    )}
                  </div>
                );
              })}
            </div>
          </>
        )
      )}
    </div>
  );
}
