// Services, endpoints, ingresses, ingress classes and network policies.
import { patchResource } from '@/service';
import { annotationTexts, nameOf } from '../format';
import { ipValue } from '../rules';
import type { ActionApi, K8sObject, KindDefinition, MenuEntry } from '../types';
import { actionsColumn, ageColumn, baseSearch, Chip, ctxDelete, ctxView, Lines, nameColumn, namespaceColumn, standardMenu, textColumn, type Tone } from './common';

const core = (plural: string, title: string, kind: string, kindText: string) => ({ plural, title, kind, kindText, group: '', version: 'v1', namespaced: true });
const networking = (plural: string, title: string, kind: string, kindText: string, namespaced = true) => ({ plural, title, kind, kindText, group: 'networking.k8s.io', version: 'v1', namespaced });

type Port = { name?: string; port?: number; nodePort?: number; protocol?: string; targetPort?: number | string; appProtocol?: string };

const SERVICE_TONES: Record<string, Tone> = { ClusterIP: 'blue', NodePort: 'green', LoadBalancer: 'purple', ExternalName: 'yellow' };
const SERVICE_ORDER: Record<string, number> = { ClusterIP: 1, NodePort: 2, LoadBalancer: 3, ExternalName: 4 };
const serviceType = (o: K8sObject): string => String(o.spec?.type ?? 'ClusterIP');
const lbIngress = (o: K8sObject): { ip?: string; hostname?: string }[] => o.status?.loadBalancer?.ingress ?? [];

function externalIp(o: K8sObject): string {
  const type = serviceType(o);
  if (type === 'ExternalName') return String(o.spec?.externalName ?? '-');
  if (type === 'LoadBalancer') {
    const entries = lbIngress(o).map((i) => i.ip ?? i.hostname ?? '').filter(Boolean);
    return entries.length ? entries.join(', ') : '<pending>';
  }
  if (type === 'NodePort') return '<NodePort>';
  return '-';
}

export function portText(p: Port, withNodePort = true): string {
  return `${p.name ? `${p.name}:` : ''}${p.port ?? ''}${withNodePort && p.nodePort ? `:${p.nodePort}` : ''}${p.protocol && p.protocol !== 'TCP' ? `/${p.protocol}` : ''}`;
}

const servicePorts = (o: K8sObject): Port[] => o.spec?.ports ?? [];

export const services: KindDefinition = {
  ...core('services', 'Services', 'Service', 'services'),
  watch: 'service',
  columns: [
    nameColumn(),
    namespaceColumn(),
    { key: 'type', label: 'Type', sortValue: (o) => SERVICE_ORDER[serviceType(o)] ?? 5, render: (o) => <Chip tone={SERVICE_TONES[serviceType(o)] ?? 'grey'}>{serviceType(o)}</Chip> },
    {
      key: 'clusterIP',
      label: 'Cluster IP',
      sortValue: (o) => (o.spec?.clusterIP === 'None' ? Number.MAX_SAFE_INTEGER : ipValue(o.spec?.clusterIP)),
      render: (o) => String(o.spec?.clusterIP || '-'),
    },
    { key: 'externalIP', label: 'External IP', sortValue: (o) => `${String(lbIngress(o).length).padStart(4, '0')}${lbIngress(o)[0]?.ip ?? lbIngress(o)[0]?.hostname ?? ''}`, render: externalIp },
    {
      key: 'ports',
      label: 'Ports',
      sortValue: (o) => servicePorts(o).length * 100000 + (servicePorts(o)[0]?.port ?? 0),
      render: (o) => (servicePorts(o).length ? servicePorts(o).map((p) => portText(p)).join(', ') : '-'),
    },
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, type, or port...',
  searchFields: (o) => [...baseSearch(o), serviceType(o), o.spec?.clusterIP, ...servicePorts(o).flatMap((p) => [String(p.port ?? ''), String(p.targetPort ?? ''), String(p.nodePort ?? ''), p.protocol, p.name])],
  menu: standardMenu,
  contextMenu: { height: 120, entries: (api, clicked) => [...ctxView(api, clicked), ctxDelete(api, clicked)] },
  delete: {
    failure: 'Failed to delete Service(s)',
    warnings: (objects) => [
      'Warning: Deleting a service will remove all associated network configurations.',
      ...(objects.some((o) => serviceType(o) === 'LoadBalancer') ? ['This includes LoadBalancer resources that may be provisioned in your cloud environment.'] : []),
    ],
  },
};

type Address = { ip?: string; hostname?: string; nodeName?: string; targetRef?: { kind?: string; name?: string } };
type Subset = { addresses?: Address[]; notReadyAddresses?: Address[]; ports?: Port[] };
const subsets = (o: K8sObject): Subset[] => (o.subsets as Subset[] | undefined) ?? [];

function addressText(a: Address): string {
  return `${a.ip ?? a.hostname ?? 'unknown'}${a.targetRef ? ` (${String(a.targetRef.kind ?? '').toLowerCase()}: ${a.targetRef.name ?? ''})` : ''}`;
}

export const endpoints: KindDefinition = {
  ...core('endpoints', 'Endpoints', 'Endpoint', 'endpoints'),
  columns: [
    nameColumn(),
    namespaceColumn('detail'),
    {
      key: 'endpoints',
      label: 'Endpoints (Ready)',
      sortValue: (o) => subsets(o).reduce((n, s) => n + (s.addresses?.length ?? 0), 0),
      render: (o) => {
        const ready = subsets(o).flatMap((s) => s.addresses ?? []);
        const notReady = subsets(o).flatMap((s) => s.notReadyAddresses ?? []);
        const all = [...ready, ...notReady];
        return all.length ? <Lines lines={[...all.map(addressText), `${ready.length}/${all.length}`]} empty="-" /> : '-';
      },
    },
    {
      key: 'ports',
      label: 'Ports',
      render: (o) => {
        const ports = subsets(o).flatMap((s) => s.ports ?? []);
        return ports.length ? ports.map((p) => `${portText(p, false)}${p.appProtocol ? ` (${p.appProtocol})` : ''}`).join(', ') : '-';
      },
    },
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, IP, or port...',
  searchFields: (o) => [
    ...baseSearch(o),
    ...subsets(o).flatMap((s) => [...(s.addresses ?? []), ...(s.notReadyAddresses ?? [])].flatMap((a) => [a.ip, a.hostname, a.nodeName, a.targetRef?.name])),
    ...subsets(o).flatMap((s) => (s.ports ?? []).flatMap((p) => [String(p.port ?? ''), p.protocol, p.name])),
  ],
  menu: standardMenu,
  contextMenu: { height: 120, entries: (api, clicked) => [...ctxView(api, clicked), ctxDelete(api, clicked)] },
  delete: {
    failure: 'Failed to delete Endpoint(s)',
    warnings: () => ['Warning: Endpoints are typically managed automatically by Kubernetes Services.', "When you delete an Endpoint, it may be recreated immediately if there's an associated Service."],
  },
};

type Rule = { host?: string; http?: { paths?: { path?: string; pathType?: string; backend?: { service?: { name?: string; port?: { number?: number; name?: string } } } }[] } };
const rules = (o: K8sObject): Rule[] => o.spec?.rules ?? [];
const ingressClass = (o: K8sObject) => String(o.spec?.ingressClassName ?? o.metadata?.annotations?.['kubernetes.io/ingress.class'] ?? 'default');

function hostLines(o: K8sObject): string[] {
  if (rules(o).length === 0) return ['No rules defined'];
  return rules(o).flatMap((r) => {
    const paths = r.http?.paths ?? [];
    const host = r.host ?? '*';
    if (!paths.length) return [`${host}: No paths defined`];
    return paths.map((p) => `${host} ${p.path || '/'}${p.pathType ? ` (${p.pathType})` : ''} → ${p.backend?.service?.name ?? ''}:${p.backend?.service?.port?.number ?? p.backend?.service?.port?.name ?? ''}`);
  });
}

export const ingresses: KindDefinition = {
  ...networking('ingresses', 'Ingresses', 'Ingress', 'ingresses'),
  columns: [
    nameColumn(),
    namespaceColumn(),
    textColumn('class', 'Class', ingressClass),
    { key: 'hosts', label: 'Hosts & Paths', render: (o) => <Lines lines={hostLines(o)} empty="No rules defined" /> },
    {
      key: 'address',
      label: 'Address',
      render: (o) => {
        const entries = lbIngress(o).map((i) => i.ip ?? i.hostname ?? '').filter(Boolean);
        return entries.length ? entries.join(', ') : '<pending>';
      },
    },
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, host, path, or service...',
  searchFields: (o) => [
    ...baseSearch(o),
    ingressClass(o),
    ...annotationTexts(o),
    ...lbIngress(o).flatMap((i) => [i.ip, i.hostname]),
    ...rules(o).flatMap((r) => [r.host, ...(r.http?.paths ?? []).flatMap((p) => [p.path, p.backend?.service?.name, String(p.backend?.service?.port?.number ?? ''), p.backend?.service?.port?.name])]),
  ],
  menu: standardMenu,
  contextMenu: { height: 120, entries: (api, clicked) => [...ctxView(api, clicked), ctxDelete(api, clicked)] },
  delete: {
    title: 'Ingress',
    failure: 'Failed to delete Ingress(es)',
    warnings: (_o, clicked) => [
      'Warning: Deleting ingresses will remove their routing rules, which might affect external access to your services.',
      ...(lbIngress(clicked).length ? ['This ingress has active load balancer endpoints. Deleting it may not automatically remove associated cloud provider resources.'] : []),
    ],
  },
};

// "Set as Default" for ingress and storage classes: every other default class
// loses its default annotations first, then the chosen one gets its own.
export function defaultClassPatches(all: readonly K8sObject[], chosen: K8sObject, annotation: string, clear: readonly string[]): { name: string; patch: unknown }[] {
  const isDefault = (o: K8sObject) => clear.some((a) => o.metadata?.annotations?.[a] === 'true');
  const out: { name: string; patch: unknown }[] = [];
  for (const other of all) {
    if (nameOf(other) === nameOf(chosen) || !isDefault(other)) continue;
    const annotations = { ...(other.metadata?.annotations ?? {}) };
    for (const a of clear) delete annotations[a];
    out.push({ name: nameOf(other), patch: [{ op: 'replace', path: '/metadata/annotations', value: annotations }] });
  }
  out.push({ name: nameOf(chosen), patch: [{ op: 'add', path: '/metadata/annotations', value: { ...(chosen.metadata?.annotations ?? {}), [annotation]: 'true' } }] });
  return out;
}

export function setDefaultEntry(
  api: ActionApi,
  clicked: K8sObject,
  opts: { plural: string; group: string; annotation: string; clear: string[]; failure: string; already: string; onlyOne?: string; alert?: string },
): MenuEntry {
  const isDefault = opts.clear.some((a) => clicked.metadata?.annotations?.[a] === 'true');
  const many = api.targets.length > 1;
  return {
    label: 'Set as Default',
    disabled: isDefault || (many && !opts.alert),
    ...(isDefault ? { tooltip: opts.already } : many && opts.onlyOne ? { tooltip: opts.onlyOne } : {}),
    onSelect: () => {
      if (many) {
        if (opts.alert) void api.alert(opts.alert);
        return;
      }
      void api.run(
        opts.failure,
        [clicked],
        async (chosen) => {
          for (const step of defaultClassPatches(api.rows, chosen, opts.annotation, opts.clear)) {
            await patchResource(api.cluster, opts.plural, step.name, step.patch, 'application/json-patch+json', { apiGroup: opts.group, apiVersion: 'v1' });
          }
        },
        { reload: true },
      );
    },
  };
}

const INGRESS_DEFAULT = 'ingressclass.kubernetes.io/is-default-class';
const isDefaultIngressClass = (o: K8sObject) => o.metadata?.annotations?.[INGRESS_DEFAULT] === 'true';

function parametersText(o: K8sObject): string {
  const p = o.spec?.parameters;
  if (!p) return 'None';
  return `${p.kind}: ${p.name}${p.namespace ? ` (namespace: ${p.namespace})` : ''}${p.scope ? ` (scope: ${p.scope})` : ''}`;
}

export const ingressclasses: KindDefinition = {
  ...networking('ingressclasses', 'Ingress Classes', 'IngressClass', 'ingress classes', false),
  columns: [
    nameColumn(),
    textColumn('controller', 'Controller', (o) => String(o.spec?.controller ?? 'Unknown')),
    textColumn('parameters', 'Parameters', parametersText),
    { key: 'default', label: 'Default', sortValue: (o) => (isDefaultIngressClass(o) ? 1 : 0), render: (o) => (isDefaultIngressClass(o) ? <Chip tone="green">Default</Chip> : '-') },
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, controller, or parameters...',
  searchFields: (o) => [...baseSearch(o), o.spec?.controller, o.spec?.parameters?.kind, o.spec?.parameters?.name, ...annotationTexts(o)],
  menu: standardMenu,
  contextMenu: {
    height: 150,
    entries: (api, clicked) => [
      ...ctxView(api, clicked),
      setDefaultEntry(
        api,
        clicked,
        { plural: 'ingressclasses', group: 'networking.k8s.io', annotation: INGRESS_DEFAULT, clear: [INGRESS_DEFAULT], failure: 'Failed to set default IngressClass', already: 'Already default IngressClass' }),
      ctxDelete(api, clicked),
    ],
  },
  delete: {
    failure: 'Failed to delete IngressClass(es)',
    warnings: (objects) => [
      'Warning: Deleting IngressClasses may affect Ingress resources that reference them.',
      ...(objects.some(isDefaultIngressClass) ? ["You are about to delete a default IngressClass. This may affect all Ingresses that don't explicitly specify a class."] : []),
    ],
  },
};

type Selector = { matchLabels?: Record<string, string>; matchExpressions?: { key: string; operator: string; values?: string[] }[] };

export function selectorLines(s: Selector | undefined): string[] {
  if (!s) return ['None'];
  const labels = Object.entries(s.matchLabels ?? {});
  const exprs = s.matchExpressions ?? [];
  if (!labels.length && !exprs.length) return ['All Pods'];
  return [
    ...(labels.length ? ['Match Labels:', ...labels.map(([k, v]) => `${k}: ${v}`)] : []),
    ...(exprs.length ? ['Match Expressions:', ...exprs.map((e) => `${e.key} ${e.operator} ${(e.values ?? []).join(', ')}`)] : []),
  ];
}

type PolicyRule = { from?: unknown[]; to?: unknown[]; ports?: { port?: number | string; protocol?: string }[] };
const policyTypes = (o: K8sObject): string[] => o.spec?.policyTypes ?? [];

function rulesSummary(o: K8sObject): string[] {
  const types = policyTypes(o);
  if (!types.length) return ['No policy types defined'];
  return types.map((t) => {
    const list: PolicyRule[] = (t === 'Ingress' ? o.spec?.ingress : o.spec?.egress) ?? [];
    const peers = (r: PolicyRule) => (t === 'Ingress' ? r.from : r.to) ?? [];
    if (!list.length) return `${t}: Deny All`;
    if (list.some((r) => peers(r).length === 0)) return `${t}: Allow All`;
    return `${t}: ${list.length} rule(s)`;
  });
}

export const networkpolicies: KindDefinition = {
  ...networking('networkpolicies', 'Network Policies', 'NetworkPolicy', 'network policies'),
  columns: [
    nameColumn(),
    namespaceColumn(),
    { key: 'podSelector', label: 'Pod Selector', render: (o) => <Lines lines={selectorLines(o.spec?.podSelector)} empty="None" /> },
    {
      key: 'policyTypes',
      label: 'Policy Types',
      render: (o) => (
        <span className="flex gap-1">
          {policyTypes(o).map((t) => (
            <Chip key={t} tone={t === 'Ingress' ? 'blue' : 'purple'}>
              {t}
            </Chip>
          ))}
        </span>
      ),
    },
    { key: 'rules', label: 'Rules Summary', render: (o) => <Lines lines={rulesSummary(o)} empty="No policy types defined" /> },
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, selector, or rule...',
  searchFields: (o) => {
    const all: PolicyRule[] = [...(o.spec?.ingress ?? []), ...(o.spec?.egress ?? [])];
    return [
      ...baseSearch(o),
      ...annotationTexts(o),
      ...policyTypes(o),
      ...Object.entries((o.spec?.podSelector?.matchLabels ?? {}) as Record<string, string>).flat(),
      ...all.flatMap((r) => (r.ports ?? []).flatMap((p) => [String(p.port ?? ''), p.protocol])),
      JSON.stringify(all),
    ];
  },
  menu: standardMenu,
  contextMenu: { height: 120, entries: (api, clicked) => [...ctxView(api, clicked), ctxDelete(api, clicked)] },
  delete: {
    failure: 'Failed to delete NetworkPolicy(s)',
    warnings: (objects) => [
      'Warning: Deleting network policies may affect pod connectivity and could result in unintended network access or isolation.',
      ...(objects.some((o) => policyTypes(o).includes('Egress')) ? ['This policy includes egress rules. Deleting it may allow outbound traffic that was previously blocked.'] : []),
    ],
  },
};

