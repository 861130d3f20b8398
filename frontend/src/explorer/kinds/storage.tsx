// Claims, volumes and storage classes.
import type { K8sObject, KindDefinition } from '../types';
import { actionsColumn, ageColumn, baseSearch, Chip, ctxDelete, nameColumn, namespaceColumn, standardMenu, textColumn, type Tone } from './common';
import { setDefaultEntry } from './network';
import { quantityOr0 } from '../quantity';

// Capacities with a binary suffix stay as they are; plain byte counts read as B, Ki, Mi or Gi.
export function capacityText(value: string | undefined): string {
  if (!value) return 'N/A';
  if (/(Ki|Mi|Gi|Ti)$/.test(value)) return value;
  const n = Number(value);
  if (!Number.isFinite(n)) return value;
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(2)} Ki`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(2)} Mi`;
  return `${(n / 1024 ** 3).toFixed(2)} Gi`;
}

const PVC_TONES: Record<string, Tone> = { bound: 'green', pending: 'yellow', lost: 'red' };
const PV_TONES: Record<string, Tone> = { bound: 'green', available: 'blue', released: 'yellow', failed: 'red', pending: 'orange' };
const phase = (o: K8sObject) => String(o.status?.phase ?? 'Unknown');
const pvcCapacity = (o: K8sObject) => o.status?.capacity?.storage ?? o.spec?.resources?.requests?.storage;

export const persistentvolumeclaims: KindDefinition = {
  plural: 'persistentvolumeclaims',
  title: 'Persistent Volume Claims',
  kind: 'PersistentVolumeClaim',
  kindText: 'persistent volume claims',
  group: '',
  version: 'v1',
  namespaced: true,
  watch: true,
  refreshName: 'PVCs',
  columns: [
    nameColumn(),
    namespaceColumn(),
    { key: 'status', label: 'Status', sortValue: phase, render: (o) => <Chip tone={PVC_TONES[phase(o).toLowerCase()] ?? 'grey'}>{phase(o)}</Chip> },
    {
      key: 'volume',
      label: 'Volume',
      sortValue: (o) => String(o.spec?.volumeName ?? ''),
      render: (o, cell) =>
        o.spec?.volumeName ? (
          <button
            type="button"
            className="text-primary hover:underline"
            onClick={(e) => {
              e.stopPropagation();
              cell.navigate('/dashboard/explore/persistentvolumes');
            }}
          >
            {String(o.spec.volumeName)}
          </button>
        ) : (
          '-'
        ),
    },
    { key: 'capacity', label: 'Capacity', sortValue: (o) => quantityOr0(pvcCapacity(o)), render: (o) => capacityText(pvcCapacity(o)) },
    textColumn('accessModes', 'Access Modes', (o) => (o.spec?.accessModes ?? []).join(', ')),
    textColumn('storageClass', 'Storage Class', (o) => String(o.spec?.storageClassName ?? 'default')),
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, or storage class...',
  searchFields: (o) => [...baseSearch(o), o.spec?.storageClassName, phase(o), o.spec?.volumeName],
  menu: standardMenu,
  contextMenu: { height: 150, entries: (api, clicked) => [ctxDelete(api, clicked)] },
  delete: {
    title: 'PVC',
    failure: 'Failed to delete PVC(s)',
    warnings: () => ['Warning: Deleting a PVC may result in data loss. Make sure you have backed up any important data.', 'The underlying PersistentVolume may or may not be deleted depending on the reclaim policy.'],
  },
};

const VOLUME_TYPES: [string, string][] = [
  ['hostPath', 'HostPath'],
  ['nfs', 'NFS'],
  ['awsElasticBlockStore', 'AWS EBS'],
  ['gcePersistentDisk', 'GCE PD'],
  ['csi', 'CSI'],
  ['iscsi', 'iSCSI'],
  ['glusterfs', 'GlusterFS'],
  ['rbd', 'Ceph RBD'],
  ['cephfs', 'CephFS'],
  ['azureDisk', 'Azure Disk'],
  ['azureFile', 'Azure File'],
  ['fc', 'Fibre Channel'],
  ['local', 'Local'],
];
const PV_SPEC_KEYS = new Set(['capacity', 'accessModes', 'claimRef', 'persistentVolumeReclaimPolicy', 'storageClassName', 'volumeMode', 'mountOptions', 'nodeAffinity']);

export function volumeType(o: K8sObject): string {
  const spec = (o.spec ?? {}) as Record<string, unknown>;
  for (const [key, text] of VOLUME_TYPES) {
    if (spec[key]) return key === 'csi' ? `CSI (${(spec.csi as { driver?: string }).driver ?? 'unknown'})` : text;
  }
  return Object.keys(spec).find((k) => !PV_SPEC_KEYS.has(k)) ?? 'Unknown';
}

const claim = (o: K8sObject) => (o.spec?.claimRef ? `${o.spec.claimRef.namespace}/${o.spec.claimRef.name}` : '-');

export const persistentvolumes: KindDefinition = {
  plural: 'persistentvolumes',
  title: 'Persistent Volumes',
  kind: 'PersistentVolume',
  kindText: 'persistent volumes',
  group: '',
  version: 'v1',
  namespaced: false,
  watch: true,
  refreshName: 'volumes',
  columns: [
    nameColumn(),
    { key: 'status', label: 'Status', sortValue: phase, render: (o) => <Chip tone={PV_TONES[phase(o).toLowerCase()] ?? 'grey'}>{phase(o)}</Chip> },
    textColumn('claim', 'Claim', claim),
    { key: 'capacity', label: 'Capacity', sortValue: (o) => quantityOr0(o.spec?.capacity?.storage), render: (o) => capacityText(o.spec?.capacity?.storage) },
    textColumn('accessModes', 'Access Modes', (o) => (o.spec?.accessModes ?? []).join(', ')),
    textColumn('storageClass', 'Storage Class', (o) => String(o.spec?.storageClassName ?? 'N/A')),
    textColumn('reclaimPolicy', 'Reclaim Policy', (o) => String(o.spec?.persistentVolumeReclaimPolicy ?? 'Retain')),
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, status, or storage class...',
  searchFields: (o) => [...baseSearch(o), o.spec?.storageClassName, phase(o), o.spec?.claimRef?.name, o.spec?.claimRef?.namespace, volumeType(o)],
  menu: standardMenu,
  contextMenu: { height: 150, entries: (api, clicked) => [ctxDelete(api, clicked)] },
  delete: {
    title: 'PV',
    failure: 'Failed to delete PV(s)',
    warnings: (objects) => [
      'Warning: Deleting a PV may result in data loss. Make sure you have backed up any important data.',
      ...(objects.some((o) => phase(o) === 'Bound') ? ['This volume is or was bound to a PVC. Deleting it may affect workloads.'] : []),
    ],
  },
};

const SC_DEFAULT = 'storageclass.kubernetes.io/is-default-class';
const SC_BETA_DEFAULT = 'storageclass.beta.kubernetes.io/is-default-class';
const isDefaultStorageClass = (o: K8sObject) => [SC_DEFAULT, SC_BETA_DEFAULT].some((a) => o.metadata?.annotations?.[a] === 'true');

export const storageclasses: KindDefinition = {
  plural: 'storageclasses',
  title: 'Storage Classes',
  kind: 'StorageClass',
  kindText: 'storage classes',
  group: 'storage.k8s.io',
  version: 'v1',
  namespaced: false,
  columns: [
    nameColumn(),
    textColumn('provisioner', 'Provisioner', (o) => String(o.provisioner ?? 'Unknown')),
    textColumn('reclaimPolicy', 'Reclaim Policy', (o) => String(o.reclaimPolicy ?? 'Delete')),
    textColumn('volumeBindingMode', 'Volume Binding Mode', (o) => String(o.volumeBindingMode ?? 'Immediate')),
    textColumn('allowVolumeExpansion', 'Allow Volume Expansion', (o) => (o.allowVolumeExpansion ? 'Yes' : 'No')),
    { key: 'isDefault', label: 'Default Class', sortValue: (o) => (isDefaultStorageClass(o) ? 1 : 0), render: (o) => (isDefaultStorageClass(o) ? <Chip tone="green">Default</Chip> : '-') },
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, provisioner, or reclaim policy...',
  searchFields: (o) => [...baseSearch(o), String(o.provisioner ?? ''), String(o.reclaimPolicy ?? ''), String(o.volumeBindingMode ?? '')],
  menu: standardMenu,
  contextMenu: {
    height: 150,
    entries: (api, clicked) => [
      setDefaultEntry(api, clicked, {
        plural: 'storageclasses',
        group: 'storage.k8s.io',
        annotation: SC_DEFAULT,
        clear: [SC_DEFAULT, SC_BETA_DEFAULT],
        failure: 'Failed to set default StorageClass',
        already: 'Already default StorageClass',
        onlyOne: 'Select only one StorageClass',
        alert: 'Please select only one StorageClass to set as default.',
      }),
      ctxDelete(api, clicked),
    ],
  },
  delete: {
    failure: 'Failed to delete StorageClass(es)',
    warnings: (objects) => [
      'Warning: Deleting a StorageClass may prevent the creation of new PersistentVolumeClaims that reference it.',
      ...(objects.some(isDefaultStorageClass) ? ['You are about to delete a default StorageClass. This may affect dynamic provisioning of PersistentVolumes.'] : []),
    ],
  },
};

