// The detail screen of each kind, by its plural, for the route table.
import { useMemo, useState, type ComponentType } from 'react';
import { useParams } from 'react-router-dom';
import { useCluster } from '@/clusters/ClusterProvider';
import { listResources } from '@/service';
import { Input } from '@/ui/dialog';
import { timeOf } from '../format';
import type { K8sObject } from '../types';
import { SummaryCards, Table } from './cards';
import { CRD_KIND, useCustomKind } from './custom';
import { DetailScreen } from './DetailScreen';
import { addressKey } from './identity';
import { DETAIL_KINDS } from './kinds';
import { useEffect } from 'react';

// The address's parameter that names the object, per plural.
const PARAMS: Record<string, string> = {
  nodes: 'nodeName', namespaces: 'namespaceName', deployments: 'deploymentName', replicasets: 'replicaSetName', daemonsets: 'daemonSetName',
  replicationcontrollers: 'rcName', statefulsets: 'statefulSetName', pods: 'podName', jobs: 'jobName', cronjobs: 'cronJobName',
  services: 'serviceName', endpoints: 'endpointName', ingresses: 'ingressName', ingressclasses: 'ingressClassName', networkpolicies: 'networkPolicyName',
  persistentvolumeclaims: 'pvcName', persistentvolumes: 'pvName', storageclasses: 'storageClassName', configmaps: 'configMapName', secrets: 'secretName',
  resourcequotas: 'resourceQuotaName', limitranges: 'limitRangeName', horizontalpodautoscalers: 'hpaName', verticalpodautoscalers: 'vpaName',
  leases: 'leaseName', poddisruptionbudgets: 'pdbName', mutatingwebhookconfigurations: 'webhookName', validatingwebhookconfigurations: 'webhookName',
  priorityclasses: 'priorityClassName', runtimeclasses: 'runtimeClassName', serviceaccounts: 'serviceAccountName', roles: 'roleName',
  rolebindings: 'bindingName', clusterroles: 'clusterRoleName', clusterrolebindings: 'bindingName', customresourcedefinitions: 'name',
};

const LIST_TITLES: Record<string, string> = { customresourcedefinitions: 'Custom Resources' };

function named(name: string, screen: ComponentType): ComponentType {
  Object.defineProperty(screen, 'name', { value: name });
  return screen;
}

const screens = new Map<string, ComponentType>();

export function detailScreenFor(plural: string, listTitle: string): ComponentType {
  let screen = screens.get(plural);
  if (screen) return screen;
  if (plural === 'events') screen = EventDetail;
  else if (plural === 'customresources') screen = CustomResourceView;
  else {
    const def = plural === 'customresourcedefinitions' ? CRD_KIND : DETAIL_KINDS[plural];
    if (!def) throw new Error(`no detail screen for ${plural}`);
    const param = PARAMS[plural]!;
    const title = LIST_TITLES[plural] ?? listTitle;
    screen = named(`${def.kind}Detail`, () => {
      const params = useParams();
      const cluster = useCluster().currentContext?.name;
      const name = params[param];
      // One screen per object: another address (or cluster) is a new screen.
      return <DetailScreen key={addressKey(cluster, def.plural, def.group, def.version, params.namespace, name)} def={def} name={name} namespace={params.namespace} listTitle={title} />;
    });
  }
  screens.set(plural, screen);
  return screen;
}

function CustomResourceView() {
  const params = useParams();
  const def = useCustomKind(Boolean(params.namespace));
  const cluster = useCluster().currentContext?.name;
  if (!def) return <p className="p-6 text-sm">Missing required parameters</p>;
  return <DetailScreen key={addressKey(cluster, def.plural, def.group, def.version, params.namespace, params.name)} def={def} name={params.name} namespace={params.namespace} listTitle="Custom Resources" />;
}

const ago = (t: number, now = Date.now()) => {
  const s = Math.max(0, Math.round((now - t) / 1000));
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.round(s / 60)}m ago`;
  if (s < 86_400) return `${Math.round(s / 3600)}h ago`;
  return `${Math.round(s / 86_400)}d ago`;
};
const eventTime = (e: K8sObject) => timeOf((e.lastTimestamp as string) ?? (e.eventTime as string) ?? e.metadata?.creationTimestamp);

// The events of the route's namespace (the event detail address).
function EventDetail() {
  const { namespace } = useParams();
  const { currentContext } = useCluster();
  const cluster = currentContext?.name;
  const [events, setEvents] = useState<K8sObject[]>([]);
  const [failed, setFailed] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [type, setType] = useState('all');
  const [newest, setNewest] = useState(true);
  useEffect(() => {
    if (!cluster) return;
    listResources<K8sObject>(cluster, 'events', namespace ? { namespace } : {})
      .then((items) => {
        setEvents(items);
        setFailed(null);
      })
      .catch(() => setFailed('Failed to fetch events'));
  }, [cluster, namespace]);
  const shown = useMemo(() => {
    const needle = search.toLowerCase();
    const kept = events.filter((e) => {
      const target = (e.involvedObject ?? {}) as { name?: string; kind?: string };
      if (type !== 'all' && e.type !== type) return false;
      return !needle || [e.message, e.reason, target.name, target.kind].some((v) => String(v ?? '').toLowerCase().includes(needle));
    });
    return kept.sort((a, b) => (newest ? eventTime(b) - eventTime(a) : eventTime(a) - eventTime(b)));
  }, [events, search, type, newest]);
  if (!cluster) return <p className="p-6 text-sm">No cluster context selected</p>;
  return (
    <div className="flex flex-col gap-4 p-6" data-detail="events">
      <h1 className="text-2xl font-bold">Events</h1>
      {failed && <p role="alert" className="text-sm text-red-600">{failed}</p>}
      <SummaryCards cards={[['Total Events', String(events.length)], ['Normal Events', String(events.filter((e) => e.type === 'Normal').length)], ['Warning Events', String(events.filter((e) => e.type === 'Warning').length)]]} />
      <div className="flex flex-wrap gap-2">
        <Input className="flex-1" placeholder="Search events by message, reason, or involved object..." value={search} onChange={(e) => setSearch(e.target.value)} />
        <select aria-label="Event type" className="rounded border border-border bg-background px-2 text-sm" value={type} onChange={(e) => setType(e.target.value)}>
          <option value="all">All Types</option>
          <option value="Normal">Normal</option>
          <option value="Warning">Warning</option>
        </select>
        <select aria-label="Order" className="rounded border border-border bg-background px-2 text-sm" value={newest ? 'new' : 'old'} onChange={(e) => setNewest(e.target.value === 'new')}>
          <option value="new">Newest First</option>
          <option value="old">Oldest First</option>
        </select>
      </div>
      <Table
        head={['Type', 'Reason', 'Object', 'Message', 'Time']}
        empty="No events found"
        rows={shown.map((e) => {
          const target = (e.involvedObject ?? {}) as { name?: string; kind?: string };
          return [
            <span key="t" className={e.type === 'Warning' ? 'text-amber-600' : 'text-blue-600'}>
              {String(e.type ?? '')}
            </span>,
            String(e.reason ?? ''),
            `${target.kind ?? ''}/${target.name ?? ''}`,
            String(e.message ?? ''),
            `${ago(eventTime(e))} (${new Date(eventTime(e)).toLocaleString()})`,
          ];
        })}
      />
    </div>
  );
}
