// Detail screens of the cluster-wide kinds: nodes and namespaces.
import { useEffect, useState } from 'react';
import { Link } from 'react-router-dom';
import { listResources, getResource } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { useNodeShell } from '@/telemetry/useShellHandOver';
import { Button } from '@/ui/dialog';
import type { K8sObject } from '../../types';
import { Rows, Section, Table, type Row } from '../cards';
import type { DetailContext } from '../frame';
import { nodeMemoryText } from '../rules';
import { kind, age, list } from './common';

const PRESSURES = ['MemoryPressure', 'DiskPressure', 'PIDPressure', 'NetworkUnavailable', 'OutOfDisk'];
type Condition = { type: string; status: string; lastTransitionTime?: string; reason?: string; message?: string };
const nodeConditions = (o: K8sObject) => (o.status?.conditions ?? []) as Condition[];
const nodeReady = (o: K8sObject) => nodeConditions(o).some((c) => c.type === 'Ready' && c.status === 'True');

function nodeMetricsText(ctx: DetailContext, which: 'cpu' | 'memory'): string {
  const metrics = ctx.extra as { usage?: { cpu?: string; memory?: string } } | { error: string } | undefined;
  if (metrics === undefined) return 'Loading metrics...';
  if ('error' in metrics || !metrics.usage) return 'Metrics unavailable';
  const usage = metrics.usage[which] ?? '0';
  if (which === 'cpu') {
    const cores = usage.endsWith('n') ? Number(usage.slice(0, -1)) / 1e9 : usage.endsWith('m') ? Number(usage.slice(0, -1)) / 1000 : Number(usage);
    const capacity = Number(ctx.object.status?.capacity?.cpu ?? 0);
    return `${cores.toFixed(2)} cores used${capacity ? ` (${Math.round((cores / capacity) * 100)}%)` : ''}`;
  }
  return nodeMemoryText(usage, ctx.object.status?.capacity?.memory);
}

function NodeShell({ ctx }: { ctx: DetailContext }) {
  const openShell = useNodeShell();
  return (
    <Button
      onClick={() => {
        void openShell(ctx.cluster, ctx.object.metadata?.name ?? '').then((failure) => {
          if (failure) toast({ title: 'Error', description: failure, variant: 'destructive' });
        });
      }}
    >
      Shell
    </Button>
  );
}

export const nodes = kind('nodes', {
  headerActions: (ctx) => <NodeShell ctx={ctx} />,
  extraEvery: 30_000,
  status: (o) => (nodeReady(o) ? 'Ready' : 'NotReady'),
  extra: async (cluster, o) => {
    try {
      return await getResource(cluster, 'nodes', o.metadata?.name ?? '', undefined, 'metrics.k8s.io', 'v1beta1');
    } catch (error) {
      return { error: error instanceof Error ? error.message : String(error) };
    }
  },
  alert: (ctx) => {
    const pressure = nodeConditions(ctx.object).find((c) => PRESSURES.includes(c.type) && c.status === 'True');
    if (pressure) return { title: 'Node is Not Ready', text: `The node has a ${pressure.type} condition that prevents it from functioning normally.`, tone: 'red' };
    if (!nodeReady(ctx.object)) return { title: 'Node is Not Ready', text: 'The node is not in a ready state and cannot accept new workloads.', tone: 'red' };
    const metrics = ctx.extra as { error?: string } | undefined;
    if (metrics?.error) {
      return metrics.error.includes('not installed') || metrics.error.includes('404')
        ? { title: 'Metrics Unavailable', text: 'Metrics server is not installed. Resource usage data is not available.', installMetrics: true }
        : { title: 'Metrics Unavailable', text: `Unable to fetch metrics: ${metrics.error}` };
    }
    return null;
  },
  cards: (ctx) => [
    ['Status', nodeReady(ctx.object) ? 'Ready' : 'NotReady', 'Node health state'],
    ['CPU', nodeMetricsText(ctx, 'cpu')],
    ['Memory', nodeMetricsText(ctx, 'memory')],
    ['Age', age(ctx), 'Since creation'],
  ],
  sections: (ctx) => {
    const info = (ctx.object.status?.nodeInfo ?? {}) as Record<string, string>;
    return (
      <>
        <Section title="Node Addresses">
          <Rows rows={((ctx.object.status?.addresses ?? []) as { type: string; address: string }[]).map((a) => [a.type, a.address] as Row)} />
        </Section>
        <Section title="System Information">
          <Rows
            rows={[
              ['OS', info.operatingSystem],
              ['Architecture', info.architecture],
              ['Kernel Version', info.kernelVersion],
              ['Container Runtime', info.containerRuntimeVersion],
              ['Kubelet Version', info.kubeletVersion],
              ['Kube-Proxy Version', info.kubeProxyVersion],
              ['Machine ID', info.machineID],
              ['System UUID', info.systemUUID],
              ['Boot ID', info.bootID],
            ]}
          />
        </Section>
        <Section title="Conditions">
          <div className="space-y-1 text-xs">
            {nodeConditions(ctx.object).map((c) => (
              <div key={c.type}>
                <span className="font-medium">{c.type}</span>: {c.status} {c.reason ? `(${c.reason})` : ''} · Last transition: {c.lastTransitionTime ? new Date(c.lastTransitionTime).toLocaleString() : 'N/A'}
              </div>
            ))}
          </div>
        </Section>
      </>
    );
  },
  tabs: [
    {
      value: 'pods',
      label: 'Pods',
      render: (ctx) => <NodePodList cluster={ctx.cluster} node={ctx.object.metadata?.name ?? ''} />,
    },
  ],
});

function NodePodList({ cluster, node }: { cluster: string; node: string }) {
  const [pods, setPods] = useState<K8sObject[]>([]);
  useEffect(() => {
    void listResources<K8sObject>(cluster, 'pods', { fieldSelector: `spec.nodeName=${node}` })
      .then(setPods)
      .catch((e) => console.error('Failed to fetch pods:', e));
  }, [cluster, node]);
  return (
    <Section title="Pods">
      <Table
        head={['Name', 'Namespace', 'Status']}
        empty="No pods on this node"
        rows={pods.map((p) => [
          <Link key="p" className="text-primary hover:underline" to={`/dashboard/explore/pods/${encodeURIComponent(p.metadata?.namespace ?? '')}/${encodeURIComponent(p.metadata?.name ?? '')}`}>
            {p.metadata?.name}
          </Link>,
          p.metadata?.namespace,
          p.status?.phase,
        ])}
      />
    </Section>
  );
}

const COUNTED: [string, string, string][] = [
  ['pods', '', 'Pods'],
  ['deployments', 'apps', 'Deployments'],
  ['services', '', 'Services'],
  ['configmaps', '', 'ConfigMaps'],
  ['secrets', '', 'Secrets'],
  ['persistentvolumeclaims', '', 'PV Claims'],
];
const GROUPS: [string, [string, string][]][] = [
  ['Workloads', [['Pods', 'pods'], ['Deployments', 'deployments'], ['StatefulSets', 'statefulsets'], ['DaemonSets', 'daemonsets'], ['Jobs', 'jobs'], ['CronJobs', 'cronjobs']]],
  ['Networking', [['Services', 'services'], ['Ingresses', 'ingresses'], ['NetworkPolicies', 'networkpolicies']]],
  ['Configuration', [['ConfigMaps', 'configmaps'], ['Secrets', 'secrets']]],
  ['Storage', [['PV Claims', 'persistentvolumeclaims']]],
];

export const namespaces = kind('namespaces', {
  status: (o) => o.status?.phase ?? 'Unknown',
  events: 'cluster',
  extra: async (cluster, o) => {
    const counts = await Promise.all(
      COUNTED.map(([plural, group]) =>
        listResources(cluster, plural, { namespace: o.metadata?.name ?? '', ...(group ? { apiGroup: group } : {}) })
          .then((items) => items.length)
          .catch(() => 0),
      ),
    );
    return Object.fromEntries(COUNTED.map(([, , label], i) => [label, counts[i]]));
  },
  alert: (ctx) =>
    ctx.object.status?.phase === 'Terminating'
      ? { title: 'Namespace is terminating', text: 'This namespace is in the process of being deleted. Resources within it may not be accessible or fully functional.', tone: 'red' }
      : null,
  cards: (ctx) => {
    const counts = (ctx.extra as Record<string, number> | undefined) ?? {};
    return [
      ['Status', ctx.object.status?.phase ?? 'Unknown', 'Namespace State'],
      ['Age', age(ctx)],
      ['Resources', String(Object.values(counts).reduce((a, b) => a + b, 0)), 'Total resources in namespace'],
      ['Label Count', String(Object.keys(ctx.object.metadata?.labels ?? {}).length)],
    ];
  },
  sections: (ctx) => {
    const counts = (ctx.extra as Record<string, number> | undefined) ?? {};
    const name = ctx.object.metadata?.name ?? '';
    const recent = ctx.events.filter((e) => (e.involvedObject as { namespace?: string } | undefined)?.namespace === name || e.metadata?.namespace === name).slice(0, 5);
    return (
      <>
        <Section title="Namespace">
          <Rows rows={[['Phase', ctx.object.status?.phase ?? 'Unknown'], ['Age', age(ctx)]]} />
        </Section>
        <Section title="Resource Counts">
          <Rows rows={COUNTED.map(([, , label]) => [label, String(counts[label] ?? 0)] as Row)} />
        </Section>
        <Section title="Namespace Settings">
          <Rows rows={[['Finalizers', list(ctx.object.spec?.finalizers)]]} />
          <p className="mt-1 text-xs text-muted-foreground">Finalizers prevent the namespace from being deleted until specific conditions are met</p>
        </Section>
        <Section
          title="Recent Events"
          action={
            <Link className="text-xs text-primary hover:underline" to={`/dashboard/explore/events?namespace=${encodeURIComponent(name)}`}>
              View all events
            </Link>
          }
        >
          <Table head={['Type', 'Reason', 'Message']} empty="No recent events" rows={recent.map((e) => [String(e.type ?? ''), String(e.reason ?? ''), String(e.message ?? '')])} />
        </Section>
      </>
    );
  },
  tabs: [
    {
      value: 'resources',
      label: 'Resources',
      render: (ctx) => (
        <Section title={`Resources in ${ctx.object.metadata?.name ?? ''}`}>
          <div className="grid gap-3 md:grid-cols-2">
            {GROUPS.map(([group, links]) => (
              <div key={group}>
                <h4 className="mb-1 text-xs font-semibold">{group}</h4>
                <div className="flex flex-wrap gap-2">
                  {links.map(([label, plural]) => (
                    <Link key={plural} className="rounded border border-border px-2 py-1 text-xs hover:bg-muted" to={`/dashboard/explore/${plural}?namespace=${encodeURIComponent(ctx.object.metadata?.name ?? '')}`}>
                      {label}
                    </Link>
                  ))}
                </div>
              </div>
            ))}
          </div>
        </Section>
      ),
    },
  ],
  deleteText: (o) => `Are you sure you want to delete the namespace "${o.metadata?.name ?? ''}"? This action cannot be undone and will delete ALL resources within this namespace.`,
  afterDelete: '/dashboard/explore/namespaces',
});
