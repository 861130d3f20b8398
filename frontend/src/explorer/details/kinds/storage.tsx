// Detail screens of the storage kinds: volumes, claims and storage classes.
import { Link } from 'react-router-dom';
import { getResource } from '@/service';
import type { K8sObject } from '../../types';
import { Chips, Rows, Section, VolumesCard } from '../cards';
import { kind, age, list, json } from './common';

export const persistentvolumes = kind('persistentvolumes', {
  status: (o) => o.status?.phase ?? 'Unknown',
  alert: (ctx) => (ctx.object.status?.phase === 'Failed' ? { title: 'PersistentVolume is Failed', text: ctx.object.status?.message ?? 'The volume failed its automatic reclamation.', tone: 'red' } : null),
  cards: (ctx) => [
    ['Status', ctx.object.status?.phase ?? 'Unknown'],
    ['Capacity', ctx.object.spec?.capacity?.storage ?? 'N/A'],
    ['Reclaim Policy', ctx.object.spec?.persistentVolumeReclaimPolicy ?? 'N/A'],
    ['Age', age(ctx)],
  ],
  sections: (ctx) => (
    <>
      <Section title="Storage Details">
        <Rows rows={[['Storage Class', ctx.object.spec?.storageClassName ?? 'N/A'], ['Access Modes', list(ctx.object.spec?.accessModes)], ['Volume Mode', ctx.object.spec?.volumeMode ?? 'Filesystem']]} />
      </Section>
      <Section title="Volume Specification">
        <Rows rows={[['Claim', ctx.object.spec?.claimRef ? `${ctx.object.spec.claimRef.namespace}/${ctx.object.spec.claimRef.name}` : 'Unbound'], ['Mount Options', list(ctx.object.spec?.mountOptions)]]} />
      </Section>
      <Section title="Status">
        <Rows rows={[['Phase', ctx.object.status?.phase ?? 'Unknown'], ['Message', ctx.object.status?.message ?? 'N/A']]} />
      </Section>
      <Section title="Volume Source">
        <VolumesCard volumes={[{ name: ctx.object.metadata?.name ?? '', ...ctx.object.spec }]} />
      </Section>
      <Section title="Node Affinity">{json(ctx.object.spec?.nodeAffinity)}</Section>
    </>
  ),
});

export const persistentvolumeclaims = kind('persistentvolumeclaims', {
  status: (o) => o.status?.phase ?? 'Unknown',
  extra: (cluster, o) => (o.spec?.volumeName ? getResource<K8sObject>(cluster, 'persistentvolumes', o.spec.volumeName).catch(() => null) : Promise.resolve(null)),
  alert: (ctx) => (ctx.object.status?.phase === 'Lost' ? { title: 'PersistentVolumeClaim is Lost', text: 'The claim lost its underlying volume.', tone: 'red' } : null),
  cards: (ctx) => [
    ['Status', ctx.object.status?.phase ?? 'Unknown'],
    ['Capacity', ctx.object.status?.capacity?.storage ?? ctx.object.spec?.resources?.requests?.storage ?? 'N/A'],
    ['Volume', ctx.object.spec?.volumeName ?? 'Unbound'],
    ['Age', age(ctx)],
  ],
  sections: (ctx) => (
    <>
      <Section title="Storage Details">
        <Rows rows={[['Storage Class', ctx.object.spec?.storageClassName ?? 'default'], ['Access Modes', list(ctx.object.spec?.accessModes)], ['Volume Mode', ctx.object.spec?.volumeMode ?? 'Filesystem']]} />
      </Section>
      <Section title="Storage Specification">
        <Rows rows={[['Requested', ctx.object.spec?.resources?.requests?.storage ?? 'N/A']]} />
      </Section>
      <Section title="Status">
        <Rows rows={[['Phase', ctx.object.status?.phase ?? 'Unknown']]} />
      </Section>
      <Section title="Mounted By Pods">
        <Link className="text-xs text-primary hover:underline" to={`/dashboard/explore/pods?namespace=${encodeURIComponent(ctx.object.metadata?.namespace ?? '')}`}>
          View Pods
        </Link>
      </Section>
    </>
  ),
  tabs: [
    {
      value: 'volume',
      label: 'Volume',
      render: (ctx) => {
        const pv = ctx.extra as K8sObject | null | undefined;
        return (
          <Section title="Bound PersistentVolume">
            {pv ? (
              <>
                <h4 className="text-xs font-semibold">Volume Properties</h4>
                <Rows rows={[['Name', pv.metadata?.name], ['Capacity', pv.spec?.capacity?.storage], ['Reclaim Policy', pv.spec?.persistentVolumeReclaimPolicy]]} />
                <h4 className="mt-2 text-xs font-semibold">Status</h4>
                <Rows rows={[['Phase', pv.status?.phase]]} />
              </>
            ) : (
              <p className="text-muted-foreground">No bound volume</p>
            )}
          </Section>
        );
      },
    },
  ],
});

export const storageclasses = kind('storageclasses', {
  cards: (ctx) => [
    ['Provisioner', String(ctx.object.provisioner ?? 'N/A')],
    ['Reclaim Policy', String(ctx.object.reclaimPolicy ?? 'Delete')],
    ['Volume Binding', String(ctx.object.volumeBindingMode ?? 'Immediate')],
    ['Age', age(ctx)],
  ],
  sections: (ctx) => (
    <>
      <Section title="Provisioner Parameters">
        <Chips values={ctx.object.parameters as Record<string, string> | undefined} empty="No parameters" />
      </Section>
      <Section title="Mount Options">{list(ctx.object.mountOptions as string[] | undefined)}</Section>
      <Section title="Volume Features">
        <Rows rows={[['Allow Volume Expansion', String(ctx.object.allowVolumeExpansion ?? false)]]} />
      </Section>
      <Section title="Allowed Topologies">{json(ctx.object.allowedTopologies)}</Section>
    </>
  ),
});
