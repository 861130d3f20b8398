// Detail screens of the access-control kinds: roles, bindings and service
// accounts.
import { listResources, getResource } from '@/service';
import { Chip } from '../../kinds/common';
import type { K8sObject } from '../../types';
import { Rows, Section, Table } from '../cards';
import type { DetailKind } from '../frame';
import { kind, age, list } from './common';

type Rule = { apiGroups?: string[]; resources?: string[]; verbs?: string[]; resourceNames?: string[] };
const fullAccess = (r: Rule) => (r.verbs ?? []).includes('*') || ['create', 'update', 'delete'].every((v) => (r.verbs ?? []).includes(v));
const readOnly = (r: Rule) => ['get', 'list', 'watch'].some((v) => (r.verbs ?? []).includes(v)) && !['create', 'update', 'delete', 'patch'].some((v) => (r.verbs ?? []).includes(v));

function RulesTable({ rules }: { rules: Rule[] | undefined }) {
  return (
    <Table
      head={['API Groups', 'Resources', 'Verbs', 'Resource Names']}
      empty="No rules"
      rows={(rules ?? []).map((r) => [list(r.apiGroups?.map((g) => g || 'core')), list(r.resources), list(r.verbs), list(r.resourceNames, 'All')])}
    />
  );
}

export function roleKind(plural: 'roles' | 'clusterroles'): DetailKind {
  const cluster = plural === 'clusterroles';
  return kind(plural, {
    extra: async (c, o) => {
      const bindings = await listResources<K8sObject>(c, cluster ? 'clusterrolebindings' : 'rolebindings', {
        apiGroup: 'rbac.authorization.k8s.io',
        ...(cluster ? {} : { namespace: o.metadata?.namespace ?? '' }),
      });
      return bindings.filter((b) => (b.roleRef as { name?: string } | undefined)?.name === o.metadata?.name && (b.roleRef as { kind?: string } | undefined)?.kind === o.kind);
    },
    cards: (ctx) => [
      ['Role Type', cluster ? 'ClusterRole' : 'Role'],
      ['Rules', String(((ctx.object.rules ?? []) as Rule[]).length)],
      ['Subjects', String(((ctx.extra as K8sObject[] | undefined) ?? []).reduce((t, b) => t + ((b.subjects as unknown[] | undefined)?.length ?? 0), 0))],
      ['Age', age(ctx)],
    ],
    sections: (ctx) => {
      const rules = (ctx.object.rules ?? []) as Rule[];
      return (
        <>
          <Section title="Permission Summary">
            <Rows rows={[['Rules', String(rules.length)], ['Full Access', String(rules.filter(fullAccess).length)], ['Read-Only', String(rules.filter(readOnly).length)]]} />
          </Section>
          <Section title="Access Snapshot">
            {rules.filter(fullAccess).slice(0, 5).map((r, i) => (
              <div key={`f${i}`} className="text-xs">
                <Chip tone="red">Full Access</Chip> {list(r.resources)}
              </div>
            ))}
            {rules.filter(readOnly).slice(0, 5).map((r, i) => (
              <div key={`r${i}`} className="text-xs">
                <Chip tone="green">Read-Only</Chip> {list(r.resources)}
              </div>
            ))}
          </Section>
        </>
      );
    },
    tabs: [
      { value: 'rules', label: 'Rules', render: (ctx) => <Section title="Permission Rules"><RulesTable rules={ctx.object.rules as Rule[]} /></Section> },
      {
        value: 'bindings',
        label: 'Bindings',
        render: (ctx) => (
          <Section title={cluster ? 'ClusterRoleBindings' : 'RoleBindings'}>
            {((ctx.extra as K8sObject[] | undefined) ?? []).map((b) => (
              <div key={b.metadata?.name} className="mb-1 text-xs">
                <span className="font-medium">{b.metadata?.name}</span> · Subjects: {list(((b.subjects ?? []) as { kind: string; name: string }[]).map((s) => `${s.kind}/${s.name}`))}
              </div>
            ))}
          </Section>
        ),
      },
    ],
    canvas: true,
  });
}

export function bindingKind(plural: 'rolebindings' | 'clusterrolebindings'): DetailKind {
  return kind(plural, {
    extra: async (c, o) => {
      const ref = o.roleRef as { kind?: string; name?: string } | undefined;
      if (!ref?.name) return null;
      const clusterRole = ref.kind === 'ClusterRole';
      return getResource<K8sObject>(c, clusterRole ? 'clusterroles' : 'roles', ref.name, clusterRole ? undefined : o.metadata?.namespace, 'rbac.authorization.k8s.io').catch(() => null);
    },
    cards: (ctx) => [
      ['Binding Type', ctx.object.kind ?? ''],
      ['References', `${(ctx.object.roleRef as { kind?: string })?.kind ?? ''}/${(ctx.object.roleRef as { name?: string })?.name ?? ''}`],
      ['Subjects', String(((ctx.object.subjects as unknown[]) ?? []).length)],
      ['Age', age(ctx)],
    ],
    tabs: [
      {
        value: 'subjects',
        label: 'Subjects',
        render: (ctx) => (
          <Section title="Subjects">
            <Table head={['Kind', 'Name', 'Namespace']} empty="No subjects" rows={((ctx.object.subjects ?? []) as { kind: string; name: string; namespace?: string }[]).map((s) => [s.kind, s.name, s.namespace ?? ''])} />
          </Section>
        ),
      },
      {
        value: 'role',
        label: 'Referenced Role',
        render: (ctx) => (
          <Section title="Permission Rules">
            <RulesTable rules={(ctx.extra as K8sObject | null | undefined)?.rules as Rule[] | undefined} />
          </Section>
        ),
      },
    ],
    canvas: true,
  });
}

export const serviceaccounts = kind('serviceaccounts', {
  cards: (ctx) => [
    ['Account', ctx.object.metadata?.name ?? ''],
    ['Secrets', String(((ctx.object.secrets as unknown[]) ?? []).length)],
    ['Auto Mount', String(ctx.object.automountServiceAccountToken ?? true)],
    ['Pull Secrets', String(((ctx.object.imagePullSecrets as unknown[]) ?? []).length)],
  ],
  sections: (ctx) => (
    <>
      <Section title="Associated Secrets">{list(((ctx.object.secrets ?? []) as { name: string }[]).map((s) => s.name))}</Section>
      <Section title="Image Pull Secrets">{list(((ctx.object.imagePullSecrets ?? []) as { name: string }[]).map((s) => s.name))}</Section>
    </>
  ),
  extra: async (c, o) => {
    const bindings = await listResources<K8sObject>(c, 'rolebindings', { apiGroup: 'rbac.authorization.k8s.io', namespace: o.metadata?.namespace ?? '' });
    return bindings.filter((b) => ((b.subjects ?? []) as { kind: string; name: string }[]).some((s) => s.kind === 'ServiceAccount' && s.name === o.metadata?.name));
  },
  tabs: [
    {
      value: 'roles',
      label: 'Roles',
      render: (ctx) => (
        <Section title="Roles">
          <Table head={['Binding', 'Role']} empty="No roles bound" rows={((ctx.extra as K8sObject[] | undefined) ?? []).map((b) => [b.metadata?.name, `${(b.roleRef as { kind?: string } | undefined)?.kind ?? ''}/${(b.roleRef as { name?: string } | undefined)?.name ?? ''}`])} />
        </Section>
      ),
    },
  ],
  canvas: true,
});
