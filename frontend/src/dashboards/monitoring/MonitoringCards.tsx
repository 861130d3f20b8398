// The cards of the monitoring pages.
import type { ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import { Button } from '@/ui/dialog';
import { CpuChart } from './CpuChart';
import { apiServerHealthy, errorRateChange, millicores, placeholderSeries, requestRate, TIME_RANGES, type PodValue, type TimeRange } from './queries';
import type { Figures } from './useMonitoringFigures';

export function Card({ title, children, className = '', aside }: { title: string; children: ReactNode; className?: string; aside?: ReactNode }) {
  return (
    <section aria-label={title} className={`flex flex-col rounded-lg border border-border bg-background p-4 shadow-sm ${className}`}>
      <div className="mb-3 flex items-center justify-between gap-2">
        <h2 className="text-xs font-semibold tracking-wide text-muted-foreground">{title}</h2>
        {aside}
      </div>
      {children}
    </section>
  );
}

function Bar({ value, tone = 'bg-primary' }: { value: number; tone?: string }) {
  return (
    <div className="h-1.5 w-full rounded bg-muted">
      <div className={`h-1.5 rounded ${tone}`} style={{ width: `${Math.min(100, Math.max(0, value))}%` }} />
    </div>
  );
}

function PodList({ pods, value }: { pods: readonly PodValue[]; value(p: PodValue): string }) {
  const navigate = useNavigate();
  return (
    <ul className="space-y-1 text-sm">
      {pods.map((p) => (
        <li key={`${p.namespace}/${p.pod}`}>
          <button
            type="button"
            className="flex w-full items-center justify-between gap-2 rounded px-1 py-0.5 text-left hover:bg-muted"
            onClick={() => navigate(`/dashboard/explore/pods/${encodeURIComponent(p.namespace)}/${encodeURIComponent(p.pod)}`)}
          >
            <span className="min-w-0 truncate">
              <span className="text-muted-foreground">{p.namespace}/</span>
              {p.pod}
            </span>
            <span className="shrink-0 font-mono text-xs">{value(p)}</span>
          </button>
        </li>
      ))}
    </ul>
  );
}

const BIG = 'text-3xl font-semibold tabular-nums';

export interface CardActions {
  range: TimeRange;
  onRange(range: TimeRange): void;
  onMemoryDrilldown?(): void;
  onCpuDrilldown?(): void;
  onMetricsDrilldown?(): void;
  onTracesDrilldown?(): void;
}

export function ActivePodsCard({ f }: { f: Figures }) {
  return (
    <Card title="ACTIVE PODS">
      <p className={BIG} data-testid="active-pods">
        {Math.round(f.runningPods)}
        <span className="text-lg text-muted-foreground">{`/ ${Math.round(f.allPods)}`}</span>
      </p>
    </Card>
  );
}

export function RequestCard({ f }: { f: Figures }) {
  const up = f.errorRateChange >= 0;
  return (
    <Card title="REQUEST RATE & P99 LATENCY">
      <div className="grid grid-cols-2 gap-3">
        <div>
          <p className={BIG} data-testid="request-rate">
            {requestRate(f.requestRate)}
          </p>
          <p className="text-xs text-muted-foreground">req/sec</p>
        </div>
        <div>
          <p className={BIG} data-testid="p99">{`${Math.round(f.p99Ms)}ms`}</p>
          <p className="text-xs text-muted-foreground">p99 latency</p>
        </div>
      </div>
      <div className="mt-3 border-t border-border pt-2">
        <p className="text-xs font-semibold text-muted-foreground">ERROR RATE</p>
        <p className="text-lg" data-testid="error-rate">
          {`${f.errorRate.toFixed(2)}% `}
          <span className={up ? 'text-red-600 dark:text-red-400' : 'text-green-600 dark:text-green-400'}>{errorRateChange(f.errorRateChange)}</span>
        </p>
      </div>
    </Card>
  );
}

export function CpuCard({ f, range, onRange }: { f: Figures; range: TimeRange; onRange(range: TimeRange): void }) {
  const points = f.cpuSeries ?? placeholderSeries(range);
  return (
    <Card
      title="CLUSTER CPU USAGE"
      className="md:col-span-2 xl:row-span-2"
      aside={
        <div className="flex gap-1" role="group" aria-label="Time range">
          {TIME_RANGES.map((r) => (
            <Button key={r} small variant={r === range ? 'primary' : 'ghost'} aria-pressed={r === range} onClick={() => onRange(r)}>
              {r}
            </Button>
          ))}
        </div>
      }
    >
      <div className="mb-2 flex items-end gap-6">
        <div>
          <p className={BIG} data-testid="cpu-now">{`${f.cpuNow.toFixed(1)}%`}</p>
          <p className="text-xs text-muted-foreground">Current AVG</p>
        </div>
        <p className="text-sm">
          <span className="text-muted-foreground">Peak: </span>
          <span data-testid="cpu-peak">{`${f.cpuPeak.toFixed(1)}%`}</span>
        </p>
        <p className="text-sm">
          <span className="text-muted-foreground">AVG: </span>
          <span data-testid="cpu-average">{`${f.cpuAverage.toFixed(1)}%`}</span>
        </p>
      </div>
      <CpuChart points={points} />
    </Card>
  );
}

export function FailedDeploymentsCard({ f }: { f: Figures }) {
  return (
    <Card title="FAILED DEPLOYMENTS">
      <p className={BIG} data-testid="failed-deployments">
        {f.failedDeployments.toFixed(2)}
      </p>
      <p className="text-xs text-muted-foreground">last 24h</p>
    </Card>
  );
}

export function MemoryCard({ f, onDrilldown }: { f: Figures; onDrilldown?(): void }) {
  return (
    <Card title="MEMORY USAGE">
      <p className={BIG} data-testid="memory-percent">{`${f.memoryPercent.toFixed(1)}%`}</p>
      <p className="mb-2 text-sm text-muted-foreground" data-testid="memory-gb">{`${f.memoryUsedGb.toFixed(1)}GB / ${f.memoryTotalGb.toFixed(1)}GB`}</p>
      <Bar value={f.memoryPercent} tone="bg-violet-500" />
      <p className="mb-1 mt-3 text-xs font-semibold text-muted-foreground">TOP CONSUMERS</p>
      <PodList pods={f.topMemory} value={(p) => `${p.value.toFixed(1)}GB`} />
      <Button small className="mt-auto self-start" onClick={onDrilldown}>
        Drilldown Memory Usage
      </Button>
    </Card>
  );
}

export function ContainerCpuCard({ f, onDrilldown }: { f: Figures; onDrilldown(): void }) {
  return (
    <Card title="CONTAINER CPU USAGE">
      <p className={BIG} data-testid="container-cpu">{`${f.containerCpuPercent.toFixed(1)}%`}</p>
      <p className="mb-2 text-sm text-muted-foreground">{`${f.coresUsed.toFixed(2)} cores used`}</p>
      <Bar value={f.containerCpuPercent} tone="bg-sky-500" />
      <p className="mb-1 mt-3 text-xs font-semibold text-muted-foreground">TOP CPU CONSUMERS</p>
      <PodList pods={f.topCpu} value={(p) => millicores(p.value)} />
      <Button small className="mt-auto self-start" onClick={onDrilldown}>
        Drilldown CPU Usage
      </Button>
    </Card>
  );
}

export function PrometheusCard({ f, onDrilldown }: { f: Figures; onDrilldown?(): void }) {
  return (
    <Card title="PROMETHEUS METRICS">
      <p className={BIG} data-testid="availability">{`${f.availability.toFixed(1)}%`}</p>
      <p className="mb-2 text-xs text-muted-foreground">Target availability</p>
      <Bar value={f.availability} tone="bg-emerald-500" />
      <dl className="mt-3 grid grid-cols-3 gap-2 text-sm">
        <div>
          <dt className="text-xs text-muted-foreground">Targets</dt>
          <dd data-testid="targets">{f.targets}</dd>
        </div>
        <div>
          <dt className="text-xs text-muted-foreground">Metrics</dt>
          <dd data-testid="metrics">{f.metrics}</dd>
        </div>
        <div>
          <dt className="text-xs text-muted-foreground">Disk Usage</dt>
          <dd data-testid="disk">{`${f.diskGb.toFixed(1)}GB`}</dd>
        </div>
      </dl>
      <Button small className="mt-3 self-start" onClick={onDrilldown}>
        Drilldown Metrics
      </Button>
    </Card>
  );
}

export function ApiServerCard({ f }: { f: Figures }) {
  const healthy = apiServerHealthy(f.apiSuccess);
  const rate = Math.min(100, Math.max(0, f.apiSuccess));
  const circumference = 2 * Math.PI * 40;
  return (
    <Card title="API SERVER">
      <div className="flex items-center gap-4">
        <svg viewBox="0 0 100 100" className="h-28 w-28" role="img" aria-label={`API server success rate ${f.apiSuccess.toFixed(2)}%`}>
          <circle cx="50" cy="50" r="40" fill="none" strokeWidth="9" className="stroke-muted" />
          <circle
            cx="50"
            cy="50"
            r="40"
            fill="none"
            strokeWidth="9"
            strokeLinecap="round"
            className={healthy ? 'stroke-emerald-500' : 'stroke-amber-500'}
            strokeDasharray={`${(rate / 100) * circumference} ${circumference}`}
            transform="rotate(-90 50 50)"
          />
          <text x="50" y="50" textAnchor="middle" className="fill-current text-[15px] font-semibold" data-testid="api-success">
            {f.apiSuccess.toFixed(2)}
          </text>
          <text x="50" y="64" textAnchor="middle" className="fill-current text-[7px] opacity-70">
            SUCCESS RATE
          </text>
        </svg>
        <span className={`rounded px-2 py-0.5 text-xs font-semibold ${healthy ? 'bg-emerald-500/15 text-emerald-700 dark:text-emerald-400' : 'bg-amber-500/15 text-amber-700 dark:text-amber-400'}`} data-testid="api-health">
          {healthy ? 'HEALTHY' : 'DEGRADED'}
        </span>
      </div>
    </Card>
  );
}

export function TracesCard({ onDrilldown }: { onDrilldown?(): void }) {
  return (
    <Card title="Traces">
      <dl className="grid grid-cols-3 gap-2 text-sm">
        {[
          ['Spans/min', '15.2K'],
          ['Avg Duration', '247ms'],
          ['Error Traces', '0.3%'],
        ].map(([k, v]) => (
          <div key={k}>
            <dt className="text-xs text-muted-foreground">{k}</dt>
            <dd className="text-lg font-semibold">{v}</dd>
          </div>
        ))}
      </dl>
      <Button small className="mt-3 self-start" onClick={onDrilldown}>
        Drilldown Traces
      </Button>
    </Card>
  );
}

export function CustomDashboardCard() {
  return (
    <Card title="Custom Dashboard" aside={<span className="rounded bg-muted px-2 py-0.5 text-[10px] font-semibold">COMING SOON</span>}>
      <div className="h-16 rounded-md border border-dashed border-border" />
    </Card>
  );
}
