// Detail screens of the workload kinds: pods, the controllers that own them,
// jobs and cron jobs.
import { Link } from 'react-router-dom';
import { listResources, encodeSegment, kubeProxyRequest } from '@/service';
import { metricsFailure } from '@/telemetry/quantities';
import type { K8sObject } from '../../types';
import { ContainersCard, Rows, Section, Table, VolumesCard } from '../cards';
import { cronJobStatus, cronText, detailAge, durationText, jobsHistory, jobStatus } from '../rules';
import { kind, age, n, list, podTemplate, conditions } from './common';

function deploymentStatus(o: K8sObject): string {
  if (!o.status) return 'Unknown';
  const want = o.spec?.replicas ?? 1;
  const s = o.status;
  return (s.updatedReplicas ?? 0) >= want && (s.readyReplicas ?? 0) >= want && (s.availableReplicas ?? 0) >= want ? 'Ready' : 'Progressing';
}

function podStatus(o: K8sObject): string {
  return (o.status?.phase as string | undefined) ?? 'Unknown';
}

const POD_ALERTS: Record<string, [string, string]> = {
  Pending: ['Pod is Pending', 'The pod has been accepted by the Kubernetes system, but one or more containers are still being prepared.'],
  Failed: ['Pod Failed', 'At least one container in the pod has terminated with failure.'],
  Succeeded: ['Pod Completed', 'All containers in the pod have terminated successfully and will not be restarted.'],
  Unknown: ['Pod Status Unknown', 'The state of the pod could not be determined.'],
};

async function listOwned(cluster: string, plural: string, group: string, object: K8sObject): Promise<K8sObject[]> {
  const items = await listResources<K8sObject>(cluster, plural, { namespace: object.metadata?.namespace ?? '', ...(group ? { apiGroup: group } : {}) });
  return items.filter((i) => (i.metadata?.ownerReferences ?? []).some((r) => r.uid === object.metadata?.uid || (r.kind === object.kind && r.name === object.metadata?.name)));
}

export const pods = kind('pods', {
  status: podStatus,
  // The pod's metrics, read with the screen so that a failure raises the alert.
  extra: async (cluster, o) => {
    try {
      return await kubeProxyRequest(cluster, `apis/metrics.k8s.io/v1beta1/namespaces/${encodeSegment(o.metadata?.namespace ?? '')}/pods/${encodeSegment(o.metadata?.name ?? '')}`);
    } catch (error) {
      return { error: metricsFailure(error) };
    }
  },
  alert: (ctx) => {
    const found = POD_ALERTS[podStatus(ctx.object)];
    if (found) return { title: found[0], text: found[1], tone: podStatus(ctx.object) === 'Failed' ? 'red' : podStatus(ctx.object) === 'Succeeded' ? 'green' : 'yellow' };
    const metrics = ctx.extra as { error?: string } | undefined;
    if (metrics?.error) {
      return metrics.error.includes('not installed')
        ? { title: 'Metrics Unavailable', text: 'Metrics server is not installed. Resource usage data is not available.', installMetrics: true }
        : { title: 'Metrics Unavailable', text: `Unable to fetch metrics: ${metrics.error}` };
    }
    return null;
  },
  cards: (ctx) => {
    const statuses = (ctx.object.status?.containerStatuses ?? []) as { ready?: boolean; restartCount?: number }[];
    return [
      ['Status', podStatus(ctx.object)],
      ['Ready', `${statuses.filter((s) => s.ready).length}/${(ctx.object.spec?.containers ?? []).length}`],
      ['Restarts', String(statuses.reduce((t, s) => t + (s.restartCount ?? 0), 0))],
      ['Age', age(ctx)],
    ];
  },
  properties: (ctx) => [
    [
      'Node',
      ctx.object.spec?.nodeName ? (
        <Link key="node" className="text-primary hover:underline" to={`/dashboard/explore/nodes/${encodeURIComponent(ctx.object.spec.nodeName)}`}>
          {ctx.object.spec.nodeName}
        </Link>
      ) : (
        'N/A'
      ),
    ],
    ['Pod IP', ctx.object.status?.podIP ?? 'N/A'],
    ['QoS Class', ctx.object.status?.qosClass ?? 'N/A'],
  ],
  sections: (ctx) => (
    <>
      <ContainersCard spec={ctx.object.spec} statuses={ctx.object.status} />
      <VolumesCard volumes={ctx.object.spec?.volumes} />
      {conditions(ctx)}
    </>
  ),
});

export const deployments = kind('deployments', {
  status: deploymentStatus,
  alert: (ctx) =>
    !ctx.object.status
      ? { title: 'Deployment Status Unknown', text: 'The status of the deployment could not be determined.' }
      : deploymentStatus(ctx.object) === 'Progressing'
        ? { title: 'Deployment is Progressing', text: 'The deployment is still rolling out changes to reach the desired state.', tone: 'blue' }
        : null,
  cards: (ctx) => [
    ['Replicas', `${n(ctx.object.status?.readyReplicas)}/${ctx.object.spec?.replicas ?? 1}`, 'ready'],
    ['Updated', String(n(ctx.object.status?.updatedReplicas))],
    ['Available', String(n(ctx.object.status?.availableReplicas))],
    ['Status', deploymentStatus(ctx.object)],
  ],
  sections: (ctx) => (
    <>
      <Section title="Deployment Strategy">
        <Rows
          rows={[
            ['Type', ctx.object.spec?.strategy?.type ?? 'RollingUpdate'],
            ['Max Surge', String(ctx.object.spec?.strategy?.rollingUpdate?.maxSurge ?? 'N/A')],
            ['Max Unavailable', String(ctx.object.spec?.strategy?.rollingUpdate?.maxUnavailable ?? 'N/A')],
            ['Revision History Limit', String(ctx.object.spec?.revisionHistoryLimit ?? 'N/A')],
          ]}
        />
      </Section>
      {podTemplate(ctx, ['labels', 'containers'])}
      {conditions(ctx)}
    </>
  ),
  canvas: true,
  pods: 'deployment',
  revisions: 'deployment',
});

const replicaStatus = (o: K8sObject) => (n(o.status?.readyReplicas) >= n(o.spec?.replicas ?? 1) ? 'Ready' : 'Progressing');

export const replicasets = kind('replicasets', {
  status: replicaStatus,
  cards: (ctx) => [
    ['Replicas', `${n(ctx.object.status?.replicas)}/${ctx.object.spec?.replicas ?? 1}`],
    ['Available', String(n(ctx.object.status?.availableReplicas))],
    ['Labeled', String(n(ctx.object.status?.fullyLabeledReplicas))],
    ['Status', replicaStatus(ctx.object)],
  ],
  subtitle: (ctx) => {
    const owner = (ctx.object.metadata?.ownerReferences ?? []).find((r) => r.kind === 'Deployment');
    return owner ? (
      <Link className="text-sm text-primary hover:underline" to={`/dashboard/explore/deployments/${encodeURIComponent(ctx.object.metadata?.namespace ?? '')}/${encodeURIComponent(owner.name ?? '')}`}>
        Managed by Deployment {owner.name}
      </Link>
    ) : null;
  },
  sections: (ctx) => podTemplate(ctx, ['labels', 'containers', 'volumes']),
  pods: 'replicaset',
});

const daemonStatus = (o: K8sObject) => (n(o.status?.numberReady) >= n(o.status?.desiredNumberScheduled) ? 'Ready' : 'Progressing');
export const daemonsets = kind('daemonsets', {
  status: daemonStatus,
  cards: (ctx) => [
    ['Scheduled', `${n(ctx.object.status?.currentNumberScheduled)}/${n(ctx.object.status?.desiredNumberScheduled)}`],
    ['Ready', String(n(ctx.object.status?.numberReady))],
    ['Available', String(n(ctx.object.status?.numberAvailable))],
    ['Status', daemonStatus(ctx.object)],
  ],
  sections: (ctx) => (
    <>
      <Section title="Update Strategy">
        <Rows rows={[['Type', ctx.object.spec?.updateStrategy?.type ?? 'RollingUpdate'], ['Max Unavailable', String(ctx.object.spec?.updateStrategy?.rollingUpdate?.maxUnavailable ?? 'N/A')]]} />
      </Section>
      {podTemplate(ctx, ['labels', 'scheduling', 'containers', 'volumes'])}
    </>
  ),
  canvas: true,
  pods: 'daemonset',
  revisions: 'daemonset',
});

export const replicationcontrollers = kind('replicationcontrollers', {
  status: replicaStatus,
  cards: (ctx) => [
    ['Replicas', String(ctx.object.spec?.replicas ?? 1)],
    ['Current', String(n(ctx.object.status?.replicas))],
    ['Available', String(n(ctx.object.status?.availableReplicas))],
    ['Status', replicaStatus(ctx.object)],
  ],
  sections: (ctx) => podTemplate(ctx, ['labels', 'containers', 'volumes']),
  pods: 'replication controller',
});

export const statefulsets = kind('statefulsets', {
  status: replicaStatus,
  cards: (ctx) => [
    ['Replicas', `${n(ctx.object.status?.readyReplicas)}/${ctx.object.spec?.replicas ?? 1}`],
    ['Current', String(n(ctx.object.status?.currentReplicas))],
    ['Updated', String(n(ctx.object.status?.updatedReplicas))],
    ['Status', replicaStatus(ctx.object)],
  ],
  sections: (ctx) => (
    <>
      <Section title="StatefulSet Configuration">
        <Rows
          rows={[
            ['Service Name', ctx.object.spec?.serviceName ?? 'N/A'],
            ['Pod Management Policy', ctx.object.spec?.podManagementPolicy ?? 'OrderedReady'],
            ['Update Strategy', ctx.object.spec?.updateStrategy?.type ?? 'RollingUpdate'],
            ['Current Revision', ctx.object.status?.currentRevision ?? 'N/A'],
            ['Update Revision', ctx.object.status?.updateRevision ?? 'N/A'],
          ]}
        />
      </Section>
      <Section title="Volume Claim Templates">
        <Table
          head={['Name', 'Access Modes', 'Storage', 'Storage Class']}
          empty="No volume claim templates"
          rows={(ctx.object.spec?.volumeClaimTemplates ?? []).map((t: K8sObject) => [t.metadata?.name, list(t.spec?.accessModes), t.spec?.resources?.requests?.storage ?? 'N/A', t.spec?.storageClassName ?? 'default'])}
        />
      </Section>
      {podTemplate(ctx, ['labels', 'containers'])}
    </>
  ),
  canvas: true,
  pods: 'statefulset',
  revisions: 'statefulset',
});

export const jobs = kind('jobs', {
  status: (o) => jobStatus(o),
  alert: (ctx) => {
    const s = jobStatus(ctx.object);
    if (s === 'Completed') return { title: 'Job Completed Successfully', text: 'All pods of the job have completed.', tone: 'green' };
    if (s === 'Failed') return { title: 'Job Failed', text: 'The job reached its backoff limit.', tone: 'red' };
    return null;
  },
  cards: (ctx) => [
    ['Succeeded', String(n(ctx.object.status?.succeeded))],
    ['Failed', String(n(ctx.object.status?.failed))],
    ['Active', String(n(ctx.object.status?.active))],
    ['Duration', durationText(ctx.object.status?.startTime, ctx.object.status?.completionTime)],
  ],
  sections: (ctx) => (
    <>
      <Section title="Job Timing">
        <Rows
          rows={[
            ['Start Time', ctx.object.status?.startTime ? new Date(ctx.object.status.startTime).toLocaleString() : 'N/A'],
            ['Completion Time', ctx.object.status?.completionTime ? new Date(ctx.object.status.completionTime).toLocaleString() : 'N/A'],
            ['Completions', String(ctx.object.spec?.completions ?? 1)],
            ['Parallelism', String(ctx.object.spec?.parallelism ?? 1)],
            ['Backoff Limit', String(ctx.object.spec?.backoffLimit ?? 'N/A')],
          ]}
        />
      </Section>
      {conditions(ctx)}
      {podTemplate(ctx, ['labels', 'containers', 'restart'])}
    </>
  ),
  canvas: true,
  pods: 'job',
});

function JobsTable({ jobs: items }: { jobs: K8sObject[] }) {
  return (
    <Table
      head={['Name', 'Status', 'Completion', 'Actions']}
      empty="No jobs found"
      rows={items.map((j) => [
        j.metadata?.name,
        jobStatus(j),
        j.status?.completionTime ? new Date(j.status.completionTime).toLocaleString() : 'N/A',
        <Link key="open" className="text-primary hover:underline" to={`/dashboard/explore/jobs/${encodeURIComponent(j.metadata?.namespace ?? '')}/${encodeURIComponent(j.metadata?.name ?? '')}`}>
          View
        </Link>,
      ])}
    />
  );
}

export const cronjobs = kind('cronjobs', {
  status: (o) => cronJobStatus(o),
  extra: (cluster, o) => listOwned(cluster, 'jobs', 'batch', o),
  alert: (ctx) => (cronJobStatus(ctx.object) === 'Suspended' ? { title: 'CronJob is Suspended', text: 'This CronJob is currently suspended and will not schedule new jobs until it is resumed.' } : null),
  cards: (ctx) => {
    const history = jobsHistory((ctx.extra as K8sObject[] | undefined) ?? []);
    return [
      ['Schedule', ctx.object.spec?.schedule ?? 'Not scheduled', ctx.object.spec?.schedule ? cronText(ctx.object.spec.schedule) : undefined],
      ['Last Scheduled', ctx.object.status?.lastScheduleTime ? detailAge(ctx.object.status.lastScheduleTime) : 'Never'],
      ['Jobs History', `${history.succeeded} succeeded`, `${history.active} active, ${history.failed} failed`],
      ['Status', cronJobStatus(ctx.object)],
    ];
  },
  sections: (ctx) => (
    <>
      <Section title="Schedule Information">
        <Rows
          rows={[
            ['Cron Schedule', ctx.object.spec?.schedule ?? 'Not set'],
            ['Description', cronText(ctx.object.spec?.schedule)],
            ['Concurrency Policy', ctx.object.spec?.concurrencyPolicy ?? 'Allow'],
            ['Suspend', String(ctx.object.spec?.suspend ?? false)],
          ]}
        />
      </Section>
      {podTemplate(ctx, ['containers', 'restart'])}
      <Section title="Recent Jobs">
        <JobsTable jobs={((ctx.extra as K8sObject[] | undefined) ?? []).slice(0, 5)} />
      </Section>
    </>
  ),
  tabs: [{ value: 'jobs', label: 'Jobs', render: (ctx) => <Section title="Jobs History"><JobsTable jobs={(ctx.extra as K8sObject[] | undefined) ?? []} /></Section> }],
  canvas: true,
});
