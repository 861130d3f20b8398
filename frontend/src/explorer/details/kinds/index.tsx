// Every kind's detail screen: what it loads besides the object, its cards,
// sections, tabs and specials. Group, version and scope come from the
// kind's list definition.
import { Link } from 'react-router-dom';
import { listResources, getResource } from '@/service';
import { Button } from '@/ui/dialog';
import { bytesText, timeOf } from '../../format';
import { Chip } from '../../kinds/common';
import type { K8sObject } from '../../types';
import { Chips, Rows, Section, Table, VolumesCard } from '../cards';
import { ConfigMapData, SecretData, SecretPreview } from '../data-tabs';
import type { DetailKind } from '../frame';
import { leaseActive, leaseDurationText, priorityTone, renewalText } from '../rules';
import { kind, age, n, list, json, conditions } from './common';
import { namespaces, nodes } from './cluster';
import { endpoints, ingressclasses, ingresses, networkpolicies, services } from './network';
import { cronjobs, daemonsets, deployments, jobs, pods, replicasets, replicationcontrollers, statefulsets } from './workloads';

// ---- Config -------------------------------------------------------------------

const sizeOf = (values: Record<string, string> | undefined) => Object.values(values ?? {}).reduce((t, v) => t + new TextEncoder().encode(v).length, 0);
function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(2)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(2)} MB`;
}

const configmaps = kind('configmaps', {
  events: 'namespace',
  cards: (ctx) => [
    ['Data Entries', String(Object.keys(ctx.object.data ?? {}).length), 'Text configuration items'],
    ['Binary Entries', String(Object.keys(ctx.object.binaryData ?? {}).length), 'Binary configuration items'],
    ['Total Size', sizeText(sizeOf(ctx.object.data as Record<string, string>) + sizeOf(ctx.object.binaryData as Record<string, string>)), 'Combined data size'],
    ['Age', `Created ${age(ctx)} ago`],
  ],
  sections: (ctx) => {
    const entries = Object.entries((ctx.object.data ?? {}) as Record<string, string>);
    return (
      <Section
        title="Data Preview"
        action={
          <Button small onClick={() => ctx.openTab('data')}>
            View All Data
          </Button>
        }
      >
        {entries.slice(0, 3).map(([k, v]) => (
          <div key={k} className="mb-1 text-xs">
            <span className="font-medium">{k}</span> <span className="text-muted-foreground">({new TextEncoder().encode(v).length} bytes)</span>
            <pre className="max-h-24 overflow-hidden rounded bg-muted p-1">{v}</pre>
          </div>
        ))}
        {entries.length > 3 && <p className="text-xs text-muted-foreground">{entries.length - 3} more entries not shown</p>}
      </Section>
    );
  },
  tabs: [{ value: 'data', label: 'Data', render: (ctx) => <ConfigMapData object={ctx.object} /> }],
});

const SECRET_TYPES: Record<string, string> = {
  'kubernetes.io/service-account-token': 'Service Account Token',
  'kubernetes.io/dockerconfigjson': 'Docker Config',
  'kubernetes.io/dockercfg': 'Docker Config (Legacy)',
  'kubernetes.io/basic-auth': 'Basic Auth',
  'kubernetes.io/ssh-auth': 'SSH Auth',
  'kubernetes.io/tls': 'TLS',
  'bootstrap.kubernetes.io/token': 'Bootstrap Token',
};

const secrets = kind('secrets', {
  events: 'namespace',
  alert: () => ({ title: 'Sensitive Information', text: 'This page contains sensitive information. Be cautious when revealing secret values.' }),
  cards: (ctx) => [
    ['Type', SECRET_TYPES[String(ctx.object.type ?? '')] ?? 'Opaque', 'Secret classification'],
    ['Data Entries', String(Object.keys(ctx.object.data ?? {}).length), 'Encrypted values'],
    ['Total Size', bytesText(Object.values((ctx.object.data ?? {}) as Record<string, string>).reduce((t, v) => t + Math.floor((v.length * 3) / 4), 0))],
    ['Age', age(ctx)],
  ],
  sections: (ctx) => <SecretPreview object={ctx.object} onViewAll={() => ctx.openTab('data')} />,
  tabs: [{ value: 'data', label: 'Secret Data', render: (ctx) => <SecretData object={ctx.object} /> }],
});

const resourcequotas = kind('resourcequotas', {
  events: 'namespace',
  extra: (cluster, o) => listResources<K8sObject>(cluster, 'resourcequotas', { namespace: o.metadata?.namespace ?? '' }),
  cards: (ctx) => [
    ['Quota Limits', String(Object.keys(ctx.object.spec?.hard ?? {}).length)],
    ['Scope', list(ctx.object.spec?.scopes, 'All')],
    ['Age', age(ctx)],
  ],
  sections: (ctx) => {
    const hard = (ctx.object.spec?.hard ?? {}) as Record<string, string>;
    const used = (ctx.object.status?.used ?? {}) as Record<string, string>;
    const group = (test: (k: string) => boolean) => Object.keys(hard).filter(test);
    const groups: [string, string[]][] = [
      ['CPU Resources', group((k) => k.includes('cpu'))],
      ['Memory Resources', group((k) => k.includes('memory'))],
      ['Storage Resources', group((k) => k.includes('storage'))],
      ['Object Count Quotas', group((k) => !k.includes('cpu') && !k.includes('memory') && !k.includes('storage'))],
    ];
    return (
      <>
        <Section title="Resource Usage">
          {Object.keys(hard).length === 0 ? (
            <p className="text-muted-foreground">No resource quotas defined</p>
          ) : (
            groups
              .filter(([, keys]) => keys.length)
              .map(([title, keys]) => (
                <div key={title} className="mb-2">
                  <h4 className="text-xs font-semibold">{title}</h4>
                  <Table head={['Resource', 'Hard Limit', 'Used']} empty="" rows={keys.map((k) => [k, hard[k], used[k] ?? '0'])} />
                </div>
              ))
          )}
        </Section>
        <Section title="All Resource Quotas">
          <Table head={['Name', 'Limits']} empty="None" rows={((ctx.extra as K8sObject[] | undefined) ?? []).map((q) => [q.metadata?.name, String(Object.keys(q.spec?.hard ?? {}).length)])} />
        </Section>
      </>
    );
  },
});

const limitranges = kind('limitranges', {
  events: 'namespace',
  cards: (ctx) => [
    ['Resource Limits', String((ctx.object.spec?.limits ?? []).length)],
    ['Resource Types', list((ctx.object.spec?.limits ?? []).map((l: { type: string }) => l.type))],
    ['Age', age(ctx)],
  ],
  sections: (ctx) => (
    <Section title="Resource Limits">
      {((ctx.object.spec?.limits ?? []) as { type: string; max?: Record<string, string>; min?: Record<string, string>; default?: Record<string, string>; defaultRequest?: Record<string, string>; maxLimitRequestRatio?: Record<string, string> }[]).map((l) => {
        const resources = [...new Set([l.max, l.min, l.default, l.defaultRequest, l.maxLimitRequestRatio].flatMap((m) => Object.keys(m ?? {})))];
        return (
          <div key={l.type} className="mb-2">
            <h4 className="text-xs font-semibold">{l.type}</h4>
            <Table head={['Resource', 'Max', 'Min', 'Default', 'Default Request', 'Ratio']} empty="N/A" rows={resources.map((r) => [r, l.max?.[r] ?? 'N/A', l.min?.[r] ?? 'N/A', l.default?.[r] ?? 'N/A', l.defaultRequest?.[r] ?? 'N/A', l.maxLimitRequestRatio?.[r] ?? 'N/A'])} />
          </div>
        );
      })}
    </Section>
  ),
});

const horizontalpodautoscalers = kind('horizontalpodautoscalers', {
  events: 'namespace',
  cards: (ctx) => [
    ['Target', `${ctx.object.spec?.scaleTargetRef?.kind ?? ''}/${ctx.object.spec?.scaleTargetRef?.name ?? ''}`],
    ['Replicas', `${n(ctx.object.status?.currentReplicas)} (${ctx.object.spec?.minReplicas ?? 1}-${ctx.object.spec?.maxReplicas ?? ''})`],
    ['Status', n(ctx.object.status?.currentReplicas) === n(ctx.object.status?.desiredReplicas) ? 'Stable' : 'Scaling'],
    ['Age', age(ctx)],
  ],
  sections: (ctx) => (
    <>
      <Section title="Replica Scaling Range">
        <Rows rows={[['Min Replicas', String(ctx.object.spec?.minReplicas ?? 1)], ['Max Replicas', String(ctx.object.spec?.maxReplicas ?? '')], ['Desired', String(n(ctx.object.status?.desiredReplicas))]]} />
      </Section>
      <Section title="Metrics Summary">{json(ctx.object.spec?.metrics ?? [])}</Section>
      <Section title="Scaling Behavior">
        <Rows rows={[['Scale Up', json(ctx.object.spec?.behavior?.scaleUp)], ['Scale Down', json(ctx.object.spec?.behavior?.scaleDown)]]} />
      </Section>
      {conditions(ctx)}
    </>
  ),
  tabs: [
    {
      value: 'metrics',
      label: 'Metrics',
      render: (ctx) => (
        <Section title="HPA Metrics Configuration">
          <h4 className="text-xs font-semibold">Configuration</h4>
          {json(ctx.object.spec?.metrics ?? [])}
          <h4 className="mt-2 text-xs font-semibold">Current Status</h4>
          {json(ctx.object.status?.currentMetrics ?? [])}
        </Section>
      ),
    },
  ],
});

const verticalpodautoscalers = kind('verticalpodautoscalers', {
  cards: (ctx) => [
    ['Target', `${ctx.object.spec?.targetRef?.kind ?? ''}/${ctx.object.spec?.targetRef?.name ?? ''}`],
    ['Update Mode', ctx.object.spec?.updatePolicy?.updateMode ?? 'Auto'],
    ['Age', age(ctx)],
  ],
  sections: (ctx) => (
    <>
      <Section title="Container Policies">{json(ctx.object.spec?.resourcePolicy?.containerPolicies ?? [])}</Section>
      {conditions(ctx)}
    </>
  ),
  tabs: [
    {
      value: 'recommendations',
      label: 'Recommendations',
      render: (ctx) => (
        <Section title="Resource Recommendations">
          <Table
            head={['Container', 'CPU', 'Memory', 'Lower Bound', 'Upper Bound']}
            empty="No recommendations"
            rows={((ctx.object.status?.recommendation?.containerRecommendations ?? []) as { containerName: string; target?: Record<string, string>; lowerBound?: Record<string, string>; upperBound?: Record<string, string> }[]).map((r) => [
              r.containerName,
              r.target?.cpu ?? 'N/A',
              r.target?.memory ?? 'N/A',
              `${r.lowerBound?.cpu ?? ''} ${r.lowerBound?.memory ?? ''}`,
              `${r.upperBound?.cpu ?? ''} ${r.upperBound?.memory ?? ''}`,
            ])}
          />
        </Section>
      ),
    },
  ],
});

const leases = kind('leases', {
  events: 'namespace',
  badge: (ctx) => <Chip tone={leaseActive(ctx.object) ? 'green' : 'red'}>{leaseActive(ctx.object) ? 'Active' : 'Inactive'}</Chip>,
  cards: (ctx) => [
    ['Holder', ctx.object.spec?.holderIdentity ?? 'None'],
    ['Last Renewal', renewalText(ctx.object.spec?.renewTime)],
    ['Age', age(ctx)],
  ],
  sections: (ctx) => (
    <>
      <Section title="Lease Details">
        <Rows rows={[['Renew Time', ctx.object.spec?.renewTime ? new Date(timeOf(ctx.object.spec.renewTime)).toLocaleString() : 'Never'], ['Acquire Time', ctx.object.spec?.acquireTime ? new Date(timeOf(ctx.object.spec.acquireTime)).toLocaleString() : 'Never']]} />
      </Section>
      <Section title="Specification">
        <Rows
          rows={[
            ['Lease Duration:', leaseDurationText(ctx.object.spec?.leaseDurationSeconds)],
            ['Holder Identity', ctx.object.spec?.holderIdentity ?? 'None'],
            ['Lease Transitions', String(ctx.object.spec?.leaseTransitions ?? 0)],
          ]}
        />
      </Section>
    </>
  ),
});

const poddisruptionbudgets = kind('poddisruptionbudgets', {
  events: 'namespace',
  cards: (ctx) => [
    ['Healthy Pods', `${n(ctx.object.status?.currentHealthy)}/${n(ctx.object.status?.expectedPods)}`],
    ['Minimum Healthy', String(ctx.object.spec?.minAvailable ?? ctx.object.status?.desiredHealthy ?? 'N/A')],
    ['Disruptions Allowed', String(n(ctx.object.status?.disruptionsAllowed))],
    ['Age', age(ctx)],
  ],
  sections: (ctx) => (
    <>
      <Section title="Pod Health Status">
        <Rows rows={[['Current Healthy', String(n(ctx.object.status?.currentHealthy))], ['Desired Healthy', String(n(ctx.object.status?.desiredHealthy))], ['Expected Pods', String(n(ctx.object.status?.expectedPods))]]} />
      </Section>
      <Section title="Pod Selector">
        <Rows rows={[['Match Labels', <Chips key="m" values={ctx.object.spec?.selector?.matchLabels} empty="None" />], ['Match Expressions', json(ctx.object.spec?.selector?.matchExpressions)]]} />
      </Section>
    </>
  ),
});
// ---- Admission and scheduling -------------------------------------------------------

function webhookKind(plural: 'mutatingwebhookconfigurations' | 'validatingwebhookconfigurations', subtitle: string): DetailKind {
  return kind(plural, {
    subtitle: () => <p className="text-sm text-muted-foreground">{subtitle}</p>,
    cards: (ctx) => [
      ['Webhooks', String(((ctx.object.webhooks as unknown[] | undefined) ?? []).length)],
      ['Failure Policy', list([...new Set(((ctx.object.webhooks ?? []) as { failurePolicy?: string }[]).map((w) => w.failurePolicy ?? 'Fail'))])],
      ['Age', age(ctx)],
    ],
    tabs: [
      {
        value: 'webhooks',
        label: 'Webhooks',
        render: (ctx) => (
          <div className="space-y-3">
            {((ctx.object.webhooks ?? []) as Record<string, unknown>[]).map((w) => (
              <Section key={String(w.name)} title={String(w.name)}>
                <Rows
                  rows={[
                    ['Configuration', json({ clientConfig: w.clientConfig, failurePolicy: w.failurePolicy, sideEffects: w.sideEffects, timeoutSeconds: w.timeoutSeconds })],
                    ['Rules', json(w.rules)],
                    ['Match Conditions', json(w.matchConditions)],
                    ['Object Selector', json(w.objectSelector)],
                    ['Namespace Selector', json(w.namespaceSelector)],
                  ]}
                />
              </Section>
            ))}
          </div>
        ),
      },
    ],
  });
}

const priorityclasses = kind('priorityclasses', {
  badge: (ctx) => (
    <span className="flex gap-1">
      <Chip tone={priorityTone(ctx.object.value as number | undefined)}>Priority: {String(ctx.object.value ?? 'N/A')}</Chip>
      {ctx.object.globalDefault === true && <Chip tone="blue">Default</Chip>}
    </span>
  ),
  subtitle: (ctx) => <p className="text-sm text-muted-foreground">{String(ctx.object.description ?? 'No description provided')}</p>,
  cards: (ctx) => [
    ['Priority Value', String(ctx.object.value ?? 'N/A')],
    ['Preemption Policy', String(ctx.object.preemptionPolicy ?? 'PreemptLowerPriority')],
    ['Age', age(ctx)],
  ],
  sections: () => (
    <Section title="About Priority">
      <p className="text-xs">Pods with a higher priority are scheduled first and may preempt pods of lower priority when the cluster is short of resources.</p>
    </Section>
  ),
});

const runtimeclasses = kind('runtimeclasses', {
  cards: (ctx) => [
    ['Handler', String(ctx.object.handler ?? 'N/A')],
    ['Overhead', ctx.object.overhead ? 'Defined' : 'None'],
    ['Age', age(ctx)],
  ],
  sections: (ctx) => (
    <>
      <Section title="Pod Overhead">
        <Chips values={(ctx.object.overhead as { podFixed?: Record<string, string> } | undefined)?.podFixed} empty="No overhead defined" />
      </Section>
      <Section title="Scheduling Configuration">
        <Rows rows={[['Node Selector', <Chips key="n" values={(ctx.object.scheduling as { nodeSelector?: Record<string, string> } | undefined)?.nodeSelector} empty="None" />], ['Tolerations', json((ctx.object.scheduling as { tolerations?: unknown } | undefined)?.tolerations)]]} />
      </Section>
    </>
  ),
});
// ---- Storage ------------------------------------------------------------------

const persistentvolumes = kind('persistentvolumes', {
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

const persistentvolumeclaims = kind('persistentvolumeclaims', {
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

const storageclasses = kind('storageclasses', {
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
// ---- Access control ---------------------------------------------------------------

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

function roleKind(plural: 'roles' | 'clusterroles'): DetailKind {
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

function bindingKind(plural: 'rolebindings' | 'clusterrolebindings'): DetailKind {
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

const serviceaccounts = kind('serviceaccounts', {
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
export const DETAIL_KINDS: Record<string, DetailKind> = Object.fromEntries(
  [
    nodes,
    namespaces,
    pods,
    deployments,
    replicasets,
    daemonsets,
    replicationcontrollers,
    statefulsets,
    cronjobs,
    jobs,
    services,
    ingresses,
    ingressclasses,
    networkpolicies,
    endpoints,
    configmaps,
    secrets,
    resourcequotas,
    limitranges,
    horizontalpodautoscalers,
    verticalpodautoscalers,
    leases,
    poddisruptionbudgets,
    webhookKind('mutatingwebhookconfigurations', 'Mutating Admission Webhook'),
    webhookKind('validatingwebhookconfigurations', 'Validating Admission Webhook'),
    priorityclasses,
    runtimeclasses,
    persistentvolumes,
    persistentvolumeclaims,
    storageclasses,
    serviceaccounts,
    roleKind('roles'),
    roleKind('clusterroles'),
    bindingKind('rolebindings'),
    bindingKind('clusterrolebindings'),
  ].map((d) => [d.plural, d]),
);
