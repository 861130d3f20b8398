// Webhook configurations, priority classes and runtime classes: cluster-wide
// kinds that older clusters serve in older versions.
import { annotationTexts, labelTexts, nameOf } from '../format';
import type { K8sObject, KindDefinition } from '../types';
import { actionsColumn, ageColumn, Chip, countColumn, ctxDelete, ctxView, Lines, nameColumn, num, textColumn, viewDeleteMenu } from './common';

type Webhook = {
  name?: string;
  failurePolicy?: string;
  clientConfig?: { url?: string; service?: { name?: string; namespace?: string; port?: number; path?: string } };
  rules?: { apiGroups?: string[]; resources?: string[]; operations?: string[] }[];
};
const hooks = (o: K8sObject): Webhook[] => (o.webhooks as Webhook[] | undefined) ?? [];
const clusterSearch = (o: K8sObject) => [nameOf(o), ...labelTexts(o), ...annotationTexts(o)];

function distinct(values: string[]): string[] {
  return [...new Set(values.map((v) => (v === '*' ? 'all' : v === '' ? 'core' : v)))];
}

function firstThree(values: string[]): string {
  return values.length > 3 ? `${values.slice(0, 3).join(', ')} +${values.length - 3} more` : values.join(', ');
}

function endpointText(w: Webhook): string {
  const c = w.clientConfig ?? {};
  if (c.url) {
    try {
      const u = new URL(c.url);
      return `${u.host}${u.pathname}`;
    } catch {
      return c.url;
    }
  }
  if (c.service) return `${c.service.name}.${c.service.namespace}${c.service.port ? `:${c.service.port}` : ''}${c.service.path ?? ''}`;
  return '';
}

function webhookKind(plural: string, title: string, kind: string, short: string, warning: string): KindDefinition {
  return {
    plural,
    title,
    kind,
    kindText: title.toLowerCase(),
    group: 'admissionregistration.k8s.io',
    version: 'v1',
    namespaced: false,
    fallback: { version: 'v1beta1', mode: 'cluster' },
    deleteByObjectVersion: true,
    errorText: `Failed to fetch ${short}. Your cluster may not support this resource type.`,
    emptyText: { cluster: `No ${title.toLowerCase()} found in the cluster. These are typically created by admission controller extensions.` },
    columns: [
      nameColumn(),
      countColumn('webhooks', 'Webhooks', (o) => hooks(o).length),
      {
        key: 'rules',
        label: 'Rules',
        render: (o) => {
          if (!hooks(o).length) return <span className="text-muted-foreground">No webhooks</span>;
          const rules = hooks(o).flatMap((w) => w.rules ?? []);
          return <Lines lines={[`API Groups: ${firstThree(distinct(rules.flatMap((r) => r.apiGroups ?? [])))}`, `Resources: ${firstThree(distinct(rules.flatMap((r) => r.resources ?? [])))}`]} empty="No webhooks" />;
        },
      },
      {
        key: 'endpoints',
        label: 'Endpoints',
        render: (o) => {
          const all = hooks(o).map(endpointText).filter(Boolean);
          return <Lines lines={[...all.slice(0, 3), ...(all.length > 3 ? [`+${all.length - 3} more`] : [])]} empty="None" />;
        },
      },
      {
        key: 'failurePolicy',
        label: 'Failure Policy',
        render: (o) => {
          if (!hooks(o).length) return 'None';
          const counts = new Map<string, number>();
          for (const w of hooks(o)) counts.set(w.failurePolicy ?? 'Fail', (counts.get(w.failurePolicy ?? 'Fail') ?? 0) + 1);
          return (
            <span className="flex gap-1">
              {[...counts].map(([p, n]) => (
                <Chip key={p} tone={p === 'Fail' ? 'red' : 'amber'}>{`${p}${n > 1 ? ` (${n})` : ''}`}</Chip>
              ))}
            </span>
          );
        },
      },
      ageColumn,
      actionsColumn,
    ],
    searchPlaceholder: 'Search by name, API group, resource...',
    searchFields: (o) => [
      ...clusterSearch(o),
      ...hooks(o).flatMap((w) => [
        w.name,
        w.clientConfig?.service?.name,
        w.clientConfig?.service?.namespace,
        w.clientConfig?.url,
        ...(w.rules ?? []).flatMap((r) => [...(r.apiGroups ?? []), ...(r.resources ?? []), ...(r.operations ?? [])]),
      ]),
    ],
    menu: viewDeleteMenu,
    contextMenu: { height: 150, entries: (api, clicked) => [...ctxView(api, clicked, 'Select only one webhook to view'), ctxDelete(api, clicked)] },
    delete: { failure: 'Failed to delete webhook(s)', warnings: () => [warning] },
  };
}

export const mutatingwebhookconfigurations = webhookKind(
  'mutatingwebhookconfigurations',
  'Mutating Webhook Configurations',
  'MutatingWebhookConfiguration',
  'MutatingWebhookConfigurations',
  'Warning: Deleting MutatingWebhookConfigurations may disrupt admission control operations in your cluster.',
);

export const validatingwebhookconfigurations = webhookKind(
  'validatingwebhookconfigurations',
  'Validating Webhook Configurations',
  'ValidatingWebhookConfiguration',
  'ValidatingWebhookConfigurations',
  'Warning: Deleting Validating Webhook Configurations may severely impact admission control and validation processes in your cluster. This could affect the ability to create or modify resources.',
);

function valueTone(v: number) {
  if (v < 0) return 'red' as const;
  if (v === 0) return 'blue' as const;
  if (v > 1e9) return 'purple' as const;
  if (v > 1e6) return 'green' as const;
  return 'grey' as const;
}

export const priorityclasses: KindDefinition = {
  plural: 'priorityclasses',
  title: 'Priority Classes',
  kind: 'PriorityClass',
  kindText: 'priority classes',
  group: 'scheduling.k8s.io',
  version: 'v1',
  namespaced: false,
  fallback: { version: 'v1alpha1', mode: 'cluster' },
  deleteByObjectVersion: true,
  errorText: 'Failed to fetch PriorityClasses. Your cluster may not support this resource type.',
  emptyText: { cluster: 'No priority classes found in the cluster.' },
  columns: [
    nameColumn(),
    {
      key: 'value',
      label: 'Priority Value',
      sortValue: (o) => num(o.value),
      render: (o) => (
        <span className="flex items-center gap-1">
          <Chip tone={valueTone(num(o.value))}>{num(o.value).toLocaleString()}</Chip>
          {Boolean(o.globalDefault) && <Chip tone="blue">Default</Chip>}
        </span>
      ),
    },
    {
      key: 'preemption',
      label: 'Preemption',
      sortValue: (o) => String(o.preemptionPolicy ?? 'PreemptLowerPriority'),
      render: (o) => <Chip tone={o.preemptionPolicy === 'Never' ? 'red' : 'grey'}>{String(o.preemptionPolicy ?? 'PreemptLowerPriority')}</Chip>,
    },
    textColumn('description', 'Description', (o) => {
      const d = String(o.description ?? '');
      return d ? (d.length > 100 ? `${d.slice(0, 100)}...` : d) : 'No description';
    }),
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, value, or description...',
  searchFields: (o) => [...clusterSearch(o), String(o.description ?? ''), String(o.preemptionPolicy ?? ''), String(o.value ?? ''), o.globalDefault ? 'default' : ''],
  menu: viewDeleteMenu,
  contextMenu: { height: 150, entries: (api, clicked) => [...ctxView(api, clicked, 'Select only one PriorityClass to view'), ctxDelete(api, clicked)] },
  delete: {
    failure: 'Failed to delete PriorityClass(es)',
    warnings: (objects) => [
      'Warning: Deleting PriorityClasses may impact how pods are scheduled and preempted in your cluster.',
      ...(objects.some((o) => o.globalDefault) ? ["You are deleting a default PriorityClass! This may affect all pods that don't specify a priority class."] : []),
      ...(objects.some((o) => nameOf(o).startsWith('system-')) ? ['You are deleting system PriorityClasses! This may severely impact cluster functionality.'] : []),
    ],
  },
};

type Toleration = { key?: string; value?: string; operator?: string; effect?: string };

function schedulingLines(o: K8sObject): string[] {
  const s = o.scheduling as { nodeSelector?: Record<string, string>; tolerations?: Toleration[] } | undefined;
  if (!s) return ['None'];
  const selector = Object.entries(s.nodeSelector ?? {});
  const tolerations = s.tolerations ?? [];
  if (!selector.length && !tolerations.length) return ['Empty'];
  return [
    ...(selector.length ? ['Node Selector:', ...selector.slice(0, 2).map(([k, v]) => `${k} = ${v}`), ...(selector.length > 2 ? [`+${selector.length - 2} more`] : [])] : []),
    ...(tolerations.length ? ['Tolerations:', `${tolerations.length} toleration(s)`] : []),
  ];
}

export const runtimeclasses: KindDefinition = {
  plural: 'runtimeclasses',
  title: 'Runtime Classes',
  kind: 'RuntimeClass',
  kindText: 'runtime classes',
  group: 'node.k8s.io',
  version: 'v1',
  namespaced: false,
  fallback: { version: 'v1beta1', mode: 'cluster' },
  deleteByObjectVersion: true,
  errorText: 'Failed to fetch RuntimeClasses. Your cluster may not support this resource type.',
  emptyText: { cluster: 'No runtime classes found in the cluster.' },
  columns: [
    nameColumn(),
    textColumn('handler', 'Handler', (o) => String(o.handler ?? '')),
    {
      key: 'overhead',
      label: 'Overhead',
      render: (o) => <Lines lines={Object.entries(((o.overhead as { podFixed?: Record<string, string> } | undefined)?.podFixed ?? {}) as Record<string, string>).map(([k, v]) => `${k}: ${v}`)} empty="None" />,
    },
    { key: 'scheduling', label: 'Scheduling', render: (o) => <Lines lines={schedulingLines(o)} empty="None" /> },
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, handler, or scheduling...',
  searchFields: (o) => {
    const s = (o.scheduling ?? {}) as { nodeSelector?: Record<string, string>; tolerations?: Toleration[] };
    return [
      ...clusterSearch(o),
      String(o.handler ?? ''),
      ...Object.entries(s.nodeSelector ?? {}).map(([k, v]) => `${k}=${v}`),
      ...(s.tolerations ?? []).map((t) => `${t.key ?? ''}:${t.value ?? ''}:${t.operator ?? ''}:${t.effect ?? ''}`),
      ...Object.entries(((o.overhead as { podFixed?: Record<string, string> } | undefined)?.podFixed ?? {}) as Record<string, string>).map(([k, v]) => `${k}=${v}`),
    ];
  },
  menu: viewDeleteMenu,
  contextMenu: { height: 150, entries: (api, clicked) => [...ctxView(api, clicked, 'Select only one RuntimeClass to view'), ctxDelete(api, clicked)] },
  delete: { failure: 'Failed to delete RuntimeClass(es)', warnings: () => ['Warning: Deleting RuntimeClasses may impact pods that reference them. Pods that specify a deleted RuntimeClass will fail to schedule.'] },
};
