// The CRD detail and the custom-resource view: both are frames whose kind
// comes from the definition (the CRD's own kind, or the query's group,
// version and plural).
import { useMemo, useState } from 'react';
import { Link, useLocation } from 'react-router-dom';
import { yamlText } from '@/shared/yaml-text';
import { listResources } from '@/service';
import { Button } from '@/ui/dialog';
import { detailAge } from './rules';
import type { K8sObject } from '../types';
import { Chips, Rows, Section, Table } from './cards';
import type { DetailKind } from './frame';

type Version = { name: string; storage?: boolean; served?: boolean; schema?: { openAPIV3Schema?: unknown } };
type Spec = { group: string; scope: string; names: { kind: string; plural: string; singular?: string; shortNames?: string[] }; versions: Version[] };
const specOf = (o: K8sObject) => o.spec as Spec;
const storage = (o: K8sObject) => (specOf(o).versions.find((v) => v.storage) ?? specOf(o).versions[0])?.name ?? 'v1';

function viewPath(crd: K8sObject, instance: K8sObject): string {
  const spec = specOf(crd);
  const query = `?apiGroup=${encodeURIComponent(spec.group)}&apiVersion=${encodeURIComponent(storage(crd))}&plural=${encodeURIComponent(spec.names.plural)}`;
  const name = encodeURIComponent(instance.metadata?.name ?? '');
  return instance.metadata?.namespace ? `/dashboard/explore/customresources/view/${encodeURIComponent(instance.metadata.namespace)}/${name}${query}` : `/dashboard/explore/customresources/view/${name}${query}`;
}

function SchemaTabs({ crd }: { crd: K8sObject }) {
  const [tab, setTab] = useState<'Schema' | 'YAML' | 'JSON'>('Schema');
  const version = storage(crd);
  const schema = specOf(crd).versions.find((v) => v.name === version)?.schema?.openAPIV3Schema;
  return (
    <Section title={`Schema & Definition (${version})`}>
      <div className="mb-2 flex gap-1">
        {(['Schema', 'YAML', 'JSON'] as const).map((t) => (
          <Button key={t} small variant={tab === t ? 'primary' : 'outline'} onClick={() => setTab(t)}>
            {t}
          </Button>
        ))}
      </div>
      <pre className="max-h-96 overflow-auto rounded bg-muted p-2 text-xs">
        {tab === 'Schema' ? (schema ? JSON.stringify(schema, null, 2) : `No schema defined for version ${version}`) : tab === 'YAML' ? yamlText(crd) : JSON.stringify(crd, null, 2)}
      </pre>
    </Section>
  );
}

export const CRD_KIND: DetailKind = {
  plural: 'customresourcedefinitions',
  kind: 'CustomResourceDefinition',
  group: 'apiextensions.k8s.io',
  version: 'v1',
  namespaced: false,
  noEventsTab: true,
  extra: async (cluster, crd) => {
    const spec = specOf(crd);
    return listResources<K8sObject>(cluster, spec.names.plural, { apiGroup: spec.group, apiVersion: storage(crd) });
  },
  cards: (ctx) => [
    ['Kind', specOf(ctx.object).names.kind],
    ['Group', specOf(ctx.object).group],
    ['Scope', specOf(ctx.object).scope],
    ['Instances', String(((ctx.extra as K8sObject[] | undefined) ?? []).length)],
  ],
  sections: (ctx) => {
    const spec = specOf(ctx.object);
    const instances = (ctx.extra as K8sObject[] | undefined) ?? [];
    const status = ctx.object.status as { conditions?: { type: string; status: string; lastTransitionTime?: string; reason?: string }[]; storedVersions?: string[] } | undefined;
    return (
      <>
        <Section title="Definition Details">
          <Rows
            rows={[
              ['API Group', spec.group],
              ['Kind', spec.names.kind],
              ['Plural Name', spec.names.plural],
              ['Singular Name', spec.names.singular ?? 'N/A'],
              ['Short Names', (spec.names.shortNames ?? []).join(', ') || 'None'],
              ['Scope', spec.scope],
              ['Created', `Created ${detailAge(ctx.object.metadata?.creationTimestamp)} ago`],
            ]}
          />
        </Section>
        <Section title="Versions">
          {spec.versions.map((v) => (
            <div key={v.name} className="text-xs">
              {v.name}
              {v.storage ? ' (storage)' : ''}
              {v.served === false ? ' (not served)' : ''}
            </div>
          ))}
        </Section>
        <Section title="Status">
          <h4 className="text-xs font-semibold">Conditions</h4>
          <Table head={['Type', 'Status', 'Last Transition', 'Reason']} empty="No status conditions" rows={(status?.conditions ?? []).map((c) => [c.type, c.status, c.lastTransitionTime ? new Date(c.lastTransitionTime).toLocaleString() : '', c.reason ?? ''])} />
          <h4 className="mt-2 text-xs font-semibold">Stored Versions</h4>
          <p className="text-xs">{(status?.storedVersions ?? []).join(', ') || 'None'}</p>
        </Section>
        <Section
          title="Instances"
          action={
            <Button small onClick={() => ctx.navigate(`/dashboard/editor?kind=${encodeURIComponent(spec.names.kind)}&apiGroup=${encodeURIComponent(spec.group)}&apiVersion=${encodeURIComponent(storage(ctx.object))}`)}>
              Create
            </Button>
          }
        >
          <Table
            head={['Name', 'Namespace', 'Created']}
            empty={`No instances of ${spec.names.kind} found`}
            rows={instances.map((i) => [
              <Link key="n" className="text-primary hover:underline" to={viewPath(ctx.object, i)}>
                {i.metadata?.name}
              </Link>,
              i.metadata?.namespace ?? '',
              detailAge(i.metadata?.creationTimestamp),
            ])}
          />
        </Section>
        <SchemaTabs crd={ctx.object} />
        <Button small onClick={() => ctx.openTab('yaml')}>
          Edit
        </Button>
      </>
    );
  },
  tabs: [
    {
      value: 'schema',
      label: 'Schema',
      render: (ctx) => <SchemaTabs crd={ctx.object} />,
    },
    { value: 'json', label: 'JSON', render: (ctx) => <pre className="overflow-auto rounded bg-muted p-2 text-xs">{JSON.stringify(ctx.object, null, 2)}</pre> },
  ],
  missingText: 'CRD not found',
  deleteTitle: 'Delete CustomResourceDefinition',
  deleteText: (o) =>
    `Are you sure you want to delete the CustomResourceDefinition "${o.metadata?.name ?? ''}"? This will permanently remove the resource definition and may affect existing custom resources. This action cannot be undone.`,
  afterDelete: '/dashboard/explore/customresources',
};

// The custom-resource view's kind, from the page query.
export function useCustomKind(namespaced: boolean): DetailKind | null {
  const { search } = useLocation();
  return useMemo(() => {
    const query = new URLSearchParams(search);
    const plural = query.get('plural');
    const version = query.get('apiVersion');
    if (!plural || !version) return null;
    return {
      plural,
      kind: 'Custom Resource',
      group: query.get('apiGroup') ?? '',
      version,
      namespaced,
      yamlFirst: true,
      noEventsTab: true,
      canvas: true,
      deleteTitle: 'Delete Custom Resource',
      missingText: 'Resource not found',
      attackPathLabels: ['Enable Attack Path Analysis', 'Disable Attack Path Analysis'],
      afterDelete: '/dashboard/explore/customresources',
      badge: (ctx) => <span className="rounded bg-muted px-2 py-0.5 text-xs">{ctx.object.kind}</span>,
      sections: (ctx) => {
        const meta = ctx.object.metadata ?? {};
        return (
          <>
            <Section title="Metadata">
              <Rows
                rows={[
                  ['API Version', ctx.object.apiVersion],
                  ['Kind', ctx.object.kind],
                  ['Name', meta.name],
                  ['Namespace', meta.namespace ?? 'N/A'],
                  ['Created', meta.creationTimestamp ? new Date(meta.creationTimestamp).toLocaleString() : 'N/A'],
                  ['UID', meta.uid],
                  ['Resource Version', meta.resourceVersion],
                  ['Generation', String(meta.generation ?? 'N/A')],
                  ['Finalizers', ((meta.finalizers as string[] | undefined) ?? []).join(', ') || 'None'],
                ]}
              />
            </Section>
            <Section title="Labels & Annotations">
              <Chips values={meta.labels} empty="No labels" />
              <div className="mt-2">
                <Chips values={meta.annotations} empty="No annotations" />
              </div>
            </Section>
          </>
        );
      },
      tabs: [
        { value: 'overview', label: 'Overview', render: () => null },
        { value: 'spec', label: 'Spec', render: (ctx) => (ctx.object.spec ? <pre className="overflow-auto rounded bg-muted p-2 text-xs">{yamlText(ctx.object.spec)}</pre> : <p className="text-sm text-muted-foreground">This resource does not have a spec field</p>) },
        { value: 'status', label: 'Status', render: (ctx) => (ctx.object.status ? <pre className="overflow-auto rounded bg-muted p-2 text-xs">{yamlText(ctx.object.status)}</pre> : <p className="text-sm text-muted-foreground">This resource does not have a status field</p>) },
      ],
    };
  }, [search, namespaced]);
}
