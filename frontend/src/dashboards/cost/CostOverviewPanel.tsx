// The cluster's cost over the window: totals, breakdown and the daily trend.
import { useEffect, useState } from 'react';
import { openCostAllocation } from '@/service';
import type { ServiceConnection } from '../tools/connection';
import { allocationSets, clusterTotals, dailyPoints, shareOfTotal, windowLabel, ZERO_TOTALS, type CostTotals, type DailyPoint } from './allocation';
import { DailyCostChart } from './DailyCostChart';

export function efficiencyTone(percent: number): string {
  if (percent > 75) return 'text-green-600 dark:text-green-400';
  if (percent > 50) return 'text-blue-600 dark:text-blue-400';
  if (percent > 25) return 'text-amber-600 dark:text-amber-400';
  return 'text-red-600 dark:text-red-400';
}

const BAR_TONES: Record<string, string> = { CPU: 'bg-blue-500', Memory: 'bg-violet-500', Storage: 'bg-amber-500', Network: 'bg-cyan-500', GPU: 'bg-pink-500' };

export function CostOverviewPanel({ cluster, connection, window, reload }: { cluster: string; connection: ServiceConnection | null; window: string | null; reload: number }) {
  const [loading, setLoading] = useState(false);
  const [totals, setTotals] = useState<CostTotals>(ZERO_TOTALS);
  const [points, setPoints] = useState<DailyPoint[]>([]);
  // Why the window's cost could not be read: no figure is shown then.
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    if (!cluster || !connection || !window) return;
    let live = true;
    setLoading(true);
    const daily = openCostAllocation(cluster, connection, { window, aggregate: 'cluster', includeIdle: 'true', step: '24h', accumulate: 'false' });
    const summed = openCostAllocation(cluster, connection, { window, aggregate: 'cluster', includeIdle: 'true', accumulate: 'true' });
    Promise.all([daily, summed])
      .then(([a, b]) => {
        if (!live) return;
        const dailySets = allocationSets(a);
        const totalSets = allocationSets(b);
        if (dailySets.length === 0 && totalSets.length === 0) {
          setTotals(ZERO_TOTALS);
          setPoints([]);
          setFailure(null);
          return;
        }
        setPoints(dailyPoints(dailySets));
        setTotals(clusterTotals(totalSets[0]));
        setFailure(null);
      })
      .catch((error: unknown) => {
        console.error('Failed to load the cost overview:', error);
        if (!live) return;
        setTotals(ZERO_TOTALS);
        setPoints([]);
        setFailure(error instanceof Error && error.message ? error.message : String(error));
      })
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [cluster, connection, window, reload]);

  if (!cluster) return <p className="text-sm text-muted-foreground">No cluster selected. Please select a cluster to view cost data.</p>;
  if (loading && totals === ZERO_TOTALS && failure === null) return <p className="py-8 text-center text-sm text-muted-foreground">Loading cost data...</p>;
  if (failure !== null)
    return (
      <div role="alert" aria-label="Cost not read" className="rounded-lg border border-destructive/50 bg-destructive/10 p-4 text-sm">
        <p className="font-medium">Could not read the cost over this window</p>
        <p className="break-words text-muted-foreground">{failure}</p>
      </div>
    );

  const parts = [
    ['CPU', totals.cpu],
    ['Memory', totals.memory],
    ['Storage', totals.storage],
    ...(totals.network > 0 ? [['Network', totals.network] as const] : []),
    ...(totals.gpu > 0 ? [['GPU', totals.gpu] as const] : []),
  ] as const;

  return (
    <div className="grid gap-4 lg:grid-cols-3">
      <section aria-label="Total Cost" className="rounded-lg border border-border p-4">
        <h2 className="text-sm font-semibold text-muted-foreground">Total Cost</h2>
        <p className="text-xs text-muted-foreground">{windowLabel(window ?? '')}</p>
        <p className="mt-1 text-3xl font-semibold tabular-nums" data-testid="total-cost">{`$${totals.total.toFixed(2)}`}</p>
        <div className="mt-3 grid grid-cols-2 gap-2 text-sm">
          <div>
            <p className="text-xs text-muted-foreground">Active</p>
            <p data-testid="active-cost">{`$${totals.active.toFixed(2)}`}</p>
          </div>
          <div>
            <p className="text-xs text-muted-foreground">Idle</p>
            <p>{`$${totals.idle.toFixed(2)}`}</p>
          </div>
        </div>
        <div className="mt-3">
          <p className="text-xs text-muted-foreground">Efficiency</p>
          <p className={`text-lg font-semibold ${efficiencyTone(totals.efficiency)}`} data-testid="efficiency">{`${totals.efficiency.toFixed(1)}%`}</p>
          <div className={`mt-1 h-1.5 rounded bg-muted ${efficiencyTone(totals.efficiency)}`}>
            <div className="h-1.5 rounded bg-current" style={{ width: `${Math.min(100, Math.max(0, totals.efficiency))}%` }} />
          </div>
        </div>
      </section>
      <section aria-label="Cluster Breakdown" className="rounded-lg border border-border p-4">
        <h2 className="mb-2 text-sm font-semibold text-muted-foreground">Cluster Breakdown</h2>
        <ul className="space-y-2 text-sm">
          {parts.map(([label, amount]) => {
            const { share, width } = shareOfTotal(amount, totals.total);
            return (
              <li key={label}>
                <div className="flex justify-between">
                  <span>{label}</span>
                  <span className="tabular-nums">{`$${amount.toFixed(2)}`}</span>
                </div>
                <div className="mt-0.5 h-1.5 rounded bg-muted">
                  <div className={`h-1.5 rounded ${BAR_TONES[label]}`} style={{ width: `${width}%` }} data-testid="breakdown-bar" />
                </div>
                <p className="text-[11px] text-muted-foreground">{`${share}% of total`}</p>
              </li>
            );
          })}
        </ul>
      </section>
      <section aria-label="Daily Cost Trend" className="rounded-lg border border-border p-4">
        <h2 className="mb-2 text-sm font-semibold text-muted-foreground">Daily Cost Trend</h2>
        {points.length > 0 ? <DailyCostChart points={points} /> : <p className="py-8 text-center text-sm text-muted-foreground">No trend data available</p>}
      </section>
    </div>
  );
}
