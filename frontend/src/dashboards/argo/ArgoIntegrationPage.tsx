// The Argo CD page: the cluster's applications and projects, read as custom
// resources, with filters, a drawer per application and the web dashboard.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { DemoVideoDialog } from '@/dashboards/tools/DemoVideoDialog';
import { ServiceProxySettingsDialog } from '@/dashboards/tools/ServiceProxySettingsDialog';
import { ToolDashboardDialog } from '@/dashboards/tools/ToolDashboardDialog';
import { WatchDemoButton } from '@/dashboards/tools/WatchDemoButton';
import { loadConnection, saveConnection, writeStoredConnection, type ServiceConnection, type ToolConnectionKind } from '@/dashboards/tools/connection';
import { kubeProxyRequest, openExternalUrl } from '@/service';
import { MONITORING_DEMO_URL } from '@/shared/addresses';
import { toast } from '@/shared/notices/use-toast';
import { Button, Input } from '@/ui/dialog';
import { ArgoApplicationDrawer } from './ArgoApplicationDrawer';
import { argoAddress, argoStats, filterApps, NO_FILTERS, pickArgoPort, readApp, since, type ArgoApp, type ArgoFilters } from './argo';
import { HealthBadge, SyncBadge, SyncIcon } from './badges';

export const ARGOCD_CONNECTION: ToolConnectionKind = {
  configKey: 'argocd',
  storageSuffix: 'argocdConfig',
  storageMember: 'argocd',
  defaults: { namespace: 'argocd', service: 'argocd-server:80' },
};

const SELECT = 'rounded-md border border-border bg-background px-2 py-1.5 text-sm';
const items = (reply: unknown): unknown[] => {
  const list = typeof reply === 'object' && reply !== null ? (reply as { items?: unknown }).items : undefined;
  return Array.isArray(list) ? list : [];
};

function StatCard({ label, value, note }: { label: string; value: number; note?: string }) {
  return (
    <div className="rounded-lg border border-border p-4" data-testid={`argo-stat-${label}`}>
      <p className="text-xs font-semibold tracking-wide text-muted-foreground">{label}</p>
      <p className="text-2xl font-semibold">{value}</p>
      {note && <p className="text-xs text-muted-foreground">{note}</p>}
    </div>
  );
}

export function ArgoIntegrationPage() {
  const { currentContext } = useCluster();
  const cluster = currentContext?.name ?? '';
  const [connection, setConnection] = useState<ServiceConnection | null>(null);
  const [apps, setApps] = useState<ArgoApp[]>([]);
  const [projects, setProjects] = useState<string[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [filters, setFilters] = useState<ArgoFilters>(NO_FILTERS);
  const [open, setOpen] = useState<ArgoApp | null>(null);
  const [settings, setSettings] = useState(false);
  const [dashboard, setDashboard] = useState(false);
  const [demo, setDemo] = useState(false);

  useEffect(() => {
    setConnection(null);
    if (!cluster) return;
    let live = true;
    void loadConnection(ARGOCD_CONNECTION, cluster).then((loadedConnection) => live && setConnection(loadedConnection.connection));
    return () => {
      live = false;
    };
  }, [cluster]);

  const read = useCallback(async () => {
    if (!cluster || !connection?.namespace || !connection.service) return;
    setRefreshing(true);
    const applications = kubeProxyRequest(cluster, 'apis/argoproj.io/v1alpha1/applications')
      .then((reply) => setApps(items(reply).map(readApp)))
      .catch((e: unknown) => {
        console.error('Failed to fetch ArgoCD applications:', e);
        setApps([]);
        toast({ title: 'Error', description: 'Failed to fetch ArgoCD applications. Please check your configuration.', variant: 'destructive' });
      });
    const projectList = kubeProxyRequest(cluster, 'apis/argoproj.io/v1alpha1/appprojects')
      .then((reply) =>
        setProjects(
          items(reply)
            .map((p) => (p as { metadata?: { name?: string } }).metadata?.name ?? '')
            .filter(Boolean),
        ),
      )
      .catch((e: unknown) => {
        console.error('Failed to fetch ArgoCD projects:', e);
        setProjects([]);
      });
    await Promise.all([applications, projectList]);
    setLoaded(true);
    setRefreshing(false);
  }, [cluster, connection]);

  useEffect(() => {
    void read();
  }, [read]);

  const saveSettings = async (next: ServiceConnection) => {
    setConnection(next);
    try {
      await saveConnection(ARGOCD_CONNECTION, cluster, next);
      toast({ title: 'Configuration Saved', description: `ArgoCD configuration saved for cluster ${cluster}` });
    } catch (e) {
      console.error('Failed to save the ArgoCD configuration:', e);
      toast({ title: 'Error', description: 'Failed to save ArgoCD configuration', variant: 'destructive' });
    } finally {
      writeStoredConnection(ARGOCD_CONNECTION, cluster, next);
    }
  };

  const stats = useMemo(() => argoStats(apps, projects.length), [apps, projects]);
  const shown = useMemo(() => filterApps(apps, filters), [apps, filters]);
  const now = Date.now();
  const setFilter = (patch: Partial<ArgoFilters>) => setFilters((f) => ({ ...f, ...patch }));

  return (
    <div className="h-full space-y-4 overflow-y-auto p-6">
      <div className="flex flex-wrap items-center justify-between gap-2">
        <h1 className="text-2xl font-semibold">ArgoCD</h1>
        <div className="flex items-center gap-2">
          <WatchDemoButton onClick={() => setDemo(true)} />
          <Button variant="primary" onClick={() => setDashboard(true)} disabled={!cluster}>
            Open Dashboard
          </Button>
          <Button aria-label="Refresh" title="Refresh" onClick={() => void read()} disabled={refreshing}>
            <span className={refreshing ? 'inline-block animate-spin' : ''}>↻</span>
          </Button>
          <Button aria-label="ArgoCD settings" title="Settings" onClick={() => setSettings(true)}>
            ⚙
          </Button>
        </div>
      </div>
      <div className="grid grid-cols-2 gap-3 md:grid-cols-4">
        <StatCard label="TOTAL APPLICATIONS" value={stats.total} />
        <StatCard label="SYNCED" value={stats.synced} note={`${stats.outOfSync} out of sync`} />
        <StatCard label="HEALTHY" value={stats.healthy} note={`${stats.degraded} degraded`} />
        <StatCard label="PROJECTS" value={stats.projects} note={`${stats.progressing} progressing`} />
      </div>
      <div className="flex flex-wrap gap-2">
        <Input className="max-w-xs" placeholder="Search applications..." value={filters.search} onChange={(e) => setFilter({ search: e.target.value })} />
        <label className="flex items-center gap-1 text-xs text-muted-foreground">
          Sync
          <select aria-label="Sync status" className={SELECT} value={filters.sync} onChange={(e) => setFilter({ sync: e.target.value })}>
            {['All', 'Synced', 'OutOfSync', 'Unknown'].map((v) => (
              <option key={v}>{v}</option>
            ))}
          </select>
        </label>
        <label className="flex items-center gap-1 text-xs text-muted-foreground">
          Health
          <select aria-label="Health status" className={SELECT} value={filters.health} onChange={(e) => setFilter({ health: e.target.value })}>
            {['All', 'Healthy', 'Progressing', 'Degraded', 'Suspended', 'Missing', 'Unknown'].map((v) => (
              <option key={v}>{v}</option>
            ))}
          </select>
        </label>
        <label className="flex items-center gap-1 text-xs text-muted-foreground">
          Project
          <select aria-label="Project" className={SELECT} value={filters.project} onChange={(e) => setFilter({ project: e.target.value })}>
            {['All', ...projects].map((v) => (
              <option key={v}>{v}</option>
            ))}
          </select>
        </label>
      </div>
      {loaded && shown.length === 0 ? (
        <div className="rounded-lg border border-dashed border-border p-10 text-center">
          <p className="font-medium">No applications found</p>
          <p className="text-sm text-muted-foreground">{apps.length === 0 ? 'Configure ArgoCD to get started' : 'Try adjusting your filters or search query'}</p>
        </div>
      ) : (
        <div className="grid gap-3 md:grid-cols-2 xl:grid-cols-3">
          {shown.map((a) => (
            <button
              key={`${a.namespace ?? ''}/${a.name}`}
              type="button"
              data-testid="argo-app"
              className="space-y-2 rounded-lg border border-border p-4 text-left hover:border-primary/60"
              onClick={() => setOpen(a)}
            >
              <div className="flex items-center justify-between gap-2">
                <span className="flex items-center gap-2 font-semibold">
                  <SyncIcon sync={a.sync} />
                  {a.name}
                </span>
                <span className="text-xs text-muted-foreground">{since(a.reconciledAt, now)}</span>
              </div>
              <div className="flex items-center gap-2 text-xs text-muted-foreground">
                <span>{a.project}</span>
                {a.automated && <span className="rounded bg-primary/15 px-1 text-primary">Auto-sync</span>}
              </div>
              <div className="flex items-center gap-2">
                <SyncBadge sync={a.sync} />
                <HealthBadge health={a.health} />
              </div>
              <p className="truncate font-mono text-xs">{a.repoURL}</p>
              <div className="flex flex-wrap gap-3 text-xs text-muted-foreground">
                <span>{a.targetRevision}</span>
                <span>{a.destinationNamespace}</span>
                <span>{`${a.resources.length} resources`}</span>
              </div>
            </button>
          ))}
        </div>
      )}
      <ArgoApplicationDrawer app={open} onClose={() => setOpen(null)} />
      <ServiceProxySettingsDialog
        open={settings}
        onOpenChange={setSettings}
        serviceName="ArgoCD"
        description="Configure the ArgoCD server connection details for managing GitOps applications."
        defaultNamespace="argocd"
        defaultService="argocd-server:80"
        current={connection}
        onSave={(next) => void saveSettings(next)}
      />
      <ToolDashboardDialog
        open={dashboard}
        onOpenChange={setDashboard}
        tool="argocd"
        displayName="ArgoCD"
        cluster={cluster}
        choosePort={pickArgoPort}
        withLocalPort={false}
        openAddress={(port) => void openExternalUrl(argoAddress(port)).catch((e: unknown) => console.error('Failed to open the ArgoCD dashboard:', e))}
      />
      <DemoVideoDialog open={demo} onOpenChange={setDemo} title="ArgoCD Integration Demo" address={MONITORING_DEMO_URL} />
    </div>
  );
}
