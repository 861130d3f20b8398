// The revision history of deployments (their replica sets), stateful sets
// and daemon sets (their controller revisions), with rollback of a
// deployment and the delete of an old revision.
import { useCallback, useEffect, useState } from 'react';
import { Link } from 'react-router-dom';
import { RECON_REFUSAL, useReconMode } from '@/app/recon/ReconModeProvider';
import { kubeProxyPatch, kubeProxyRequest, resourcePath } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { Button, Dialog } from '@/ui/dialog';
import { loadColumns, saveColumns, defaultColumns, type ColumnState } from '../columns';
import { ColumnPanel } from '../ColumnPanel';
import { ageText } from '../format';
import type { ColumnDef } from '../types';
import type { K8sObject } from '../types';
import { Section, Table } from './cards';
import { revisionsOf, rollbackTemplate, type Revision, type RevisionOwner } from './revision-rules';

// The revision table's columns (a column set per owner kind).
function revisionColumns(type: RevisionOwner): ColumnDef[] {
  return [
    { key: 'revision', label: 'Revision', canToggle: false },
    { key: 'name', label: 'Name', canToggle: false },
    { key: 'replicas', label: 'Replicas' },
    ...(type === 'deployment' ? [{ key: 'ready', label: 'Ready' }, { key: 'available', label: 'Available' }] : []),
    { key: 'images', label: 'Images' },
    { key: 'age', label: 'Age' },
    { key: 'status', label: 'Status' },
    { key: 'actions', label: 'Actions', canToggle: false },
  ];
}

export function Revisions({ owner, cluster, type }: { owner: K8sObject; cluster: string; type: RevisionOwner }) {
  const table = `revisions-${type}`;
  const [columns, setColumns] = useState<ColumnState[]>(() => loadColumns(table, revisionColumns(type)));
  const [panel, setPanel] = useState(false);
  const { isReconMode } = useReconMode();
  const [revisions, setRevisions] = useState<Revision[]>([]);
  const [rolling, setRolling] = useState(false);
  const [deleting, setDeleting] = useState<Revision | null>(null);
  const namespace = owner.metadata?.namespace ?? '';
  const name = owner.metadata?.name ?? '';
  const collection = type === 'deployment' ? 'replicasets' : 'controllerrevisions';

  const load = useCallback(async () => {
    try {
      const list = (await kubeProxyRequest(cluster, resourcePath(collection, { apiGroup: 'apps', apiVersion: 'v1', namespace }))) as { items?: K8sObject[] };
      setRevisions(revisionsOf(type, name, list.items ?? []));
    } catch (error) {
      console.error('Error fetching revisions:', error);
    }
  }, [cluster, collection, namespace, name, type]);
  useEffect(() => void load(), [load]);

  const refused = () => {
    if (!isReconMode) return false;
    toast(RECON_REFUSAL);
    return true;
  };

  const rollback = async (revision: Revision) => {
    if (refused()) return;
    if (type !== 'deployment') {
      toast({ title: 'Not Supported', description: 'Rollback is currently only supported for Deployments.' });
      return;
    }
    setRolling(true);
    try {
      const rs = (await kubeProxyRequest(cluster, resourcePath('replicasets', { apiGroup: 'apps', apiVersion: 'v1', namespace, name: revision.name }))) as K8sObject;
      await kubeProxyPatch(
        cluster,
        resourcePath('deployments', { apiGroup: 'apps', apiVersion: 'v1', namespace, name }),
        { spec: { template: rollbackTemplate(rs) } },
        'application/strategic-merge-patch+json',
        'Failed to rollback deployment: ',
      );
      toast({ title: 'Rollback Initiated', description: `Rolling back ${name} to revision ${revision.revision}` });
      setTimeout(() => void load(), 2000);
    } catch (error) {
      toast({ title: 'Rollback Failed', description: error instanceof Error ? error.message : String(error), variant: 'destructive' });
    } finally {
      setRolling(false);
    }
  };

  const askDelete = (revision: Revision) => {
    if (refused()) return;
    if (type === 'deployment' && revision.isCurrent) {
      toast({ title: 'Cannot Delete', description: 'Cannot delete the current active revision. Please scale down the deployment first.', variant: 'destructive' });
      return;
    }
    setDeleting(revision);
  };

  const remove = async (revision: Revision) => {
    setDeleting(null);
    try {
      await kubeProxyRequest(cluster, resourcePath(collection, { apiGroup: 'apps', apiVersion: 'v1', namespace, name: revision.name }), 'DELETE');
      toast({ title: 'Revision Deleted', description: `Successfully deleted revision ${revision.revision}` });
      await load();
    } catch (error) {
      toast({ title: 'Delete Failed', description: error instanceof Error ? error.message : String(error), variant: 'destructive' });
    }
  };

  const deployments = type === 'deployment';
  const shown = columns.filter((c) => c.visible);
  const cell = (key: string, r: Revision) => {
    switch (key) {
      case 'revision':
        return `#${r.revision}`;
      case 'name':
        return deployments ? (
          <Link className="text-primary hover:underline" to={`/dashboard/explore/replicasets/${encodeURIComponent(namespace)}/${encodeURIComponent(r.name)}`}>
            {r.name}
          </Link>
        ) : (
          r.name
        );
      case 'replicas':
        return String(r.replicas);
      case 'ready':
        return String(r.readyReplicas);
      case 'available':
        return String(r.availableReplicas ?? 0);
      case 'images':
        return r.images.length ? r.images.join(', ') : 'No images';
      case 'age':
        return ageText(r.createdAt);
      case 'status':
        return r.isCurrent ? 'Current' : 'Historical';
      default:
        return (
          <span className="flex gap-1" data-revision={r.revision}>
            {!(deployments && r.isCurrent) && (
              <Button small disabled={rolling} onClick={() => void rollback(r)}>
                Rollback to this revision
              </Button>
            )}
            <Button small variant="destructive" onClick={() => askDelete(r)}>
              Delete
            </Button>
          </span>
        );
    }
  };
  return (
    <Section
      title="Revision History"
      action={
        <Button small onClick={() => setPanel(true)}>
          Columns
        </Button>
      }
    >
      <Table head={shown.map((c) => c.label)} empty={`No revision history is available for this ${type}.`} rows={revisions.map((r) => shown.map((c) => cell(c.key, r)))} />
      {panel && (
        <ColumnPanel
          columns={columns}
          onChange={(next) => {
            setColumns(next);
            saveColumns(table, next);
          }}
          onRestore={() => {
            const next = defaultColumns(revisionColumns(type));
            setColumns(next);
            saveColumns(table, next);
          }}
          onClose={() => setPanel(false)}
        />
      )}
      <Dialog
        open={deleting !== null}
        onOpenChange={(open) => !open && setDeleting(null)}
        title="Delete Revision"
        description={`Are you sure you want to delete revision #${deleting?.revision ?? ''} (${deleting?.name ?? ''})? This action cannot be undone.`}
      >
        <div className="dialog-root space-y-3 text-sm">
          <p>Kind: {deployments ? 'ReplicaSet' : 'ControllerRevision'}</p>
          <div className="flex justify-end gap-2">
            <Button onClick={() => setDeleting(null)}>Cancel</Button>
            <Button variant="destructive" onClick={() => deleting && void remove(deleting)}>
              Delete
            </Button>
          </div>
        </div>
      </Dialog>
    </Section>
  );
}
