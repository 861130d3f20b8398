// Nodes and namespaces: cluster-wide, outside the namespace selection.
import { annotationTexts, kiText, labelTexts, nameOf } from '../format';
import type { K8sObject, KindDefinition } from '../types';
import { capacityCores, capacityKi } from './capacity';
import { NodeCards, NodeCpuCell, NodeMemoryCell } from './NodeView';
import { actionsColumn, ageColumn, askEntry, Chip, deleteEntry, labelsColumn, nameColumn, textColumn, viewEntry } from './common';

type Condition = { type?: string; status?: string; reason?: string };
type Taint = { key?: string; effect?: string };
const conditions = (o: K8sObject): Condition[] => o.status?.conditions ?? [];
const taints = (o: K8sObject): Taint[] => o.spec?.taints ?? [];

export function nodeRole(o: K8sObject): 'master' | 'worker' {
  const labels = o.metadata?.labels ?? {};
  return labels['node-role.kubernetes.io/control-plane'] === '' || labels['node-role.kubernetes.io/master'] === '' ? 'master' : 'worker';
}

const ready = (o: K8sObject) => conditions(o).find((c) => c.type === 'Ready')?.status;

export const nodes: KindDefinition = {
  plural: 'nodes',
  title: 'Nodes',
  kind: 'Node',
  kindText: 'nodes',
  group: '',
  version: 'v1',
  namespaced: false,
  noContextMenu: true,
  emptyText: { cluster: 'No nodes available' },
  errorText: 'Failed to fetch nodes',
  header: (rows) => <NodeCards rows={rows} />,
  columns: [
    {
      ...nameColumn(),
      render: (o, cell) => (
        <button
          type="button"
          className="font-medium text-primary hover:underline"
          onClick={(e) => {
            e.stopPropagation();
            cell.navigate(`/dashboard/explore/nodes/${encodeURIComponent(nameOf(o))}`);
          }}
        >
          {nameOf(o) || 'unknown'}
        </button>
      ),
    },
    { key: 'cpu', label: 'CPU', sortValue: capacityCores, render: (o) => <NodeCpuCell node={o} /> },
    { key: 'memory', label: 'Memory', sortValue: (o) => capacityKi(o, 'memory'), render: (o) => <NodeMemoryCell node={o} /> },
    { key: 'disk', label: 'Disk', sortValue: (o) => capacityKi(o, 'ephemeral-storage'), render: (o) => kiText(capacityKi(o, 'ephemeral-storage')) },
    { key: 'taints', label: 'Taints', sortValue: (o) => taints(o).length, render: (o) => String(taints(o).length) },
    { key: 'roles', label: 'Roles', sortValue: nodeRole, render: (o) => (nodeRole(o) === 'master' ? 'Control Plane' : 'worker') },
    textColumn('version', 'Version', (o) => String(o.status?.nodeInfo?.kubeletVersion ?? 'unknown')),
    ageColumn,
    {
      key: 'conditions',
      label: 'Conditions',
      sortValue: (o) => (ready(o) === 'True' ? 0 : ready(o) === 'False' ? 1 : 2),
      render: (o) => (ready(o) === 'True' ? <Chip tone="green">Ready</Chip> : <Chip tone="red">NotReady</Chip>),
    },
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, role, label, condition...',
  searchFields: (o) => [
    nameOf(o),
    o.status?.nodeInfo?.kubeletVersion,
    nodeRole(o),
    ...conditions(o).flatMap((c) => [c.type, c.status, c.reason]),
    ...taints(o).flatMap((t) => [t.key, t.effect]),
    ...labelTexts(o),
    ...annotationTexts(o),
  ],
  menu: (o, api) => [askEntry(o, api), viewEntry(o, api)],
};

export const namespaces: KindDefinition = {
  plural: 'namespaces',
  title: 'Namespaces',
  kind: 'Namespace',
  kindText: 'namespaces',
  group: '',
  version: 'v1',
  namespaced: false,
  noContextMenu: true,
  removeAfterDelete: true,
  deleteKeepsList: true,
  emptyText: { cluster: 'No namespaces found' },
  columns: [
    nameColumn(),
    { key: 'status', label: 'Status', sortValue: (o) => String(o.status?.phase ?? 'Unknown'), render: (o) => <Chip tone={o.status?.phase === 'Active' ? 'green' : 'grey'}>{String(o.status?.phase ?? 'Unknown')}</Chip> },
    ageColumn,
    labelsColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, status, or label...',
  searchFields: (o) => [nameOf(o), String(o.status?.phase ?? ''), ...labelTexts(o)],
  menu: (o, api) => [askEntry(o, api), viewEntry(o, api), deleteEntry(o, api)],
  delete: {
    failure: 'Failed to delete namespace',
    dialogTitle: 'Delete Namespace',
    message: 'Are you sure you want to delete this namespace? This will permanently remove all resources within this namespace including deployments, services, and pods.',
  },
};

