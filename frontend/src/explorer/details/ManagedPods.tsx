// The Pods tab of the workloads: the pods of the owner's namespace chosen by
// its selector, with counts, a search, metrics every 10 s and row actions.
import { lazy, Suspense, useCallback, useEffect, useMemo, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useDrawer } from '@/assistant/DrawerProvider';
import { openInvestigationDialog } from '@/assistant/investigations/dialog-store';
import { RECON_REFUSAL, useReconMode } from '@/app/recon/ReconModeProvider';
import { deleteResource, listResources } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { Button, Dialog, Input } from '@/ui/dialog';
import { ageText, annotationTexts, labelTexts } from '../format';
import { podPhase } from '../kinds/workloads';
import { usePodMetrics } from '../metrics';
import { buildResourceContext } from '../resource-context';
import { searchRows } from '../rules';
import type { K8sObject } from '../types';
import { Section, StatusText, Table } from './cards';
import { containerSummary, selectorOf } from './rules';

const TelemetryPanel = lazy(() => import('@/telemetry/TelemetryPanel').then((m) => ({ default: m.TelemetryPanel })));

const POD_KIND = { plural: 'pods', kind: 'Pod', namespaced: true, group: '', version: 'v1' };

type Status = { ready?: boolean; restartCount?: number };
const statuses = (p: K8sObject) => (p.status?.containerStatuses ?? []) as Status[];
const allReady = (p: K8sObject) => p.status?.phase === 'Running' && statuses(p).length > 0 && statuses(p).every((s) => s.ready);

export function ManagedPods({ owner, cluster, word }: { owner: K8sObject; cluster: string; word: string }) {
  const navigate = useNavigate();
  const { addResourceContext } = useDrawer();
  const { isReconMode } = useReconMode();
  const [pods, setPods] = useState<K8sObject[]>([]);
  const [failed, setFailed] = useState(false);
  const [search, setSearch] = useState('');
  const [confirm, setConfirm] = useState<K8sObject | null>(null);
  const [telemetryFor, setTelemetryFor] = useState<string | null>(null);
  const selector = selectorOf(owner);
  const namespace = owner.metadata?.namespace ?? '';

  const load = useCallback(async () => {
    if (!selector) return;
    try {
      setPods(await listResources<K8sObject>(cluster, 'pods', { namespace, labelSelector: selector }));
      setFailed(false);
    } catch (error) {
      console.error('Failed to fetch pods:', error);
      setFailed(true);
    }
  }, [cluster, namespace, selector]);
  useEffect(() => void load(), [load]);
  const metrics = usePodMetrics(cluster, pods, true);

  const shown = useMemo(
    () => searchRows(pods, search, (p) => [p.metadata?.name, p.status?.phase, p.status?.podIP, p.spec?.nodeName, ...labelTexts(p), ...annotationTexts(p)]),
    [pods, search],
  );

  if (!selector) return <p className="text-sm text-muted-foreground">Unable to determine label selector for this {word}</p>;
  const counts = {
    total: pods.length,
    ready: pods.filter(allReady).length,
    pending: pods.filter((p) => p.status?.phase === 'Pending').length,
    failed: pods.filter((p) => p.status?.phase === 'Failed').length,
  };

  // A managed pod restarts by going: its controller starts a new one.
  const restart = async (pod: K8sObject) => {
    if (isReconMode) {
      toast(RECON_REFUSAL);
      return;
    }
    try {
      await deleteResource(cluster, 'pods', pod.metadata?.name ?? '', { namespace });
      toast({ title: 'Pod Restarted', description: `Pod ${pod.metadata?.name ?? ''} is restarting` });
      setTimeout(() => void load(), 1000);
    } catch (error) {
      toast({ title: 'Error', description: error instanceof Error ? error.message : 'Failed to restart pod', variant: 'destructive' });
    }
  };

  const remove = async (pod: K8sObject) => {
    setConfirm(null);
    try {
      await deleteResource(cluster, 'pods', pod.metadata?.name ?? '', { namespace });
      toast({ title: 'Pod Deleted', description: `Pod ${pod.metadata?.name ?? ''} deleted` });
      setTimeout(() => void load(), 1000);
    } catch (error) {
      toast({ title: 'Error', description: error instanceof Error ? error.message : 'Failed to delete pod', variant: 'destructive' });
    }
  };

  return (
    <Section
      title="Managed Pods"
      action={
        <Button small onClick={() => void load()}>
          Refresh
        </Button>
      }
    >
      {failed ? (
        <p className="text-red-600">Unable to fetch pods for this {word}.</p>
      ) : (
        <div className="space-y-2">
          <div className="flex flex-wrap gap-3 text-xs">
            <span>Total: {counts.total}</span>
            <span>Ready: {counts.ready}</span>
            <span>Pending: {counts.pending}</span>
            <span>Failed: {counts.failed}</span>
          </div>
          <Input placeholder="Search pods..." aria-label="Search pods..." value={search} onChange={(e) => setSearch(e.target.value)} />
          <Table
            head={['Name', 'Status', 'Containers', 'Restarts', 'CPU', 'Memory', 'Node', 'Age', 'Actions']}
            empty={`No pods found for this ${word}. The ${word} may not have created any pods yet.`}
            rows={shown.map((p) => {
              const key = `${p.metadata?.namespace ?? ''}/${p.metadata?.name ?? ''}`;
              const usage = metrics?.get(key);
              return [
                <button key="n" type="button" className="text-primary hover:underline" onClick={() => navigate(`/dashboard/explore/pods/${encodeURIComponent(namespace)}/${encodeURIComponent(p.metadata?.name ?? '')}`)}>
                  {p.metadata?.name}
                </button>,
                <StatusText key="s" status={podPhase(p)} />,
                containerSummary(p),
                String(statuses(p).reduce((n, s) => n + (s.restartCount ?? 0), 0)),
                usage?.cpu.text ?? '-',
                usage?.memory.text ?? '-',
                p.spec?.nodeName ?? '',
                ageText(p.metadata?.creationTimestamp),
                <span key="a" className="flex gap-1">
                  <Button small onClick={() => addResourceContext(buildResourceContext(p, POD_KIND))}>
                    Ask AI
                  </Button>
                  <Button small onClick={() => openInvestigationDialog({ name: p.metadata?.name ?? '', type: 'Pod' })}>
                    Investigate
                  </Button>
                  <Button small onClick={() => setTelemetryFor(p.metadata?.name ?? '')}>
                    Telemetry
                  </Button>
                  <Button small onClick={() => void restart(p)}>
                    Restart
                  </Button>
                  <Button small variant="destructive" onClick={() => (isReconMode ? toast(RECON_REFUSAL) : setConfirm(p))}>
                    Delete
                  </Button>
                </span>,
              ];
            })}
          />
        </div>
      )}
      <Dialog open={confirm !== null} onOpenChange={(open) => !open && setConfirm(null)} title="Confirm Pod Deletion" description={`Are you sure you want to delete the pod "${confirm?.metadata?.name ?? ''}"?`}>
        <div className="flex justify-end gap-2">
          <Button onClick={() => setConfirm(null)}>Cancel</Button>
          <Button variant="destructive" onClick={() => confirm && void remove(confirm)}>
            Delete
          </Button>
        </div>
      </Dialog>
      {telemetryFor !== null && (
        <Suspense fallback={null}>
          <TelemetryPanel podName={telemetryFor} namespace={namespace} kind="Pod" onClose={() => setTelemetryFor(null)} />
        </Suspense>
      )}
    </Section>
  );
}
