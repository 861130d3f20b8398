// Config maps, secrets, quotas, limit ranges, autoscalers, leases and disruption budgets.
import { agoText, annotationTexts, bytesText, firstOf, timeOf } from '../format';
import { parseQuantity } from '../quantity';
import type { K8sObject, KindDefinition } from '../types';
import { actionsColumn, ageColumn, askEntry, baseSearch, Chip, countColumn, ctxDelete, ctxView, deleteEntry, driftEntry, Lines, nameColumn, namespaceColumn, num, textColumn, viewDeleteMenu, viewEntry, type Tone } from './common';
import { durationText } from './workloads';

const core = (plural: string, title: string, kind: string, kindText: string) => ({ plural, title, kind, kindText, group: '', version: 'v1', namespaced: true });

const dataKeys = (o: K8sObject) => [...Object.keys((o.data ?? {}) as object), ...Object.keys((o.binaryData ?? {}) as object)];
const keysText = (keys: string[]) => (keys.length ? firstOf(keys, 3, 'keys') : 'No data');

export function configMapSize(o: K8sObject): number {
  const data = Object.values((o.data ?? {}) as Record<string, string>).reduce((n, v) => n + String(v).length, 0);
  const binary = Object.values((o.binaryData ?? {}) as Record<string, string>).reduce((n, v) => n + Math.floor((String(v).length * 3) / 4), 0);
  return data + binary;
}

export const configmaps: KindDefinition = {
  ...core('configmaps', 'ConfigMaps', 'ConfigMap', 'configmaps'),
  watch: 'configmap',
  columns: [
    nameColumn(),
    namespaceColumn(),
    countColumn('data', 'Data', (o) => dataKeys(o).length),
    textColumn('keys', 'Keys', (o) => keysText(dataKeys(o))),
    { key: 'size', label: 'Size', sortValue: configMapSize, render: (o) => bytesText(configMapSize(o)) },
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, or data key...',
  searchFields: (o) => [...baseSearch(o), ...annotationTexts(o), ...Object.entries((o.data ?? {}) as Record<string, string>).flat(), ...Object.keys((o.binaryData ?? {}) as object)],
  menu: (o, api) => [askEntry(o, api), driftEntry(o, api), viewEntry(o, api), deleteEntry(o, api)],
  contextMenu: { height: 150, entries: (api, clicked) => [...ctxView(api, clicked, 'Select only one ConfigMap to view'), ctxDelete(api, clicked)] },
  delete: { failure: 'Failed to delete ConfigMap(s)', warnings: () => ['Warning: Deleting a ConfigMap may impact applications that depend on it.'] },
};

const secretType = (o: K8sObject) => String(o.type ?? 'Opaque').replace(/^kubernetes\.io\//, '');

export function isSystemSecret(o: K8sObject): boolean {
  const name = o.metadata?.name ?? '';
  const type = String(o.type ?? '');
  return (
    name.startsWith('default-token-') ||
    type === 'kubernetes.io/service-account-token' ||
    (name.includes('-tls') && (type === 'kubernetes.io/tls' || type === 'tls.crt')) ||
    (name.includes('registry') && type === 'kubernetes.io/dockerconfigjson')
  );
}

function secretTone(type: string): Tone {
  const t = type.toLowerCase();
  if (t.includes('tls') || t.includes('certificate')) return 'green';
  if (t.includes('dockerconfigjson') || t.includes('dockercfg')) return 'blue';
  if (['basic-auth', 'ssh-auth', 'service-account-token'].includes(t)) return 'purple';
  if (t.includes('bootstrap')) return 'yellow';
  return 'grey';
}

export const secrets: KindDefinition = {
  ...core('secrets', 'Secrets', 'Secret', 'secrets'),
  columns: [
    nameColumn(undefined, (o) => (isSystemSecret(o) ? <span title="System secret" className="ml-1">🔒</span> : null)),
    namespaceColumn(),
    { key: 'type', label: 'Type', sortValue: secretType, render: (o) => <Chip tone={secretTone(secretType(o))}>{secretType(o)}</Chip> },
    countColumn('dataCount', 'Data', (o) => Object.keys((o.data ?? {}) as object).length),
    textColumn('keys', 'Keys', (o) => keysText(Object.keys((o.data ?? {}) as object))),
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, type, or key...',
  // Names only: the values never take part.
  searchFields: (o) => [...baseSearch(o), secretType(o), ...Object.keys((o.data ?? {}) as object), ...annotationTexts(o)],
  menu: (o, api) => [driftEntry(o, api), viewEntry(o, api), deleteEntry(o, api)],
  contextMenu: { height: 150, entries: (api, clicked) => [...ctxView(api, clicked, 'Select only one secret to view'), ctxDelete(api, clicked)] },
  delete: {
    failure: 'Failed to delete secret(s)',
    warnings: (objects) => [
      'Warning: Deleting Secrets may impact applications that depend on them.',
      ...(objects.some(isSystemSecret) ? ['You are deleting system Secrets! This may severely impact your cluster functionality.'] : []),
    ],
  },
};

// ---- Quotas ----------------------------------------------------------------

const GROUP_ORDER = (key: string) => (key.endsWith('cpu') ? 0 : key.endsWith('memory') ? 1 : key.includes('storage') ? 2 : key.endsWith('pods') ? 3 : 4);
const usageTone = (p: number): Tone => (p > 90 ? 'red' : p > 75 ? 'amber' : 'green');

export function quotaUsage(o: K8sObject): { key: string; used: string; hard: string; percent: number }[] {
  const hard = (o.status?.hard ?? {}) as Record<string, string>;
  const used = (o.status?.used ?? {}) as Record<string, string>;
  return Object.keys(hard)
    .sort((a, b) => GROUP_ORDER(a) - GROUP_ORDER(b))
    .map((key) => {
      const h = parseQuantity(hard[key]);
      const u = parseQuantity(used[key] ?? '0');
      return { key, used: used[key] ?? '0', hard: hard[key]!, percent: h > 0 && Number.isFinite(u) ? (u / h) * 100 : 0 };
    });
}

function avgUsage(o: K8sObject): number | null {
  const rows = quotaUsage(o).filter((r) => parseQuantity(r.hard) > 0 && (o.status?.used ?? {})[r.key] !== undefined);
  if (!rows.length) return null;
  return Math.round(rows.reduce((n, r) => n + r.percent, 0) / rows.length);
}

export const resourcequotas: KindDefinition = {
  ...core('resourcequotas', 'Resource Quotas', 'ResourceQuota', 'resource quotas'),
  columns: [
    nameColumn(),
    namespaceColumn(),
    textColumn('scopes', 'Scopes', (o) => ((o.spec?.scopes ?? []) as string[]).join(', ') || 'None'),
    countColumn('resources', 'Resources', (o) => Object.keys(o.spec?.hard ?? {}).length),
    {
      key: 'usage',
      label: 'Usage Details',
      render: (o) => {
        const rows = quotaUsage(o);
        if (!rows.length) return <span className="text-muted-foreground">No resources defined</span>;
        return (
          <div className="space-y-0.5 text-xs">
            {rows.slice(0, 3).map((r) => (
              <div key={r.key}>
                <Chip tone={usageTone(r.percent)}>{`${r.key}: ${r.used}/${r.hard} (${Math.round(r.percent)}%)`}</Chip>
              </div>
            ))}
            {rows.length > 3 && <div>{`+${rows.length - 3} more resources`}</div>}
          </div>
        );
      },
    },
    { key: 'avgUsage', label: 'Avg Usage', sortValue: (o) => avgUsage(o) ?? -1, render: (o) => (avgUsage(o) === null ? '-' : <Chip tone={usageTone(avgUsage(o)!)}>{`${avgUsage(o)}%`}</Chip>) },
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, or resource...',
  searchFields: (o) => [...baseSearch(o), ...((o.spec?.scopes ?? []) as string[]), ...Object.keys(o.spec?.hard ?? {}), ...annotationTexts(o)],
  menu: viewDeleteMenu,
  contextMenu: { height: 150, entries: (api, clicked) => [...ctxView(api, clicked, 'Select only one ResourceQuota to view'), ctxDelete(api, clicked)] },
  delete: {
    title: 'ResourceQuota',
    failure: 'Failed to delete quota(s)',
    warnings: () => ['Warning: Deleting ResourceQuotas may affect resource limits and constraints in your namespace. This may impact the ability to create new resources.'],
  },
};

type Limit = { type?: string; max?: Record<string, string>; min?: Record<string, string>; default?: Record<string, string>; defaultRequest?: Record<string, string>; maxLimitRequestRatio?: Record<string, string> };
const limits = (o: K8sObject): Limit[] => o.spec?.limits ?? [];
const LIMIT_PARTS = ['max', 'min', 'default', 'defaultRequest', 'maxLimitRequestRatio'] as const;

function constraintLines(o: K8sObject): string[] {
  const first = limits(o)[0];
  if (!first) return [];
  const lines = LIMIT_PARTS.filter((p) => first[p]).map((p) => `${p}: ${Object.entries(first[p]!).map(([k, v]) => `${k}: ${v}`).join(', ')}`);
  if (limits(o).length > 1) lines.push(`+${limits(o).length - 1} more resource types`);
  return lines;
}

export const limitranges: KindDefinition = {
  ...core('limitranges', 'Limit Ranges', 'LimitRange', 'limit ranges'),
  columns: [
    nameColumn(),
    namespaceColumn(),
    textColumn('types', 'Types', (o) => limits(o).map((l) => l.type ?? '').join(', ') || 'None'),
    countColumn('limitCount', 'Limit Count', (o) => limits(o).length),
    { key: 'constraints', label: 'Constraints', render: (o) => <Lines lines={constraintLines(o)} empty={limits(o).length ? 'No constraints defined' : 'No limits defined'} /> },
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, or resource type...',
  searchFields: (o) => [...baseSearch(o), ...limits(o).flatMap((l) => [l.type, ...LIMIT_PARTS.flatMap((p) => Object.keys(l[p] ?? {}))]), ...annotationTexts(o)],
  menu: viewDeleteMenu,
  contextMenu: { height: 150, entries: (api, clicked) => [...ctxView(api, clicked, 'Select only one LimitRange to view'), ctxDelete(api, clicked)] },
  delete: { failure: 'Failed to delete LimitRange(s)', warnings: () => ['Warning: Deleting LimitRanges may affect resource constraints in the namespace.'] },
};

// ---- Autoscalers -------------------------------------------------------------

type Metric = { type?: string; resource?: { name?: string; target?: Target }; pods?: { metric?: { name?: string }; target?: Target }; object?: { metric?: { name?: string }; target?: Target }; external?: { metric?: { name?: string }; target?: Target }; containerResource?: { name?: string; container?: string; target?: Target } };
type Target = { averageUtilization?: number; averageValue?: string; value?: string };

function targetText(t: Target | undefined): string {
  if (!t) return '';
  if (t.averageUtilization !== undefined) return `${t.averageUtilization}%`;
  return String(t.averageValue ?? t.value ?? '');
}

function metricLines(o: K8sObject): string[] {
  if (o.spec?.targetCPUUtilizationPercentage !== undefined) {
    const current = o.status?.currentCPUUtilizationPercentage;
    return [`CPU: ${current !== undefined ? `${current}% / ` : ''}${o.spec.targetCPUUtilizationPercentage}%`];
  }
  const metrics: Metric[] = o.spec?.metrics ?? [];
  const current: Metric[] = o.status?.currentMetrics ?? [];
  const text = (m: Metric, i: number) => {
    const c = current[i];
    switch (m.type) {
      case 'Resource':
        return `${m.resource?.name}: ${c?.resource ? `${targetText((c.resource as { current?: Target }).current)} / ` : ''}${targetText(m.resource?.target)}`;
      case 'ContainerResource':
        return `${m.containerResource?.container}/${m.containerResource?.name}: ${targetText(m.containerResource?.target)}`;
      case 'Pods':
        return `${m.pods?.metric?.name}: ${targetText(m.pods?.target)}`;
      case 'Object':
        return `${m.object?.metric?.name}: ${targetText(m.object?.target)}`;
      case 'External':
        return `${m.external?.metric?.name}: ${targetText(m.external?.target)}`;
      default:
        return String(m.type ?? '');
    }
  };
  const lines = metrics.slice(0, 2).map(text);
  if (metrics.length > 2) lines.push(`+${metrics.length - 2}`);
  return lines;
}

function replicasTone(o: K8sObject): Tone {
  const current = num(o.status?.currentReplicas);
  const desired = num(o.status?.desiredReplicas);
  if (desired !== current) return 'amber';
  if (current >= num(o.spec?.maxReplicas)) return 'red';
  if (current <= num(o.spec?.minReplicas ?? 1)) return 'blue';
  return 'green';
}

export const horizontalpodautoscalers: KindDefinition = {
  plural: 'horizontalpodautoscalers',
  title: 'Horizontal Pod Autoscalers',
  kind: 'HorizontalPodAutoscaler',
  kindText: 'horizontal pod autoscalers',
  group: 'autoscaling',
  version: 'v2',
  namespaced: true,
  fallback: { version: 'v1', mode: 'namespace' },
  deleteByObjectVersion: true,
  columns: [
    nameColumn(),
    namespaceColumn(),
    textColumn('target', 'Target', (o) => `${o.spec?.scaleTargetRef?.kind ?? ''} ${o.spec?.scaleTargetRef?.name ?? ''}`),
    {
      key: 'replicas',
      label: 'Replicas (Min/Max)',
      sortValue: (o) => num(o.status?.currentReplicas),
      render: (o) => (
        <Chip tone={replicasTone(o)}>
          {`${num(o.status?.currentReplicas)}${num(o.status?.desiredReplicas) !== num(o.status?.currentReplicas) ? ` → ${num(o.status?.desiredReplicas)}` : ''} (${o.spec?.minReplicas ?? 1} / ${o.spec?.maxReplicas ?? ''})`}
        </Chip>
      ),
    },
    { key: 'metrics', label: 'Metrics', render: (o) => <Lines lines={metricLines(o)} empty="No metrics defined" /> },
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, target, or metric...',
  searchFields: (o) => [...baseSearch(o), o.spec?.scaleTargetRef?.kind, o.spec?.scaleTargetRef?.name, ...((o.spec?.metrics ?? []) as Metric[]).flatMap((m) => [m.type, m.resource?.name]), ...annotationTexts(o)],
  menu: viewDeleteMenu,
  contextMenu: { height: 150, entries: (api, clicked) => [...ctxView(api, clicked, 'Select only one HPA to view'), ctxDelete(api, clicked)] },
  delete: { title: 'HPA', failure: 'Failed to delete HPA(s)', warnings: () => ['Warning: Deleting an HPA will affect autoscaling for the target resource.'] },
};

const VPA_TONES: Record<string, Tone> = { Off: 'grey', Initial: 'purple', Recreate: 'amber', Auto: 'green' };
const vpaMode = (o: K8sObject) => String(o.spec?.updatePolicy?.updateMode ?? 'Auto');
type Condition = { type?: string; status?: string; reason?: string };

export const verticalpodautoscalers: KindDefinition = {
  plural: 'verticalpodautoscalers',
  title: 'Vertical Pod Autoscalers',
  kind: 'VerticalPodAutoscaler',
  kindText: 'vertical pod autoscalers',
  group: 'autoscaling.k8s.io',
  version: 'v1',
  namespaced: true,
  tolerant: true,
  emptyText: { none: 'No vertical pod autoscalers found. VPA is not part of standard Kubernetes and requires the VPA controller to be installed in your cluster.' },
  columns: [
    nameColumn(),
    namespaceColumn(),
    textColumn('target', 'Target', (o) => `${o.spec?.targetRef?.kind ?? ''} ${o.spec?.targetRef?.name ?? ''}`),
    { key: 'mode', label: 'Mode', sortValue: vpaMode, render: (o) => <Chip tone={VPA_TONES[vpaMode(o)] ?? 'grey'}>{vpaMode(o)}</Chip> },
    {
      key: 'conditions',
      label: 'Conditions',
      render: (o) => {
        const all: Condition[] = o.status?.conditions ?? [];
        const of = (t: string) => all.find((c) => c.type === t)?.status ?? '-';
        const rest = all.filter((c) => c.type !== 'Ready' && c.type !== 'RecommendationProvided').length;
        return <Lines lines={all.length ? [`Ready: ${of('Ready')}`, `Recommendation: ${of('RecommendationProvided')}`, ...(rest ? [`+${rest} more conditions`] : [])] : []} empty="No conditions" />;
      },
    },
    {
      key: 'recommendations',
      label: 'Recommendations',
      render: (o) => {
        const recs: { containerName?: string; target?: Record<string, string> }[] = o.status?.recommendation?.containerRecommendations ?? [];
        const lines = recs.slice(0, 2).map((r) => `${r.containerName}: ${Object.entries(r.target ?? {}).map(([k, v]) => `${k} ${v}`).join(', ')}`);
        if (recs.length > 2) lines.push(`+${recs.length - 2} more containers`);
        return <Lines lines={lines} empty="No recommendations" />;
      },
    },
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, target, or mode...',
  searchFields: (o) => [...baseSearch(o), o.spec?.targetRef?.kind, o.spec?.targetRef?.name, vpaMode(o), ...((o.status?.conditions ?? []) as Condition[]).flatMap((c) => [c.type, c.status, c.reason]), ...annotationTexts(o)],
  menu: viewDeleteMenu,
  contextMenu: { height: 150, entries: (api, clicked) => [...ctxView(api, clicked), ctxDelete(api, clicked)] },
  delete: { title: 'VPA', failure: 'Failed to delete VPA(s)', warnings: () => ['Warning: Deleting Vertical Pod Autoscalers will stop automatic resource recommendations and adjustments for targeted workloads.'] },
};

// ---- Leases and disruption budgets ------------------------------------------------

export function holderText(identity: string | undefined): string {
  if (!identity) return 'No holder';
  let short: string;
  if (identity.includes('_')) short = identity.split('_').slice(0, 2).join('_');
  else if (identity.split('-').length > 3) short = identity.split('-').slice(0, 2).join('-');
  else short = identity.split('.')[0]!;
  return short.length > 30 ? `${short.slice(0, 27)}...` : short;
}

function renewTone(o: K8sObject): Tone {
  const age = (Date.now() - timeOf(o.spec?.renewTime)) / 1000;
  const duration = num(o.spec?.leaseDurationSeconds);
  if (duration && age > duration) return 'red';
  if (duration && age > duration / 2) return 'amber';
  return 'green';
}

export const leases: KindDefinition = {
  plural: 'leases',
  title: 'Leases',
  kind: 'Lease',
  kindText: 'leases',
  group: 'coordination.k8s.io',
  version: 'v1',
  namespaced: true,
  tolerant: true,
  emptyText: { none: 'No leases found in the selected namespaces. Leases are typically used for leader election and heartbeats by Kubernetes components.' },
  columns: [
    nameColumn(),
    namespaceColumn('detail'),
    { key: 'holder', label: 'Holder', sortValue: (o) => String(o.spec?.holderIdentity ?? ''), render: (o) => <span title={o.spec?.holderIdentity}>{holderText(o.spec?.holderIdentity)}</span> },
    { key: 'duration', label: 'Duration', sortValue: (o) => num(o.spec?.leaseDurationSeconds), render: (o) => (o.spec?.leaseDurationSeconds === undefined ? 'N/A' : durationText(num(o.spec.leaseDurationSeconds))) },
    {
      key: 'renewTime',
      label: 'Last Renewed',
      sortValue: (o) => timeOf(o.spec?.renewTime),
      render: (o) => (o.spec?.renewTime ? <Chip tone={renewTone(o)}>{`${agoText(o.spec.renewTime)} (${new Date(timeOf(o.spec.renewTime)).toLocaleString()})`}</Chip> : 'Never'),
    },
    { key: 'transitions', label: 'Transitions', sortValue: (o) => num(o.spec?.leaseTransitions), render: (o) => String(o.spec?.leaseTransitions ?? 'N/A') },
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, or holder...',
  searchFields: (o) => [...baseSearch(o), o.spec?.holderIdentity],
  menu: viewDeleteMenu,
  contextMenu: { height: 150, entries: (api, clicked) => [...ctxView(api, clicked), ctxDelete(api, clicked)] },
  delete: { failure: 'Failed to delete Lease(s)', warnings: () => ['Warning: Deleting Leases may affect leader election and heartbeat mechanisms for Kubernetes components.'] },
};

type Expr = { key: string; operator: string; values?: string[] };

function pdbSelectorLines(o: K8sObject): string[] {
  const s = o.spec?.selector;
  if (!s) return ['No selector'];
  const labels = Object.entries((s.matchLabels ?? {}) as Record<string, string>);
  const exprs: Expr[] = s.matchExpressions ?? [];
  if (!labels.length && !exprs.length) return ['Empty selector'];
  return [
    ...labels.slice(0, 2).map(([k, v]) => `${k} = ${v}`),
    ...(labels.length > 2 ? [`+${labels.length - 2} more labels`] : []),
    ...exprs.slice(0, 2).map((e) => `${e.key} ${e.operator.toLowerCase()} ${(e.values ?? []).join(', ')}`),
    ...(exprs.length > 2 ? [`+${exprs.length - 2} more expressions`] : []),
  ];
}

function selectorSearch(o: K8sObject): string[] {
  const s = o.spec?.selector ?? {};
  return [
    ...Object.entries((s.matchLabels ?? {}) as Record<string, string>).map(([k, v]) => `${k}=${v}`),
    ...((s.matchExpressions ?? []) as Expr[]).map((e) => (e.operator === 'Exists' ? `${e.key} exists` : `${e.key} in (${(e.values ?? []).join(', ')})`)),
  ];
}

export const poddisruptionbudgets: KindDefinition = {
  plural: 'poddisruptionbudgets',
  title: 'Pod Disruption Budgets',
  kind: 'PodDisruptionBudget',
  kindText: 'pod disruption budgets',
  group: 'policy',
  version: 'v1',
  namespaced: true,
  fallback: { version: 'v1beta1', mode: 'namespace-empty' },
  deleteByObjectVersion: true,
  emptyText: { none: 'No pod disruption budgets found in the selected namespaces.' },
  columns: [
    nameColumn(),
    namespaceColumn('detail'),
    { key: 'selector', label: 'Selector', render: (o) => <Lines lines={pdbSelectorLines(o)} empty="No selector" /> },
    {
      key: 'budget',
      label: 'Budget',
      render: (o) =>
        o.spec?.minAvailable !== undefined ? `Min Available: ${o.spec.minAvailable}` : o.spec?.maxUnavailable !== undefined ? `Max Unavailable: ${o.spec.maxUnavailable}` : 'No budget defined',
    },
    {
      key: 'healthy',
      label: 'Healthy Pods',
      sortValue: (o) => num(o.status?.currentHealthy),
      render: (o) => {
        if (!o.status) return 'Status unknown';
        const expected = num(o.status.expectedPods);
        const ratio = expected ? num(o.status.currentHealthy) / expected : 1;
        return <Chip tone={ratio >= 0.9 ? 'green' : ratio >= 0.7 ? 'amber' : 'red'}>{`Current: ${num(o.status.currentHealthy)} / ${expected} Desired: ${num(o.status.desiredHealthy)}`}</Chip>;
      },
    },
    {
      key: 'disruptions',
      label: 'Disruptions',
      sortValue: (o) => num(o.status?.disruptionsAllowed),
      render: (o) => {
        if (!o.status) return 'Status unknown';
        const disrupted = Object.keys(o.status.disruptedPods ?? {}).length;
        return (
          <span className="text-xs">
            <Chip tone={num(o.status.disruptionsAllowed) === 0 ? 'amber' : 'green'}>{`Allowed: ${num(o.status.disruptionsAllowed)}`}</Chip>{' '}
            {`Current: ${disrupted === 1 ? '1 pod disrupted' : `${disrupted} pods disrupted`}`}
          </span>
        );
      },
    },
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, selector...',
  searchFields: (o) => [...baseSearch(o), ...selectorSearch(o), ...Object.keys(o.status?.disruptedPods ?? {}), ...annotationTexts(o)],
  menu: viewDeleteMenu,
  contextMenu: { height: 150, entries: (api, clicked) => [...ctxView(api, clicked), ctxDelete(api, clicked)] },
  delete: { title: 'PDB', failure: 'Failed to delete PDB(s)', warnings: () => ['Warning: Deleting Pod Disruption Budgets may impact the availability guarantees for your workloads during voluntary disruptions.'] },
};

