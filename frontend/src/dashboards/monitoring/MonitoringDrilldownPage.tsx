// The monitoring drill-down: the monitoring cards on the locally kept connection,
// with a traces card and a sample service drawer.
import { useEffect, useState } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { PROMETHEUS_CONNECTION, readStoredConnection, writeStoredConnection, type ServiceConnection } from '../tools/connection';
import { ServiceProxySettingsDialog } from '../tools/ServiceProxySettingsDialog';
import { ActivePodsCard, ApiServerCard, CpuCard, CustomDashboardCard, FailedDeploymentsCard, MemoryCard, PrometheusCard, RequestCard, TracesCard } from './MonitoringCards';
import { MonitoringHeader, PROMETHEUS_DESCRIPTION } from './MonitoringHeader';
import type { TimeRange } from './queries';
import { SideDrawer } from './SideDrawer';
import { useMonitoringFigures, type Group } from './useMonitoringFigures';

const GROUPS: readonly Group[] = ['metadata', 'targets', 'availability', 'cpu', 'memory', 'requests', 'pods', 'apiserver'];

const SAMPLE_ROWS = [
  { type: 'HTTP', name: 'GET /api/orders', requests: '12.4K', errorRate: '0.2%', duration: '184ms' },
  { type: 'HTTP', name: 'POST /api/checkout', requests: '3.1K', errorRate: '0.8%', duration: '412ms' },
  { type: 'gRPC', name: 'inventory.Reserve', requests: '5.7K', errorRate: '0.1%', duration: '96ms' },
];

const SAMPLE_RESOURCES = [
  { type: 'Deployment', name: 'checkout', requests: '15.5K', errorRate: '0.4%', duration: '247ms' },
  { type: 'Service', name: 'checkout', requests: '15.5K', errorRate: '0.4%', duration: '247ms' },
];

function SampleTable({ title, rows }: { title: string; rows: typeof SAMPLE_ROWS }) {
  return (
    <div className="mt-4">
      <h3 className="mb-1 text-sm font-semibold">{title}</h3>
      <table className="w-full text-left text-sm">
        <thead className="text-xs text-muted-foreground">
          <tr>
            {['Type', 'Name', 'Requests', 'Error Rate', 'Duration'].map((h) => (
              <th key={h} className="py-1 font-medium">
                {h}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={`${r.type}/${r.name}`} className="border-t border-border">
              <td className="py-1">{r.type}</td>
              <td>{r.name}</td>
              <td>{r.requests}</td>
              <td>{r.errorRate}</td>
              <td>{r.duration}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function SampleServiceDrawer({ open, onOpenChange }: { open: boolean; onOpenChange(open: boolean): void }) {
  const [tab, setTab] = useState('Overview');
  return (
    <SideDrawer open={open} onOpenChange={onOpenChange} title="Service" description="checkout · shop">
      <div className="mb-3 flex gap-1 border-b border-border" role="tablist">
        {['Overview', 'Telemetry', 'Requests', 'Errors', 'Duration'].map((t) => (
          <button key={t} type="button" role="tab" aria-selected={tab === t} className={`px-3 py-1.5 text-sm ${tab === t ? 'border-b-2 border-primary font-medium' : 'text-muted-foreground'}`} onClick={() => setTab(t)}>
            {t}
          </button>
        ))}
      </div>
      <input aria-label="Search" placeholder="Search..." className="mb-3 w-full rounded-md border border-border bg-background px-3 py-1.5 text-sm" />
      <div className="grid grid-cols-3 gap-3">
        {[
          ['Request total', '15.5K'],
          ['Error percentage', '0.4%'],
          ['Duration average', '247ms'],
        ].map(([k, v]) => (
          <div key={k} className="rounded-md border border-border p-3">
            <p className="text-xs text-muted-foreground">{k}</p>
            <p className="text-lg font-semibold">{v}</p>
          </div>
        ))}
      </div>
      <div className="mt-4 rounded-md border border-border p-3 text-sm">
        <h3 className="mb-1 font-semibold">Summary</h3>
        <dl className="grid grid-cols-2 gap-1">
          {[
            ['Service', 'checkout'],
            ['Runtime', 'go1.22'],
            ['Platform', 'Kubernetes'],
            ['Cloud', 'on-premises'],
          ].map(([k, v]) => (
            <div key={k} className="contents">
              <dt className="text-muted-foreground">{k}</dt>
              <dd>{v}</dd>
            </div>
          ))}
        </dl>
      </div>
      <SampleTable title="Operations" rows={SAMPLE_ROWS} />
      <SampleTable title="Resources" rows={SAMPLE_RESOURCES} />
    </SideDrawer>
  );
}

export function MonitoringDrilldownPage() {
  const { currentContext } = useCluster();
  const cluster = currentContext?.name ?? '';
  const [connection, setConnection] = useState<ServiceConnection | null>(null);
  const [range, setRange] = useState<TimeRange>('1H');
  const [tool, setTool] = useState('grafana');
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [serviceOpen, setServiceOpen] = useState(false);
  const { figures } = useMonitoringFigures(cluster, connection, range, GROUPS);

  useEffect(() => {
    if (cluster) setConnection(readStoredConnection(PROMETHEUS_CONNECTION, cluster));
  }, [cluster]);

  return (
    <div className="p-6">
      <MonitoringHeader tool={tool} onTool={setTool} onOpenTool={() => {}} onSettings={() => setSettingsOpen(true)} />
      <div className="grid gap-4 md:grid-cols-2 xl:grid-cols-4">
        <ActivePodsCard f={figures} />
        <RequestCard f={figures} />
        <CpuCard f={figures} range={range} onRange={setRange} />
        <FailedDeploymentsCard f={figures} />
        <MemoryCard f={figures} />
        <TracesCard />
        <PrometheusCard f={figures} onDrilldown={() => setServiceOpen(true)} />
        <ApiServerCard f={figures} />
        <CustomDashboardCard />
      </div>
      <ServiceProxySettingsDialog
        open={settingsOpen}
        onOpenChange={setSettingsOpen}
        serviceName="Prometheus"
        description={PROMETHEUS_DESCRIPTION}
        defaultNamespace={PROMETHEUS_CONNECTION.defaults.namespace}
        defaultService={PROMETHEUS_CONNECTION.defaults.service}
        current={connection}
        onSave={(next) => {
          setConnection(next);
          writeStoredConnection(PROMETHEUS_CONNECTION, cluster, next);
        }}
      />
      <SampleServiceDrawer open={serviceOpen} onOpenChange={setServiceOpen} />
    </div>
  );
}

export default MonitoringDrilldownPage;
