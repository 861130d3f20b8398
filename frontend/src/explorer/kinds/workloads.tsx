// Pods and the workload controllers.
import { openInvestigationDialog } from '@/assistant/investigations/dialog-store';
import { createResource, deleteResource, patchResource } from '@/service';
import { nameOf, namespaceOf, counted, timeOf, ageText } from '../format';
import { STRATEGIC } from '../ListScreen';
import { replicaCount, zeroQuestion } from '../replicas';
import { ipValue } from '../rules';
import { barColour } from './capacity';
import { NodeHoverCard } from './NodeHoverCard';
import type { ActionApi, K8sObject, KindDefinition, MenuEntry, MetricValue } from '../types';
import {
  actionsColumn,
  ageColumn,
  askEntry,
  baseSearch,
  Chip,
  countColumn,
  ctxDelete,
  deleteEntry,
  driftEntry,
  labelsColumn,
  nameColumn,
  namespaceColumn,
  num,
  textColumn,
  viewEntry,
  type Tone,
} from './common';

const RESTARTED_AT = 'kubectl.kubernetes.io/restartedAt';
const now = () => new Date().toISOString();

// ---- Pods ----------------------------------------------------------------

const WAITING_TROUBLE = ['CrashLoopBackOff', 'ImagePullBackOff', 'ErrImagePull'];

export function podPhase(o: K8sObject): string {
  if (o.metadata?.deletionTimestamp) return 'Terminating';
  return (o.status?.phase as string | undefined) ?? 'Unknown';
}

type ContainerStatus = { ready?: boolean; restartCount?: number; state?: { waiting?: { reason?: string } } };
const statuses = (o: K8sObject): ContainerStatus[] => (o.status?.containerStatuses ?? []) as ContainerStatus[];

export function podTroubled(o: K8sObject): boolean {
  const phase = String(o.status?.phase ?? '').toLowerCase();
  if (['failed', 'error', 'crashloopbackoff'].includes(phase)) return true;
  return statuses(o).some((s) => WAITING_TROUBLE.includes(s.state?.waiting?.reason ?? ''));
}

const POD_TONES: Record<string, Tone> = { running: 'green', pending: 'yellow', succeeded: 'blue', failed: 'red', terminating: 'orange', unknown: 'purple' };
const POD_ORDER: Record<string, number> = { Running: 1, Succeeded: 2, Pending: 3, Failed: 4, Unknown: 5 };

const restarts = (o: K8sObject) => statuses(o).reduce((n, s) => n + num(s.restartCount), 0);

function MetricCell({ metric, title }: { metric: MetricValue | undefined; title: string }) {
  if (!metric) return <span className="text-muted-foreground">-</span>;
  const zero = metric.value === 0;
  if (zero && metric.percentage === undefined) return <span className="text-muted-foreground">-</span>;
  const p = metric.percentage;
  const width = p !== undefined ? Math.min(p, 100) : metric.value > 0 ? 20 : 0;
  const tip = [title, `Current: ${metric.text}`, metric.requested ? `Requested: ${metric.requested}` : '', metric.limits ? `Limits: ${metric.limits}` : '', p !== undefined ? `Usage: ${p.toFixed(1)}%` : '']
    .filter(Boolean)
    .join('\n');
  return (
    <div title={tip} className="min-w-[5rem] text-xs">
      <div>
        {metric.text}
        {p !== undefined && <span className="text-muted-foreground"> ({Math.round(p)}%)</span>}
      </div>
      <div className="mt-1 h-1 rounded bg-muted">
        <div className="h-1 rounded" style={{ width: `${width}%`, background: barColour(p ?? 0) }} />
      </div>
    </div>
  );
}

const metricKey = (o: K8sObject) => `${namespaceOf(o)}/${nameOf(o)}`;

function podRestart(api: ActionApi): MenuEntry {
  return {
    label: counted('Restart', api.targets.length),
    // A pod cannot be restarted in place: a pod its controller owns is
    // deleted and the controller starts a new one; a pod of its own is kept.
    onSelect: () =>
      void api.run('Failed to restart pod(s)', api.targets, async (pod) => {
        const owned = (pod.metadata?.ownerReferences ?? []).some((r) => r.controller);
        if (!owned) throw new Error('');
        await deleteResource(api.cluster, 'pods', nameOf(pod), { namespace: namespaceOf(pod) });
      }),
  };
}

// Opens the investigation dialog about the pod.
function investigateEntry(pod: K8sObject): MenuEntry {
  return { label: 'Investigate', onSelect: () => openInvestigationDialog({ name: nameOf(pod), type: 'Pod' }) };
}

export const pods: KindDefinition = {
  plural: 'pods',
  title: 'Pods',
  kind: 'Pod',
  kindText: 'pods',
  group: '',
  version: 'v1',
  namespaced: true,
  watch: true,
  virtual: true,
  metrics: 'pods',
  troubled: podTroubled,
  columns: [
    nameColumn(podTroubled),
    namespaceColumn('list'),
    {
      key: 'status',
      label: 'Status',
      canToggle: false,
      sortValue: (o) => POD_ORDER[podPhase(o)] ?? 10,
      render: (o) => <Chip tone={POD_TONES[podPhase(o).toLowerCase()] ?? 'grey'}>{podPhase(o)}</Chip>,
    },
    {
      key: 'ready',
      label: 'Ready',
      sortValue: (o) => {
        const all = statuses(o);
        return all.length ? all.filter((s) => s.ready).length / all.length : 0;
      },
      render: (o) => `${statuses(o).filter((s) => s.ready).length}/${(o.spec?.containers ?? []).length || statuses(o).length}`,
    },
    { key: 'restarts', label: 'Restarts', sortValue: restarts, render: (o) => <span className={restarts(o) > 0 ? 'text-red-500' : ''}>{restarts(o)}</span> },
    {
      key: 'resources',
      label: 'Resources',
      children: [
        { key: 'cpu', label: 'CPU', sortValue: (o, cell) => cell?.metrics?.get(metricKey(o))?.cpu.value ?? 0, render: (o, cell) => <MetricCell metric={cell.metrics?.get(metricKey(o))?.cpu} title="CPU Usage" /> },
        { key: 'memory', label: 'Memory', sortValue: (o, cell) => cell?.metrics?.get(metricKey(o))?.memory.value ?? 0, render: (o, cell) => <MetricCell metric={cell.metrics?.get(metricKey(o))?.memory} title="Memory Usage" /> },
      ],
    },
    {
      key: 'node',
      label: 'Node',
      sortValue: (o) => String(o.spec?.nodeName ?? ''),
      render: (o, cell) =>
        o.spec?.nodeName ? (
          <NodeHoverCard name={String(o.spec.nodeName)} cluster={cell.cluster} onOpen={() => cell.navigate(`/dashboard/explore/nodes/${encodeURIComponent(String(o.spec.nodeName))}`)} />
        ) : (
          '-'
        ),
    },
    { key: 'ip', label: 'IP', sortValue: (o) => ipValue(o.status?.podIP), render: (o) => String(o.status?.podIP ?? '-') },
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, status, or node...',
  searchFields: (o) => [...baseSearch(o), podPhase(o), o.spec?.nodeName, o.status?.podIP],
  menu: (o, api) => [askEntry(o, api), investigateEntry(o), { label: 'Telemetry', onSelect: () => api.telemetry(o) }, { ...podRestart({ ...api, targets: [o] }), label: 'Restart' }, viewEntry(o, api), deleteEntry(o, api)],
  contextMenu: { height: 120, entries: (api, clicked) => [podRestart(api), ctxDelete(api, clicked)] },
  delete: { sentence: ' This action cannot be undone. Pods will enter terminating state and be removed.', failure: 'Failed to delete pod(s)' },
  deleteKeepsList: true,
};

// ---- Controllers --------------------------------------------------------

function restartEntry(api: ActionApi, failure: string, plural: string, keepAnnotations: boolean, reload: boolean, objects = api.targets): MenuEntry {
  return {
    label: counted('Restart', objects.length),
    onSelect: () =>
      void api.run(
        failure,
        objects,
        async (o) => {
          const annotations = keepAnnotations ? { ...(o.spec?.template?.metadata?.annotations ?? {}) } : {};
          annotations[RESTARTED_AT] = now();
          await patchResource(api.cluster, plural, nameOf(o), { spec: { template: { metadata: { annotations } } } }, STRATEGIC, { apiGroup: 'apps', apiVersion: 'v1', namespace: namespaceOf(o) });
        },
        { reload },
      ),
  };
}

function pauseEntry(api: ActionApi, clicked: K8sObject, objects = api.targets): MenuEntry {
  return {
    label: counted(clicked.spec?.paused ? 'Resume' : 'Pause', objects.length),
    onSelect: () =>
      void api.run('Failed to pause/resume deployment(s)', objects, async (o) => {
        await patchResource(api.cluster, 'deployments', nameOf(o), { spec: { paused: !o.spec?.paused } }, STRATEGIC, { apiGroup: 'apps', apiVersion: 'v1', namespace: namespaceOf(o) });
      }),
  };
}

const appsKind = (plural: string, title: string, kind: string, kindText: string): Pick<KindDefinition, 'plural' | 'title' | 'kind' | 'kindText' | 'group' | 'version' | 'namespaced'> => ({
  plural,
  title,
  kind,
  kindText,
  group: 'apps',
  version: 'v1',
  namespaced: true,
});

export const deployments: KindDefinition = {
  ...appsKind('deployments', 'Deployments', 'Deployment', 'deployments'),
  watch: true,
  columns: [
    nameColumn(),
    namespaceColumn(),
    { key: 'ready', label: 'Ready', sortValue: (o) => (num(o.spec?.replicas) ? num(o.status?.readyReplicas) / num(o.spec?.replicas) : 0), render: (o) => `${num(o.status?.readyReplicas)}/${num(o.status?.replicas)}` },
    countColumn('upToDate', 'Up-to-date', (o) => o.status?.updatedReplicas),
    countColumn('available', 'Available', (o) => o.status?.availableReplicas),
    {
      key: 'replicas',
      label: 'Replicas',
      sortValue: (o) => num(o.spec?.replicas),
      render: (o) => (
        <span>
          {num(o.spec?.replicas)} {o.status?.replicas !== undefined && num(o.status.replicas) !== num(o.spec?.replicas) && <Chip tone="yellow">Scaling</Chip>}
        </span>
      ),
    },
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, or label...',
  searchFields: baseSearch,
  menu: (o, api) => [
    askEntry(o, api),
    { ...restartEntry(api, 'Failed to restart deployment(s)', 'deployments', false, false, [o]), label: 'Restart' },
    { label: 'Scale', onSelect: () => api.scale([o], 'deployment') },
    { ...pauseEntry(api, o, [o]) },
    driftEntry(o, api),
    viewEntry(o, api),
    deleteEntry(o, api),
  ],
  contextMenu: {
    height: 200,
    entries: (api, clicked) => [
      restartEntry(api, 'Failed to restart deployment(s)', 'deployments', false, false),
      { label: counted('Scale', api.targets.length), onSelect: () => api.scale(api.targets, 'deployment') },
      pauseEntry(api, clicked),
      ctxDelete(api, clicked),
    ],
  },
  delete: { sentence: ' This action cannot be undone and will remove all associated pods and replica sets.', failure: 'Failed to delete deployment(s)' },
};

const ownerOf = (o: K8sObject) => o.metadata?.ownerReferences?.[0];

export const replicasets: KindDefinition = {
  ...appsKind('replicasets', 'ReplicaSets', 'ReplicaSet', 'replica sets'),
  troubled: (o) => num(o.status?.readyReplicas) < num(o.spec?.replicas) || num(o.status?.availableReplicas) < num(o.spec?.replicas),
  columns: [
    nameColumn((o) => num(o.status?.readyReplicas) < num(o.spec?.replicas) || num(o.status?.availableReplicas) < num(o.spec?.replicas)),
    namespaceColumn(),
    countColumn('ready', 'Ready', (o) => o.status?.readyReplicas),
    countColumn('current', 'Current', (o) => o.status?.replicas),
    countColumn('desired', 'Desired', (o) => o.spec?.replicas),
    {
      key: 'owner',
      label: 'Owner',
      sortValue: (o) => `${ownerOf(o)?.kind ?? ''}\u0000${ownerOf(o)?.name ?? ''}`,
      render: (o) => (ownerOf(o) ? `${ownerOf(o)!.kind} ${ownerOf(o)!.name}` : '-'),
    },
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, or owner...',
  searchFields: (o) => [...baseSearch(o), ownerOf(o)?.name],
  menu: (o, api) => [askEntry(o, api), viewEntry(o, api), deleteEntry(o, api)],
  contextMenu: {
    height: 150,
    entries: (api, clicked) => [
      {
        label: counted('Scale', api.targets.length),
        onSelect: () => api.scale(api.targets, 'replicaset'),
        ...(ownerOf(clicked) ? { tooltip: 'Scaling this ReplicaSet may be overridden by its controller' } : {}),
      },
      ctxDelete(api, clicked),
    ],
  },
  delete: {
    body: { propagationPolicy: 'Orphan' },
    failure: 'Failed to delete replicaSet(s)',
    warnings: (_objects, clicked) => (ownerOf(clicked) ? ['Note: This ReplicaSet is managed by a controller. Deleting it may cause the controller to create a replacement.'] : []),
  },
};

const selectorText = (o: K8sObject) => {
  const entries = Object.entries((o.spec?.selector ?? {}) as Record<string, string>);
  return entries.length ? entries.map(([k, v]) => `${k}=${v}`).join(', ') : '-';
};

function rcScale(api: ActionApi): MenuEntry {
  return {
    label: counted('Scale', api.targets.length),
    onSelect: () => {
      if (!api.allowed()) return;
      const objects = api.targets;
      const first = objects[0];
      if (!first) return;
      const message = objects.length === 1 ? `Enter new replica count (current: ${num(first.spec?.replicas)}):` : `Enter replica count to apply to all ${objects.length} selected ReplicationControllers:`;
      const check = (text: string) => {
        const count = replicaCount(text);
        return 'refusal' in count ? count.refusal : null;
      };
      void api.prompt(message, objects.length === 1 ? String(num(first.spec?.replicas)) : '1', check).then(async (answer) => {
        if (answer === null) return;
        const count = replicaCount(answer);
        if (!('value' in count)) return;
        const replicas = count.value;
        if (replicas === 0 && !(await api.confirm(zeroQuestion(objects.map(nameOf))))) return;
        void api.run(
          'Failed to scale ReplicationController(s)',
          objects,
          async (o) => {
            await patchResource(api.cluster, 'replicationcontrollers', nameOf(o), { spec: { replicas } }, STRATEGIC, { namespace: namespaceOf(o) });
          },
          { reload: true },
        );
      });
    },
  };
}

export const replicationcontrollers: KindDefinition = {
  plural: 'replicationcontrollers',
  title: 'ReplicationControllers',
  kind: 'ReplicationController',
  kindText: 'replication controllers',
  group: '',
  version: 'v1',
  namespaced: true,
  columns: [
    nameColumn((o) => num(o.status?.readyReplicas) < num(o.spec?.replicas) || num(o.status?.availableReplicas) < num(o.spec?.replicas)),
    namespaceColumn(),
    { key: 'ready', label: 'Ready', sortValue: (o) => (num(o.spec?.replicas) ? num(o.status?.readyReplicas) / num(o.spec?.replicas) : 0), render: (o) => `${num(o.status?.readyReplicas)}/${num(o.spec?.replicas)}` },
    countColumn('desired', 'Desired', (o) => o.spec?.replicas),
    textColumn('selector', 'Selector', selectorText),
    ageColumn,
    labelsColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, or selector...',
  searchFields: (o) => [...baseSearch(o), ...Object.entries((o.spec?.selector ?? {}) as Record<string, string>).flat()],
  menu: (o, api) => [askEntry(o, api), viewEntry(o, api), deleteEntry(o, api)],
  contextMenu: { height: 120, entries: (api, clicked) => [rcScale(api), ctxDelete(api, clicked)] },
  delete: {
    body: { propagationPolicy: 'Background' },
    sentence: ' This action cannot be undone and will remove all associated pods unless you select the orphan policy.',
    failure: 'Failed to delete ReplicationController(s)',
  },
};

export const statefulsets: KindDefinition = {
  ...appsKind('statefulsets', 'StatefulSets', 'StatefulSet', 'stateful sets'),
  watch: true,
  columns: [
    nameColumn((o) => num(o.status?.readyReplicas) < num(o.spec?.replicas) || num(o.status?.currentReplicas) < num(o.spec?.replicas)),
    namespaceColumn(),
    { key: 'ready', label: 'Ready', sortValue: (o) => (num(o.spec?.replicas) ? num(o.status?.readyReplicas) / num(o.spec?.replicas) : 0), render: (o) => `${num(o.status?.readyReplicas)}/${num(o.spec?.replicas)}` },
    countColumn('current', 'Current', (o) => o.status?.currentReplicas),
    countColumn('updated', 'Updated', (o) => o.status?.updatedReplicas),
    textColumn('serviceName', 'Service Name', (o) => String(o.spec?.serviceName || '-')),
    textColumn('podManagement', 'Pod Management', (o) => String(o.spec?.podManagementPolicy ?? 'OrderedReady')),
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, or service name...',
  searchFields: (o) => [...baseSearch(o), o.spec?.serviceName],
  menu: (o, api) => [
    askEntry(o, api),
    { label: 'Scale', onSelect: () => api.scale([o], 'statefulset') },
    { ...restartEntry(api, 'Failed to restart statefulSet(s)', 'statefulsets', true, false, [o]), label: 'Restart' },
    driftEntry(o, api),
    viewEntry(o, api),
    deleteEntry(o, api),
  ],
  contextMenu: {
    height: 200,
    entries: (api, clicked) => [
      { label: counted('Scale', api.targets.length), onSelect: () => api.scale(api.targets, 'statefulset') },
      restartEntry(api, 'Failed to restart statefulSet(s)', 'statefulsets', true, false),
      ctxDelete(api, clicked),
    ],
  },
  delete: {
    body: { propagationPolicy: 'Background' },
    sentence: ' This action cannot be undone. Associated pods will be deleted.',
    warnings: () => ['Warning: This may delete or preserve persistent volumes depending on your deletion policy.'],
    failure: 'Failed to delete statefulSet(s)',
  },
};

const dsTroubled = (o: K8sObject) => {
  const desired = num(o.status?.desiredNumberScheduled);
  return ['currentNumberScheduled', 'numberReady', 'updatedNumberScheduled', 'numberAvailable'].some((k) => num(o.status?.[k]) < desired);
};

export const daemonsets: KindDefinition = {
  ...appsKind('daemonsets', 'DaemonSets', 'DaemonSet', 'daemonsets'),
  watch: true,
  columns: [
    nameColumn(dsTroubled),
    namespaceColumn(),
    countColumn('desired', 'Desired', (o) => o.status?.desiredNumberScheduled),
    countColumn('current', 'Current', (o) => o.status?.currentNumberScheduled),
    { key: 'ready', label: 'Ready', sortValue: (o) => num(o.status?.numberReady) / (num(o.status?.desiredNumberScheduled) || 1), render: (o) => String(num(o.status?.numberReady)) },
    countColumn('upToDate', 'Up-to-date', (o) => o.status?.updatedNumberScheduled),
    countColumn('available', 'Available', (o) => o.status?.numberAvailable),
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, or label...',
  searchFields: baseSearch,
  menu: (o, api) => [askEntry(o, api), { ...restartEntry(api, 'Failed to restart daemonSet(s)', 'daemonsets', true, true, [o]), label: 'Restart' }, driftEntry(o, api), viewEntry(o, api), deleteEntry(o, api)],
  contextMenu: { height: 150, entries: (api, clicked) => [restartEntry(api, 'Failed to restart daemonSet(s)', 'daemonsets', true, true), ctxDelete(api, clicked)] },
  delete: {
    body: { propagationPolicy: 'Background' },
    sentence: ' This action cannot be undone and will remove all pods managed by the DaemonSet(s).',
    warnings: () => ['Warning: Deleting a DaemonSet will remove pods from all nodes in the cluster.'],
    failure: 'Failed to delete daemonSet(s)',
  },
};

// ---- Jobs and cron jobs ------------------------------------------------------

export function jobStatus(o: K8sObject): 'Completed' | 'Failed' | 'Running' | 'Pending' {
  if (num(o.status?.succeeded) >= num(o.spec?.completions ?? 1)) return 'Completed';
  if (num(o.status?.failed) > 0) return 'Failed';
  if (num(o.status?.active) > 0) return 'Running';
  return 'Pending';
}

const JOB_TONES: Record<string, Tone> = { Completed: 'green', Failed: 'red', Running: 'blue', Pending: 'yellow' };

export function durationText(seconds: number): string {
  if (seconds < 60) return `${seconds}s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
  return `${Math.floor(seconds / 3600)}h ${Math.floor((seconds % 3600) / 60)}m`;
}

function jobDuration(o: K8sObject, at = Date.now()): number | null {
  if (!o.status?.startTime) return null;
  const end = o.status.completionTime ? timeOf(o.status.completionTime) : at;
  return Math.max(0, Math.floor((end - timeOf(o.status.startTime)) / 1000));
}

const seconds = () => Math.floor(Date.now() / 1000);

// The body of a job's re-run: a new job with the old one's labels and spec,
// less the selector and template labels the API server generated.
export function rerunBody(job: K8sObject, at = seconds()): K8sObject {
  const spec = structuredClone(job.spec ?? {});
  if (spec.selector) delete spec.selector.matchLabels;
  if (spec.template?.metadata) delete spec.template.metadata.labels;
  return {
    apiVersion: 'batch/v1',
    kind: 'Job',
    metadata: { name: `${nameOf(job)}-rerun-${at}`, namespace: namespaceOf(job), labels: job.metadata?.labels ?? {} },
    spec,
  };
}

// The body of a cron job's manual run, owned by the cron job.
export function triggerBody(cron: K8sObject, at = seconds()): K8sObject {
  const template = cron.spec?.jobTemplate;
  if (!template) throw new Error('CronJob does not have a job template');
  return {
    apiVersion: 'batch/v1',
    kind: 'Job',
    metadata: {
      name: `${nameOf(cron)}-manual-${at}`,
      namespace: namespaceOf(cron),
      creationTimestamp: null as unknown as string,
      annotations: { 'cronjob.kubernetes.io/instantiate': 'manual' },
      ownerReferences: [{ apiVersion: 'batch/v1', kind: 'CronJob', name: nameOf(cron), uid: cron.metadata?.uid ?? '', controller: true, blockOwnerDeletion: true } as never],
    },
    spec: template.spec,
  };
}

function rerunEntry(api: ActionApi, clicked: K8sObject, objects = api.targets): MenuEntry {
  const running = jobStatus(clicked) === 'Running';
  return {
    label: counted('Re-run', objects.length),
    disabled: running,
    ...(running ? { tooltip: 'A running job cannot be re-run' } : {}),
    onSelect: () =>
      void api.run(
        'Failed to rerun job(s)',
        objects,
        async (o) => {
          await createResource(api.cluster, 'jobs', rerunBody(o), { apiGroup: 'batch', apiVersion: 'v1', namespace: namespaceOf(o) });
        },
        { reload: true },
      ),
  };
}

function terminateEntry(api: ActionApi, objects = api.targets): MenuEntry {
  return {
    label: counted('Terminate', objects.length),
    onSelect: () =>
      void api.run(
        'Failed to terminate job(s)',
        objects,
        async (o) => {
          await patchResource(api.cluster, 'jobs', nameOf(o), { spec: { parallelism: 0 } }, STRATEGIC, { apiGroup: 'batch', apiVersion: 'v1', namespace: namespaceOf(o) });
        },
        { reload: true },
      ),
  };
}

export const jobs: KindDefinition = {
  plural: 'jobs',
  title: 'Jobs',
  kind: 'Job',
  kindText: 'jobs',
  group: 'batch',
  version: 'v1',
  namespaced: true,
  watch: true,
  troubled: (o) => jobStatus(o) === 'Failed',
  columns: [
    nameColumn((o) => jobStatus(o) === 'Failed'),
    namespaceColumn(),
    { key: 'status', label: 'Status', sortValue: jobStatus, render: (o) => <Chip tone={JOB_TONES[jobStatus(o)]!}>{jobStatus(o)}</Chip> },
    { key: 'completions', label: 'Completions', sortValue: (o) => num(o.status?.succeeded) / num(o.spec?.completions ?? 1), render: (o) => `${num(o.status?.succeeded)}/${o.spec?.completions ?? 1}` },
    { key: 'duration', label: 'Duration', sortValue: (o) => jobDuration(o) ?? -1, render: (o) => (jobDuration(o) === null ? '-' : durationText(jobDuration(o)!)) },
    countColumn('parallelism', 'Parallelism', (o) => o.spec?.parallelism ?? 1),
    textColumn('owner', 'Owner', (o) => ownerOf(o)?.name ?? '-'),
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, or owner...',
  searchFields: (o) => [...baseSearch(o), ownerOf(o)?.name],
  menu: (o, api) => [askEntry(o, api), rerunEntry(api, o, [o]), ...(jobStatus(o) === 'Running' ? [terminateEntry(api, [o])] : []), viewEntry(o, api), deleteEntry(o, api)],
  contextMenu: {
    height: 180,
    entries: (api, clicked) => [rerunEntry(api, clicked), ...(jobStatus(clicked) === 'Running' ? [terminateEntry(api)] : []), ctxDelete(api, clicked)],
  },
  delete: { body: { propagationPolicy: 'Background' }, sentence: ' This action cannot be undone and will remove the job and all its pods.', failure: 'Failed to delete job(s)' },
};

const cronVersion = (o: K8sObject) => (String(o.apiVersion ?? '').includes('v1beta1') ? 'v1beta1' : 'v1');

function cronOrder(o: K8sObject): string {
  if (o.spec?.suspend) return 'Suspended';
  if ((o.status?.active ?? []).length > 0) return 'Active';
  if (o.status?.lastSuccessfulTime) return 'Scheduled';
  if (o.status?.lastScheduleTime) return 'LastScheduled';
  return 'Waiting';
}

function triggerEntry(api: ActionApi, objects = api.targets): MenuEntry {
  return {
    label: counted('Trigger Job Now', objects.length),
    onSelect: () =>
      void api.run(
        'Failed to trigger cronJob(s)',
        objects,
        async (o) => {
          await createResource(api.cluster, 'jobs', triggerBody(o), { apiGroup: 'batch', apiVersion: 'v1', namespace: namespaceOf(o) });
        },
        { reload: true },
      ),
  };
}

function suspendEntry(api: ActionApi, clicked: K8sObject, objects = api.targets): MenuEntry {
  return {
    label: counted(clicked.spec?.suspend ? 'Resume' : 'Suspend', objects.length),
    onSelect: () =>
      void api.run(
        'Failed to toggle suspend for cronJob(s)',
        objects,
        async (o) => {
          await patchResource(api.cluster, 'cronjobs', nameOf(o), { spec: { suspend: !o.spec?.suspend } }, STRATEGIC, { apiGroup: 'batch', apiVersion: cronVersion(o), namespace: namespaceOf(o) });
        },
        { reload: true },
      ),
  };
}

export const cronjobs: KindDefinition = {
  plural: 'cronjobs',
  title: 'CronJobs',
  kind: 'CronJob',
  kindText: 'cron jobs',
  group: 'batch',
  version: 'v1',
  namespaced: true,
  watch: true,
  fallback: { version: 'v1beta1', mode: 'whole' },
  deleteByObjectVersion: true,
  troubled: (o) => Boolean(o.spec?.suspend),
  columns: [
    nameColumn((o) => Boolean(o.spec?.suspend)),
    namespaceColumn(),
    { key: 'status', label: 'Status', sortValue: cronOrder, render: (o) => <Chip tone={o.spec?.suspend ? 'yellow' : 'green'}>{o.spec?.suspend ? 'Suspended' : 'Active'}</Chip> },
    textColumn('schedule', 'Schedule', (o) => String(o.spec?.schedule ?? '-')),
    { key: 'lastSchedule', label: 'Last Schedule', sortValue: (o) => timeOf(o.status?.lastScheduleTime), render: (o) => (o.status?.lastScheduleTime ? ageText(o.status.lastScheduleTime) : 'Never') },
    countColumn('activeJobs', 'Active Jobs', (o) => (o.status?.active ?? []).length),
    { key: 'successful', label: 'Successful', sortValue: (o) => (o.status?.lastSuccessfulTime ? 1 : 0), render: (o) => (o.status?.lastSuccessfulTime ? '✓' : '-') },
    ageColumn,
    actionsColumn,
  ],
  searchPlaceholder: 'Search by name, namespace, or schedule...',
  searchFields: (o) => [...baseSearch(o), o.spec?.schedule],
  menu: (o, api) => [askEntry(o, api), triggerEntry(api, [o]), suspendEntry(api, o, [o]), viewEntry(o, api), deleteEntry(o, api)],
  contextMenu: { height: 180, entries: (api, clicked) => [triggerEntry(api), suspendEntry(api, clicked), ctxDelete(api, clicked)] },
  delete: {
    body: { propagationPolicy: 'Background' },
    warnings: () => ['Note: This will delete the CronJob resource but may not affect currently running jobs created by it.'],
    failure: 'Failed to delete cronJob(s)',
  },
};

