// The monitoring page: the current cluster's health from its Prometheus.
import { useCallback, useEffect, useState } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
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
  const { figures, refresh, running } = useMonitoringFigures(cluster, connection, range, ALL_GROUPS);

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

export default MonitoringPage;
