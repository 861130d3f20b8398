// Detail screens of the network kinds: services, endpoints, ingresses,
// ingress classes and network policies.
import { getResource } from '@/service';
import { ServicePortForwardAction, ServicePortsList } from '@/portforwards/ServiceForwarding';
import type { K8sObject } from '../../types';
import { Chips, Rows, Section } from '../cards';
import type { DetailContext } from '../frame';
import { kind, list, json } from './common';

type Port = { name?: string; port: number; targetPort?: number | string; protocol?: string; nodePort?: number };
const serviceForwarding = (ctx: DetailContext) => ({
  clusterName: ctx.cluster,
  namespace: ctx.object.metadata?.namespace ?? '',
  serviceName: ctx.object.metadata?.name ?? '',
  type: ctx.object.spec?.type as string | undefined,
  ports: (ctx.object.spec?.ports ?? []) as Port[],
});
export const services = kind('services', {
  headerActions: (ctx) => <ServicePortForwardAction {...serviceForwarding(ctx)} />,
  cards: (ctx) => [
    ['Type', ctx.object.spec?.type ?? 'ClusterIP'],
    ['Cluster IP', ctx.object.spec?.clusterIP ?? 'None'],
    ['External Access', list(ctx.object.status?.loadBalancer?.ingress?.map((i: { ip?: string; hostname?: string }) => i.ip ?? i.hostname) ?? ctx.object.spec?.externalIPs, 'None')],
    ['Ports', String((ctx.object.spec?.ports ?? []).length)],
  ],
  sections: (ctx) => (
    <>
      <Section title="Networking">
        <Rows
          rows={[
            ['Ports', <ServicePortsList key="ports" {...serviceForwarding(ctx)} />],
            ['IP Addresses', list(ctx.object.spec?.clusterIPs ?? [ctx.object.spec?.clusterIP].filter(Boolean))],
            ['Session Affinity', ctx.object.spec?.sessionAffinity ?? 'None'],
          ]}
        />
      </Section>
      <Section title="Selectors and Targeting">
        <Rows
          rows={[
            ['Selector', <Chips key="s" values={ctx.object.spec?.selector} empty="None" />],
            ['External Traffic Policy', ctx.object.spec?.externalTrafficPolicy ?? 'N/A'],
            ['Load Balancer IP', ctx.object.spec?.loadBalancerIP ?? 'N/A'],
          ]}
        />
      </Section>
    </>
  ),
  extra: (cluster, o) => getResource(cluster, 'endpoints', o.metadata?.name ?? '', o.metadata?.namespace).catch(() => null),
  tabs: [{ value: 'endpoints', label: 'Endpoints', render: (ctx) => <Subsets endpoints={ctx.extra as K8sObject | null | undefined} /> }],
});

function Subsets({ endpoints }: { endpoints: K8sObject | null | undefined }) {
  const subsets = (endpoints?.subsets ?? []) as { addresses?: { ip: string; nodeName?: string; targetRef?: { name?: string } }[]; ports?: Port[] }[];
  return (
    <Section title="Subsets">
      {subsets.length === 0 ? (
        <p className="text-muted-foreground">No endpoints</p>
      ) : (
        subsets.map((s, i) => (
          <div key={i} className="mb-2 grid gap-2 md:grid-cols-2">
            <div>
              <h4 className="text-xs font-semibold">Addresses</h4>
              {(s.addresses ?? []).map((a) => (
                <div key={a.ip} className="text-xs">
                  {a.ip} {a.targetRef?.name ? `(${a.targetRef.name})` : ''}
                </div>
              ))}
            </div>
            <div>
              <h4 className="text-xs font-semibold">Ports</h4>
              {(s.ports ?? []).map((p) => (
                <div key={`${p.name}-${p.port}`} className="text-xs">
                  {p.name ? `${p.name}: ` : ''}
                  {p.port}/{p.protocol ?? 'TCP'}
                </div>
              ))}
            </div>
          </div>
        ))
      )}
    </Section>
  );
}

type IngressRule = { host?: string; http?: { paths?: { path?: string; pathType?: string; backend?: { service?: { name?: string; port?: { number?: number; name?: string } } } }[] } };
export const ingresses = kind('ingresses', {
  cards: (ctx) => {
    const lb = (ctx.object.status?.loadBalancer?.ingress ?? []) as { ip?: string; hostname?: string }[];
    return [
      ['Rules', String((ctx.object.spec?.rules ?? []).length), 'Total routing rules'],
      ['TLS', String((ctx.object.spec?.tls ?? []).length), 'TLS configurations'],
      ['Class', ctx.object.spec?.ingressClassName ?? 'default', 'Ingress controller class'],
      ['Load Balancer', lb[0] ? `${lb[0].ip ?? lb[0].hostname}${lb.length > 1 ? ` +${lb.length - 1} more` : ''}` : '<pending>', 'External address'],
    ];
  },
  properties: (ctx) => [
    ['Ingress Class', ctx.object.spec?.ingressClassName ?? 'default'],
    ['Load Balancer', ctx.object.status?.loadBalancer?.ingress?.[0]?.ip ?? ctx.object.status?.loadBalancer?.ingress?.[0]?.hostname ?? '<pending>'],
  ],
  sections: (ctx) => (
    <>
      <Section title="Rules">
        {((ctx.object.spec?.rules ?? []) as IngressRule[]).map((r, i) => (
          <div key={i} className="mb-2 text-xs">
            <div className="font-semibold">{r.host ?? '*'}</div>
            {(r.http?.paths ?? []).map((p, j) => (
              <div key={j}>
                Path: {p.path ?? '/'} ({p.pathType ?? 'Prefix'}) · Backend: {p.backend?.service?.name ?? '-'}:{p.backend?.service?.port?.number ?? p.backend?.service?.port?.name ?? '-'}
              </div>
            ))}
          </div>
        ))}
      </Section>
      <Section title="TLS Configuration">
        {((ctx.object.spec?.tls ?? []) as { secretName?: string; hosts?: string[] }[]).map((t, i) => (
          <div key={i} className="text-xs">
            Secret Name: {t.secretName ?? 'N/A'} · Hosts: {list(t.hosts)}
          </div>
        ))}
      </Section>
      <Section title="Annotations">
        <Chips values={ctx.object.metadata?.annotations} empty="No annotations" />
      </Section>
    </>
  ),
});

export const ingressclasses = kind('ingressclasses', {
  cards: (ctx) => [
    ['Controller', ctx.object.spec?.controller ?? 'N/A'],
    ['Parameters', ctx.object.spec?.parameters ? ctx.object.spec.parameters.kind : 'None'],
    ['Default', ctx.object.metadata?.annotations?.['ingressclass.kubernetes.io/is-default-class'] === 'true' ? 'Yes' : 'No'],
  ],
  sections: (ctx) => (
    <>
      <Section title="Parameters Configuration">{json(ctx.object.spec?.parameters)}</Section>
      <Section title="Controller Information">
        <Rows rows={[['Controller', ctx.object.spec?.controller ?? 'N/A']]} />
      </Section>
    </>
  ),
});

export const networkpolicies = kind('networkpolicies', {
  cards: (ctx) => [
    ['Policy Type', list(ctx.object.spec?.policyTypes, 'Ingress')],
    ['Pod Selector', Object.keys(ctx.object.spec?.podSelector?.matchLabels ?? {}).length ? 'Specific pods' : 'All pods'],
    ['Rules', String((ctx.object.spec?.ingress ?? []).length + (ctx.object.spec?.egress ?? []).length)],
  ],
  sections: (ctx) => (
    <>
      <Section title="Pod Selector">
        <Chips values={ctx.object.spec?.podSelector?.matchLabels} empty="All pods in the namespace" />
      </Section>
      <Section title="Ingress Rules">{json(ctx.object.spec?.ingress ?? [])}</Section>
      <Section title="Egress Rules">{json(ctx.object.spec?.egress ?? [])}</Section>
      <Section title="Policy Impact Summary">
        <p className="text-xs">
          {(ctx.object.spec?.policyTypes ?? ['Ingress']).join(' and ')} traffic of the selected pods is limited to the rules above.
        </p>
      </Section>
    </>
  ),
});

export const endpoints = kind('endpoints', {
  cards: (ctx) => {
    const subsets = (ctx.object.subsets ?? []) as { addresses?: unknown[]; ports?: unknown[] }[];
    return [
      ['Total Addresses', String(subsets.reduce((t, s) => t + (s.addresses?.length ?? 0), 0))],
      ['Total Ports', String(subsets.reduce((t, s) => t + (s.ports?.length ?? 0), 0))],
    ];
  },
  sections: (ctx) => <Subsets endpoints={ctx.object} />,
}, { kind: 'Endpoints', group: '', version: 'v1', namespaced: true });
