// Detail screens of the configuration kinds: config maps, secrets, quotas,
// limit ranges, autoscalers, leases and disruption budgets.
import { listResources } from '@/service';
import { Button } from '@/ui/dialog';
import { bytesText, timeOf } from '../../format';
import { Chip } from '../../kinds/common';
import type { K8sObject } from '../../types';
import { Chips, Rows, Section, Table } from '../cards';
import { ConfigMapData, SecretData, SecretPreview } from '../data-tabs';
import { leaseActive, leaseDurationText, renewalText } from '../rules';
import { kind, age, n, list, json, conditions } from './common';

const sizeOf = (values: Record<string, string> | undefined) => Object.values(values ?? {}).reduce((t, v) => t + new TextEncoder().encode(v).length, 0);
function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(2)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(2)} MB`;
}

export const configmaps = kind('configmaps', {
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

export const secrets = kind('secrets', {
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

export const resourcequotas = kind('resourcequotas', {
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

export const limitranges = kind('limitranges', {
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

export const horizontalpodautoscalers = kind('horizontalpodautoscalers', {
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

export const verticalpodautoscalers = kind('verticalpodautoscalers', {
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

export const leases = kind('leases', {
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

export const poddisruptionbudgets = kind('poddisruptionbudgets', {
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
