// The monitoring page: the current cluster's health from its Prometheus.
import { useCallback, useEffect, useState } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { installPrometheus } from '@/service';
import { Button } from '@/ui/dialog';
import { MONITORING_DEMO_URL } from '@/shared/addresses';
import { toast } from '@/shared/notices/use-toast';
import { PROMETHEUS_CONNECTION, loadConnection, saveConnection, writeStoredConnection, type ServiceConnection } from '../tools/connection';
import { DemoVideoDialog } from '../tools/DemoVideoDialog';
import { RefreshControl } from '../tools/RefreshControl';
import { ServiceProxySettingsDialog } from '../tools/ServiceProxySettingsDialog';
import { ToolDashboardDialog } from '../tools/ToolDashboardDialog';
import { WatchDemoButton } from '../tools/WatchDemoButton';
import { ActivePodsCard, ApiServerCard, ContainerCpuCard, CpuCard, CustomDashboardCard, FailedDeploymentsCard, MemoryCard, PrometheusCard, RequestCard } from './MonitoringCards';
import { MonitoringHeader, PROMETHEUS_DESCRIPTION } from './MonitoringHeader';
import type { TimeRange } from './queries';
import { CpuUsageDrawer, MemoryUsageDrawer } from './UsageDrawer';
import { ALL_GROUPS, useMonitoringFigures } from './useMonitoringFigures';

export function MonitoringPage() {
  const { currentContext } = useCluster();
  const cluster = currentContext?.name ?? '';
  const [connection, setConnection] = useState<ServiceConnection | null>(null);
  const [range, setRange] = useState<TimeRange>('1H');
  const [tool, setTool] = useState('grafana');
  const [dialog, setDialog] = useState<'none' | 'settings' | 'tool' | 'demo' | 'memory' | 'cpu'>('none');
  const { figures, refresh, running, reachable, answered } = useMonitoringFigures(cluster, connection, range, ALL_GROUPS);

  useEffect(() => {
    if (!cluster) return;
    let live = true;
    setConnection(null);
    void loadConnection(PROMETHEUS_CONNECTION, cluster).then((loaded) => live && setConnection(loaded.connection));
    return () => {
      live = false;
    };
  }, [cluster]);

  const save = useCallback(
    async (next: ServiceConnection) => {
      setConnection(next);
      try {
        await saveConnection(PROMETHEUS_CONNECTION, cluster, next);
        toast({ title: 'Configuration Saved', description: `Prometheus configuration saved for cluster ${cluster}` });
      } catch (error) {
        console.error(error);
        toast({ title: 'Error', description: 'Failed to save Prometheus configuration', variant: 'destructive' });
      } finally {
        writeStoredConnection(PROMETHEUS_CONNECTION, cluster, next);
      }
    },
    [cluster],
  );

  const close = (open: boolean) => !open && setDialog('none');
  const where = connection ?? PROMETHEUS_CONNECTION.defaults;

  return (
    <div className="p-6">
      <MonitoringHeader tool={tool} onTool={setTool} onOpenTool={() => setDialog('tool')} onSettings={() => setDialog('settings')}>
        <WatchDemoButton onClick={() => setDialog('demo')} />
        <RefreshControl onRefresh={() => void refresh()} spinning={running} />
      </MonitoringHeader>
      {cluster && !answered ? (
        // Until Prometheus first answers (or is known not to), the cards would read 0 and DEGRADED.
        <div role="status" data-testid="monitoring-loading" className="flex items-center justify-center gap-2 p-12 text-sm text-muted-foreground">
          <span className="inline-block h-4 w-4 animate-spin rounded-full border-2 border-primary border-t-transparent" />
          {`Asking Prometheus at ${where.namespace}/${where.service}...`}
        </div>
      ) : reachable === false ? (
        <PrometheusMissing cluster={cluster} where={where} onSettings={() => setDialog('settings')} />
      ) : (
      <div className="grid gap-4 md:grid-cols-2 xl:grid-cols-4">
        <ActivePodsCard f={figures} />
        <RequestCard f={figures} />
        <CpuCard f={figures} range={range} onRange={setRange} />
        <FailedDeploymentsCard f={figures} />
        <MemoryCard f={figures} onDrilldown={() => setDialog('memory')} />
        <ContainerCpuCard f={figures} onDrilldown={() => setDialog('cpu')} />
        <PrometheusCard f={figures} />
        <ApiServerCard f={figures} />
        <CustomDashboardCard />
      </div>
      )}
      <ServiceProxySettingsDialog
        open={dialog === 'settings'}
        onOpenChange={close}
        serviceName="Prometheus"
        description={PROMETHEUS_DESCRIPTION}
        defaultNamespace={PROMETHEUS_CONNECTION.defaults.namespace}
        defaultService={PROMETHEUS_CONNECTION.defaults.service}
        current={connection}
        onSave={(next) => void save(next)}
      />
      <ToolDashboardDialog open={dialog === 'tool'} onOpenChange={close} tool={tool} cluster={cluster} />
      <DemoVideoDialog open={dialog === 'demo'} onOpenChange={close} title="Monitoring Demo - Kubernetes Monitoring Made Simple" address={MONITORING_DEMO_URL} />
      <MemoryUsageDrawer open={dialog === 'memory'} onOpenChange={close} cluster={cluster} connection={where} />
      <CpuUsageDrawer open={dialog === 'cpu'} onOpenChange={close} cluster={cluster} connection={where} />
    </div>
  );
}

// No Prometheus answered at the connection: figures would all read 0, so the
// page says so and offers the install or the settings instead.
function PrometheusMissing({ cluster, where, onSettings }: { cluster: string; where: ServiceConnection; onSettings(): void }) {
  const [busy, setBusy] = useState(false);
  const install = async () => {
    setBusy(true);
    try {
      await installPrometheus(cluster, where.namespace);
      toast({ title: 'Prometheus', description: `Prometheus installation started in namespace ${where.namespace}` });
    } catch (error) {
      toast({ title: 'Error', description: error instanceof Error && error.message ? error.message : 'Failed to install Prometheus', variant: 'destructive' });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div role="status" data-testid="prometheus-missing" className="mx-auto max-w-xl space-y-3 rounded-lg border border-border p-6 text-center">
      <h2 className="text-lg font-semibold">Prometheus is not installed or not reachable</h2>
      <p className="text-sm text-muted-foreground">
        {`No Prometheus answered at ${where.namespace}/${where.service} in ${cluster}. Install it there, or set where your Prometheus runs.`}
      </p>
      <div className="flex justify-center gap-2">
        <Button variant="primary" disabled={busy} onClick={() => void install()}>
          {busy ? 'Installing...' : 'Install Prometheus'}
        </Button>
        <Button onClick={onSettings}>Settings</Button>
      </div>
    </div>
  );
}

export default MonitoringPage;
