// The one detail frame: load of the object and its events, placeholders and
// failure alerts, the header with its breadcrumb and buttons, the delete
// dialog, and the tabs (kept in the page query as "tab").
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Link, useNavigate, useSearchParams } from 'react-router-dom';
import { RECON_REFUSAL, useReconMode } from '@/app/recon/ReconModeProvider';
import { useCluster } from '@/clusters/ClusterProvider';
import { MetricsServerInstallDialog } from '@/dashboards/tools/MetricsServerInstallDialog';
import { ResourceGraphView } from '@/graph';
import { deleteResource, followWatch, getResource, listResources, ResourceError, resourcePath } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { Button, Dialog } from '@/ui/dialog';
import { EventAnalysis } from '../EventAnalysis';
import { resolveKind } from '../kind-resolver';
import { Chip } from '../kinds/common';
import type { K8sObject } from '../types';
import { Alert, EventsCard, PropertiesCard, type OwnerLink } from './cards';
import { EXTRA_HEADER_ACTIONS, EXTRA_TABS } from './extra-tabs';
import { kindWords, type DetailContext, type DetailKind, type DetailTab } from './frame';
import { ManagedPods } from './ManagedPods';
import { Revisions } from './Revisions';
import { toneOf } from './cards';
import { keptEdits, objectKey } from './identity';
import { YamlTab } from './YamlTab';

function Placeholders() {
  return (
    <div className="space-y-3 p-6" aria-busy="true" data-loading>
      {[0, 1, 2, 3].map((i) => (
        <div key={i} className="h-20 animate-pulse rounded-lg bg-muted" />
      ))}
    </div>
  );
}

function Failure({ title, text, children }: { title: string; text: string; children?: ReactNode }) {
  const navigate = useNavigate();
  return (
    <div className="p-6">
      <div role="alert" className="rounded-lg border border-red-500/50 bg-red-500/10 p-4">
        <p className="font-semibold">{title}</p>
        <p className="text-sm text-muted-foreground">{text}</p>
        {children}
        <Button className="mt-3" onClick={() => navigate(-1)}>
          Go Back
        </Button>
      </div>
    </div>
  );
}

// A value inside a field selector: "," and "=" would end it (a role may be
// named "a,b"), so they and the backslash are escaped as the API server reads them.
const selectorValue = (value: string) => value.replace(/[\\,=]/g, '\\$&');

async function loadEvents(cluster: string, def: DetailKind, object: K8sObject): Promise<K8sObject[]> {
  const mode = def.events ?? (def.namespaced ? 'object' : 'cluster');
  const namespace = object.metadata?.namespace;
  if (mode === 'object' && namespace) {
    return listResources<K8sObject>(cluster, 'events', {
      namespace,
      fieldSelector: `involvedObject.name=${selectorValue(object.metadata?.name ?? '')},involvedObject.kind=${def.kind}`,
    });
  }
  if (mode === 'namespace' && namespace) return listResources<K8sObject>(cluster, 'events', { namespace });
  return listResources<K8sObject>(cluster, 'events');
}

// The owner references as links, their plural from the kind resolver.
async function ownerLinks(cluster: string, object: K8sObject): Promise<OwnerLink[]> {
  const owners = object.metadata?.ownerReferences ?? [];
  return Promise.all(
    owners.map(async (o) => {
      const kind = await resolveKind(cluster, o.kind ?? '', o.apiVersion);
      const name = encodeURIComponent(o.name ?? '');
      const namespace = encodeURIComponent(object.metadata?.namespace ?? '');
      return { kind: o.kind ?? '', name: o.name ?? '', to: kind.namespaced ? `/dashboard/explore/${kind.plural}/${namespace}/${name}` : `/dashboard/explore/${kind.plural}/${name}` };
    }),
  );
}

export function DetailScreen({ def, name, namespace, listTitle }: { def: DetailKind; name: string | undefined; namespace: string | undefined; listTitle: string }) {
  const navigate = useNavigate();
  const { currentContext } = useCluster();
  const { isReconMode } = useReconMode();
  const cluster = currentContext?.name;
  const [params, setParams] = useSearchParams();
  // The object as the cluster has it now (last read, saved or watched). The
  // YAML tab follows it while it holds no edit, and offers it beside one.
  const [object, setObject] = useState<K8sObject | null>(null);
  const [events, setEvents] = useState<K8sObject[]>([]);
  const [extra, setExtra] = useState<unknown>(undefined);
  const [owners, setOwners] = useState<OwnerLink[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  // The object was deleted in the cluster: its last state stays on the screen
  // (the YAML tab's text, a pod's log lines) until one is made again under the name.
  const [gone, setGone] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [installingMetrics, setInstallingMetrics] = useState(false);
  const [busy, setBusy] = useState(false);
  const [analysing, setAnalysing] = useState<K8sObject | null>(null);
  const generation = useRef(0);
  const missing = !name || (def.namespaced && !namespace) || !cluster;
  const word = kindWords(def.kind);

  const load = useCallback(
    async (refresh = false) => {
      if (!cluster || !name) return;
      const run = ++generation.current;
      if (!refresh) setLoading(true);
      try {
        const found = await getResource<K8sObject>(cluster, def.plural, name, def.namespaced ? namespace : undefined, def.group || undefined, def.version);
        if (run !== generation.current) return;
        setObject(found);
        setGone(false);
        setError(null);
        const eventsLoad = loadEvents(cluster, def, found).catch((e) => {
          console.error('Failed to fetch events:', e);
          return [] as K8sObject[];
        });
        void ownerLinks(cluster, found).then((links) => run === generation.current && setOwners(links)).catch(() => {});
        if (def.extra) {
          void def
            .extra(cluster, found)
            .then((value) => run === generation.current && setExtra(value))
            .catch((e) => console.error(`Failed to load ${def.kind} details:`, e));
        }
        const loaded = await eventsLoad;
        if (run === generation.current) setEvents(loaded);
      } catch (e) {
        if (run !== generation.current) return;
        if (refresh && e instanceof ResourceError && e.status === 404) {
          setGone(true);
          setError(null);
          return;
        }
        const text = e instanceof Error && e.message ? e.message : `Failed to fetch ${word} data`;
        setError(refresh ? 'Failed to refresh data' : text);
        if (!refresh) setObject(null);
      } finally {
        if (run === generation.current) setLoading(false);
      }
    },
    [cluster, name, namespace, def, word],
  );

  useEffect(() => {
    setExtra(undefined);
    void load();
  }, [load]);

  // The object is followed through the shared watch of its name: changes made
  // elsewhere (kubectl, a controller) show in place, a delete says so and
  // keeps the screen, and an object made again under the name is taken up
  // (the YAML tab says it is another object).
  const loaded = object !== null;
  useEffect(() => {
    if (!cluster || !name || !loaded) return;
    const collection = resourcePath(def.plural, { apiVersion: def.version, ...(def.group ? { apiGroup: def.group } : {}), ...(def.namespaced && namespace ? { namespace } : {}) });
    return followWatch<K8sObject>(cluster, collection, { fieldSelector: `metadata.name=${selectorValue(name)}` }, {
      onEvent: (event) => {
        if (event.object?.metadata?.name !== name) return;
        if (event.type === 'ADDED' || event.type === 'MODIFIED') {
          setObject(event.object);
          setGone(false);
        } else if (event.type === 'DELETED') {
          setGone(true);
        }
      },
      reload: () => load(true),
    });
  }, [cluster, name, namespace, def, loaded, load]);

  // Kinds whose extra load is polled (node metrics).
  const uid = object?.metadata?.uid;
  useEffect(() => {
    if (!def.extra || !def.extraEvery || !cluster || !object) return;
    const current = object;
    const timer = setInterval(() => {
      void def.extra!(cluster, current).then(setExtra).catch(() => {});
    }, def.extraEvery);
    return () => clearInterval(timer);
    // The poll restarts for another object, not for each reload of the same one.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [def, cluster, uid]);

  const tab = params.get('tab') ?? (def.yamlFirst ? 'yaml' : 'overview');
  const openTab = useCallback(
    (value: string) =>
      setParams(
        (current) => {
          const next = new URLSearchParams(current);
          next.set('tab', value);
          if (value !== 'canvas') next.delete('attackPath');
          return next;
        },
        { replace: false },
      ),
    [setParams],
  );

  const ctx = useMemo<DetailContext | null>(
    () => (object && cluster ? { cluster, object, extra, events, reload: () => load(true), navigate, openTab, setExtra } : null),
    [object, cluster, extra, events, load, navigate, openTab],
  );

  if (missing) return <Failure title="Error" text="Missing required parameters" />;
  if (loading && !object) return <Placeholders />;
  if (error && !object) return <Failure title={def.missingText && /not found/i.test(error) ? def.missingText : `Error loading ${def.kind} data`} text={error} />;
  if (!object || !ctx) return <Failure title={`No ${def.kind} data available`} text={`The requested ${word} was not found or could not be retrieved.`} />;

  const status = def.status?.(object, ctx);
  const graphTab: DetailTab[] = def.canvas
    ? [
        {
          value: 'canvas',
          label: 'Canvas',
          render: (c) => (
            <ResourceGraphView
              resource={{ namespace: c.object.metadata?.namespace ?? '', group: def.group, version: def.version, resourceType: def.plural, resourceName: c.object.metadata?.name ?? '' }}
              attackPath={params.get('attackPath') === 'true'}
            />
          ),
        },
      ]
    : [];
  const tabs: DetailTab[] = [
    ...(def.yamlFirst ? [] : [{ value: 'overview', label: 'Overview', render: () => null }]),
    ...(def.yamlFirst ? [{ value: 'yaml', label: 'YAML', render: () => null }] : []),
    ...(def.tabs ?? []),
    ...(EXTRA_TABS[def.plural] ?? []),
    ...graphTab,
    ...(def.noEventsTab ? [] : [{ value: 'events', label: 'Events', render: () => null }]),
    ...(def.pods ? [{ value: 'pods', label: 'Pods', render: (c: DetailContext) => <ManagedPods owner={c.object} cluster={c.cluster} word={def.pods!} /> }] : []),
    ...(def.revisions ? [{ value: 'revisions', label: 'Revisions', render: (c: DetailContext) => <Revisions owner={c.object} cluster={c.cluster} type={def.revisions!} /> }] : []),
    ...(def.yamlFirst ? [] : [{ value: 'yaml', label: 'YAML', render: () => null }]),
  ];
  const active = tabs.some((t) => t.value === tab) ? tab : tabs[0]!.value;
  const editKey = objectKey(cluster!, object);
  const alert = def.alert?.(ctx) ?? null;
  const eventsCard = <EventsCard events={events} name={object.metadata?.name} kind={def.kind} namespace={object.metadata?.namespace} onRefresh={() => void load(true)} onAnalyse={setAnalysing} />;

  const askDelete = () => {
    if (isReconMode) {
      toast(RECON_REFUSAL);
      return;
    }
    setDeleting(true);
  };
  const confirmDelete = async () => {
    setBusy(true);
    try {
      await deleteResource(cluster!, def.plural, object.metadata?.name ?? '', {
        apiVersion: def.version,
        ...(def.group ? { apiGroup: def.group } : {}),
        ...(def.namespaced ? { namespace: object.metadata?.namespace ?? '' } : {}),
      });
      setDeleting(false);
      keptEdits.drop(editKey);
      navigate(def.afterDelete ?? `/dashboard/explore/${def.plural}`);
    } catch (e) {
      // Refused (no right to delete, say): the object is still there, so the
      // screen stays as it is and says why, as the lists do.
      setDeleting(false);
      const why = e instanceof Error && e.message ? e.message : '';
      toast({ title: `Failed to delete ${word}`, ...(why ? { description: why } : {}), variant: 'destructive' });
    } finally {
      setBusy(false);
    }
  };
  const objectName = object.metadata?.name ?? '';
  const objectNamespace = object.metadata?.namespace;
  const description =
    def.deleteText?.(object) ??
    `Are you sure you want to delete the ${word} "${objectName}"${def.namespaced ? ` in namespace "${objectNamespace ?? ''}"` : ''}? This action cannot be undone.`;

  return (
    <div className="flex flex-col gap-4 p-6" data-detail={def.plural}>
      <nav aria-label="Breadcrumb" className="flex flex-wrap items-center gap-1 text-xs text-muted-foreground">
        <span className="font-semibold text-foreground">⎈ {cluster}</span>/
        <Link className="hover:underline" to={`/dashboard/explore/${def.plural}`}>
          {listTitle}
        </Link>
        {def.namespaced && objectNamespace && (
          <>
            /
            <Link className="hover:underline" to={`/dashboard/explore/${def.plural}?namespace=${encodeURIComponent(objectNamespace)}`}>
              {objectNamespace}
            </Link>
          </>
        )}
        /<span className="text-foreground">{objectName}</span>
      </nav>
      <header className="flex flex-wrap items-start gap-3">
        <div className="min-w-0 flex-1">
          <div className="flex flex-wrap items-center gap-2">
            <h1 className="break-all text-2xl font-bold">{objectName}</h1>
            {def.badge ? def.badge(ctx) : <Chip tone={status ? toneOf(status) : 'blue'}>{status ?? def.kind}</Chip>}
          </div>
          {def.subtitle?.(ctx)}
          {def.namespaced && objectNamespace && (
            <p className="text-sm text-muted-foreground">
              Namespace:{' '}
              <Link className="text-primary hover:underline" to={`/dashboard/explore/namespaces/${encodeURIComponent(objectNamespace)}`}>
                {objectNamespace}
              </Link>
            </p>
          )}
        </div>
        <div className="flex flex-wrap gap-2">
          {def.headerActions?.(ctx)}
          {(EXTRA_HEADER_ACTIONS[def.plural] ?? []).map((render, i) => (
            <span key={i}>{render(ctx)}</span>
          ))}
          <Button onClick={() => void load(true)}>Refresh</Button>
          <Button onClick={() => navigate(-1)}>Back</Button>
          <Button variant="destructive" onClick={askDelete}>
            Delete
          </Button>
        </div>
      </header>
      {gone && (
        <div data-deleted>
          <Alert
            title={`${def.kind} "${objectName}" was deleted in the cluster`}
            text={`What this screen shows is its last state, kept here with any unsaved edit. An object made again under the name "${objectName}" will show here.`}
            tone="yellow"
          />
        </div>
      )}
      {error && <Alert title="Error" text={error} tone="red" />}

      <div role="tablist" aria-label={`${def.kind} tabs`} className="flex flex-wrap gap-1 border-b border-border">
        {tabs.map((t) => (
          <button
            key={t.value}
            type="button"
            role="tab"
            aria-selected={active === t.value}
            onClick={() => {
              // Leaving the YAML tab for another tab of the object drops its unsaved edit.
              if (active === 'yaml' && t.value !== 'yaml') keptEdits.drop(editKey);
              openTab(t.value);
            }}
            className={`-mb-px border-b-2 px-3 py-1.5 text-sm ${active === t.value ? 'border-primary font-medium' : 'border-transparent text-muted-foreground hover:text-foreground'}`}
          >
            {t.label}
          </button>
        ))}
        {active === 'canvas' && (
          <Button
            small
            className="ml-auto"
            onClick={() =>
              setParams((current) => {
                const next = new URLSearchParams(current);
                if (next.get('attackPath') === 'true') next.delete('attackPath');
                else next.set('attackPath', 'true');
                return next;
              })
            }
          >
            {def.attackPathLabels ? def.attackPathLabels[params.get('attackPath') === 'true' ? 1 : 0] : 'Attack Path'}
          </Button>
        )}
      </div>

      <div role="tabpanel" data-tab={active}>
        {active === 'overview' && (
          <div className="flex flex-col gap-4">
            {def.cards && <SummaryRow ctx={ctx} def={def} />}
            {alert && (
              <Alert title={alert.title} text={alert.text} tone={alert.tone ?? 'yellow'}>
                {alert.installMetrics && (
                  <Button small className="mt-2" onClick={() => setInstallingMetrics(true)}>
                    Install Metrics Server
                  </Button>
                )}
              </Alert>
            )}
            <MetricsServerInstallDialog open={installingMetrics} onOpenChange={setInstallingMetrics} />
            <PropertiesCard object={object} status={status} rows={def.properties?.(ctx) ?? []} owners={owners} />
            {def.sections?.(ctx)}
            {eventsCard}
          </div>
        )}
        {active === 'events' && eventsCard}
        {active === 'yaml' && <YamlTab key={editKey} object={object} cluster={cluster!} gone={gone} onSaved={setObject} />}
        {tabs.find((t) => t.value === active && !['overview', 'events', 'yaml'].includes(t.value))?.render(ctx)}
      </div>

      <Dialog open={deleting} onOpenChange={(open) => !open && !busy && setDeleting(false)} title={def.deleteTitle ?? `Delete ${def.kind}`} description={description}>
        <div className="dialog-root space-y-3 text-sm">
          <p>
            You are about to delete {def.kind}: <span className="font-semibold">{objectName}</span>
          </p>
          <p className="text-red-600">This action cannot be undone.</p>
          <div className="flex justify-end gap-2">
            <Button onClick={() => setDeleting(false)} disabled={busy}>
              Cancel
            </Button>
            <Button variant="destructive" onClick={() => void confirmDelete()} disabled={busy}>
              {busy ? 'Deleting...' : 'Delete'}
            </Button>
          </div>
        </div>
      </Dialog>
      {analysing && cluster && <EventAnalysis event={analysing} cluster={cluster} onClose={() => setAnalysing(null)} onOpenObject={() => setAnalysing(null)} />}
    </div>
  );
}

function SummaryRow({ ctx, def }: { ctx: DetailContext; def: DetailKind }) {
  const cards = def.cards!(ctx);
  return (
    <div className="grid grid-cols-2 gap-3 lg:grid-cols-4">
      {cards.map(([title, value, sub]) => (
        <div key={title} className="rounded-lg border border-border bg-card p-3" data-card={title}>
          <div className="text-xs font-medium text-muted-foreground">{title}</div>
          <div className="mt-1 break-words text-lg font-semibold">{value}</div>
          {sub !== undefined && <div className="text-xs text-muted-foreground">{sub}</div>}
        </div>
      ))}
    </div>
  );
}
