// The cost page: what the current cluster costs, from OpenCost, or its installation when it is missing.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { getOpenCostStatus, type OpenCostStatus } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { Button, Input } from '@/ui/dialog';
import { loadConnection, OPENCOST_CONNECTION, saveConnection, writeStoredConnection, type ServiceConnection } from '../tools/connection';
import { RefreshControl } from '../tools/RefreshControl';
import { ServiceProxySettingsDialog } from '../tools/ServiceProxySettingsDialog';
import { TabStrip } from '../tools/TabStrip';
import type { CostKind } from './allocation';
import { CostBreakdownTable } from './CostBreakdownTable';
import { CostNotDetectedView } from './CostNotDetectedView';
import { CostOverviewPanel } from './CostOverviewPanel';

export const COST_RANGES: readonly { value: string; label: string }[] = [
  { value: 'today', label: 'Today' },
  { value: 'yesterday', label: 'Yesterday' },
  { value: '24h', label: 'Last 24 hours' },
  { value: '48h', label: 'Last 48 hours' },
  { value: '7d', label: 'Last 7 days' },
  { value: '14d', label: 'Last 14 days' },
  { value: 'lastweek', label: 'Last Week' },
  { value: 'custom', label: 'Custom' },
];

const TABS: readonly { id: CostKind; label: string }[] = [
  { id: 'namespace', label: 'Namespaces' },
  { id: 'service', label: 'Services' },
  { id: 'node', label: 'Nodes' },
  { id: 'pod', label: 'Pods' },
  { id: 'deployment', label: 'Deployments' },
  { id: 'daemonset', label: 'Daemonsets' },
  { id: 'statefulset', label: 'Statefulsets' },
];

const DESCRIPTION = "Configure the OpenCost service connection details if it's installed in a different namespace or with a custom service name.";

// The window sent to OpenCost: the range's value, or for "custom" the two dates as
// "start,end" (the end day included); nothing until both are set.
export function costWindow(range: string, from: string, to: string): string | null {
  if (range !== 'custom') return range;
  if (!from || !to) return null;
  return `${from}T00:00:00Z,${to}T23:59:59Z`;
}

export function CostPage() {
  const { currentContext } = useCluster();
  const cluster = currentContext?.name ?? '';
  const [status, setStatus] = useState<OpenCostStatus | null>(null);
  const [checking, setChecking] = useState(false);
  const [range, setRange] = useState('7d');
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [connection, setConnection] = useState<ServiceConnection | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [tab, setTab] = useState<CostKind>('namespace');
  const [reload, setReload] = useState(0);
  const run = useRef(0);

  const fetchStatus = useCallback(async () => {
    if (!cluster) return;
    const mine = ++run.current;
    setChecking(true);
    try {
      const next = await getOpenCostStatus(cluster);
      if (mine === run.current) setStatus(next);
    } catch (error) {
      console.error(error);
      if (mine === run.current) setStatus({ installed: false });
    } finally {
      if (mine === run.current) setChecking(false);
    }
  }, [cluster]);

  useEffect(() => {
    setStatus(null);
    void fetchStatus();
  }, [fetchStatus]);

  useEffect(() => {
    if (!cluster) return;
    let live = true;
    setConnection(null);
    loadConnection(OPENCOST_CONNECTION, cluster, true)
      .then((loaded) => {
        if (!live) return;
        // The header, the panels and the tables read the same connection.
        writeStoredConnection(OPENCOST_CONNECTION, cluster, loaded.connection);
        setConnection(loaded.connection);
      })
      .catch((error: unknown) => {
        console.error(error);
        toast({ title: 'Error', description: 'Failed to load OpenCost configuration', variant: 'destructive' });
        if (live) setConnection({ ...OPENCOST_CONNECTION.defaults });
      });
    return () => {
      live = false;
    };
  }, [cluster]);

  const save = async (next: ServiceConnection) => {
    setConnection(next);
    try {
      await saveConnection(OPENCOST_CONNECTION, cluster, next);
      writeStoredConnection(OPENCOST_CONNECTION, cluster, next);
      toast({ title: 'Configuration Saved', description: `OpenCost configured for cluster ${cluster}` });
    } catch (error) {
      console.error(error);
      toast({ title: 'Error', description: 'Failed to save OpenCost configuration', variant: 'destructive' });
    }
  };

  const refresh = () => {
    void fetchStatus();
    setReload((n) => n + 1);
  };

  const settings = (
    <ServiceProxySettingsDialog
      open={settingsOpen}
      onOpenChange={setSettingsOpen}
      serviceName="OpenCost"
      description={DESCRIPTION}
      defaultNamespace={OPENCOST_CONNECTION.defaults.namespace}
      defaultService={OPENCOST_CONNECTION.defaults.service}
      current={connection}
      onSave={(next) => void save(next)}
    />
  );

  if (!status) {
    return <p className="p-6 text-sm text-muted-foreground">{cluster ? 'Checking OpenCost status...' : 'No cluster selected. Please select a cluster to view cost data.'}</p>;
  }
  if (!status.installed) {
    return (
      <>
        <CostNotDetectedView checking={checking} onSettings={() => setSettingsOpen(true)} onInstalled={() => void fetchStatus()} />
        {settings}
      </>
    );
  }

  const window = costWindow(range, from, to);
  return (
    <div className="space-y-4 p-6">
      <header className="flex flex-wrap items-center gap-2">
        <div className="mr-auto">
          <h1 className="text-2xl font-semibold">Cost Overview</h1>
          <p className="text-sm text-muted-foreground">
            View and analyze your cluster costs
            {status.version && <span className="ml-2 text-xs">{`OpenCost version: ${status.version.slice(0, 8)}...`}</span>}
          </p>
        </div>
        <label className="flex items-center gap-1 text-sm">
          <span className="sr-only">Time Range</span>
          <select aria-label="Time Range" className="rounded-md border border-border bg-background px-2 py-1.5 text-sm" value={range} onChange={(e) => setRange(e.target.value)}>
            {COST_RANGES.map((r) => (
              <option key={r.value} value={r.value}>
                {r.label}
              </option>
            ))}
          </select>
        </label>
        {range === 'custom' && (
          <>
            <Input aria-label="Start date" type="date" className="w-auto" value={from} onChange={(e) => setFrom(e.target.value)} />
            <Input aria-label="End date" type="date" className="w-auto" value={to} onChange={(e) => setTo(e.target.value)} />
          </>
        )}
        <RefreshControl onRefresh={refresh} spinning={checking} />
        <Button>Export</Button>
        <Button aria-label="OpenCost settings" title="OpenCost settings" onClick={() => setSettingsOpen(true)}>
          ⚙
        </Button>
      </header>
      <CostOverviewPanel cluster={cluster} connection={connection} window={window} reload={reload} />
      <TabStrip<CostKind> value={tab} onChange={setTab} tabs={TABS} label="Cost breakdown">
        <CostBreakdownTable key={tab} kind={tab} cluster={cluster} connection={connection} window={window} reload={reload} />
      </TabStrip>
      {settings}
    </div>
  );
}
