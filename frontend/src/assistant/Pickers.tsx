// The input bar's other ways to attach: "Add context" (a resource search),
// "Add Alerts" (the cluster's Alertmanager), the current page's object, and
// the chips of what is attached, each opening a viewer.
import * as Popover from '@radix-ui/react-popover';
import { useEffect, useMemo, useState } from 'react';
import { Link, useLocation } from 'react-router-dom';
import { useCluster } from '@/clusters/ClusterProvider';
import { DEFAULT_ALERTMANAGER, listActiveAlerts, type Alert } from '@/service';
import { Button, Dialog, Field, Input } from '@/ui/dialog';
import { alertContext, findObjects, readObjectContext, type ObjectChoice } from './attachments';
import type { ResourceContext, StructuredContent } from './DrawerProvider';
import { currentPageObject, isMentionType, KIND_API, type MentionType } from './mentions';

const POPOVER = 'z-[80] w-80 rounded-md border border-border bg-background p-2 text-xs text-foreground shadow-xl';

// "<type>/<name>" or "@<type>/<name>" picks a kind; an empty query searches pods.
export function contextQuery(text: string): { type: MentionType; query: string } {
  const t = text.trim().replace(/^@/, '');
  const slash = t.indexOf('/');
  if (slash > 0 && isMentionType(t.slice(0, slash))) return { type: t.slice(0, slash) as MentionType, query: t.slice(slash + 1) };
  return { type: 'pods', query: t };
}

export function AddContextPicker({ onAttach }: { onAttach(context: ResourceContext): void }) {
  const { currentContext } = useCluster();
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const [found, setFound] = useState<{ items: ObjectChoice[]; error?: string } | null>(null);
  useEffect(() => {
    if (!open) return;
    const cluster = currentContext?.name;
    let live = true;
    const t = setTimeout(() => {
      const { type, query } = contextQuery(text);
      (cluster ? findObjects(cluster, type, query, 60) : Promise.reject(new Error('no cluster'))).then(
        (items) => live && setFound({ items }),
        () => live && setFound({ items: [], error: 'Connect to cluster to search resources' }),
      );
    }, 300);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [open, text, currentContext?.name]);
  const failing = found?.items.filter((i) => i.failing) ?? [];
  const other = found?.items.filter((i) => !i.failing) ?? [];
  const attach = async (choice: ObjectChoice) => {
    if (!currentContext) return;
    try {
      onAttach(await readObjectContext(currentContext.name, choice));
      setOpen(false);
    } catch (e) {
      console.error('Failed to attach the object:', e);
    }
  };
  const row = (c: ObjectChoice) => (
    <button key={`${c.type}/${c.namespace}/${c.name}`} type="button" className="flex w-full items-center gap-2 rounded px-2 py-1 text-left hover:bg-muted" onClick={() => void attach(c)}>
      <span className="truncate">{`${c.type}/${c.name}`}</span>
      <span className="ml-auto text-muted-foreground">{c.namespace}</span>
    </button>
  );
  return (
    <Popover.Root open={open} onOpenChange={setOpen}>
      <Popover.Trigger asChild>
        <button type="button" className="rounded px-1.5 py-1 text-xs hover:bg-muted" title="Add context">
          @ Add context
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content side="top" align="start" sideOffset={6} className={POPOVER}>
          <input
            autoFocus
            placeholder="Search resources by name"
            value={text}
            onChange={(e) => setText(e.target.value)}
            className="mb-1 w-full rounded border border-border bg-transparent px-2 py-1 outline-none"
          />
          <div className="max-h-72 overflow-y-auto">
            {found?.error && <div className="px-2 py-1 text-red-500">{found.error}</div>}
            {failing.length > 0 && (
              <div role="group" aria-label="Failing Pods">
                <div className="px-2 pt-1 text-[10px] font-semibold uppercase text-red-400">Failing Pods</div>
                {failing.map(row)}
              </div>
            )}
            {other.length > 0 && (
              <div role="group" aria-label="Other Resources">
                <div className="px-2 pt-1 text-[10px] font-semibold uppercase text-muted-foreground">Other Resources</div>
                {other.map(row)}
              </div>
            )}
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

// ---- Alerts -------------------------------------------------------------------

export interface AlertmanagerConfig {
  namespace: string;
  service: string;
}

const DNS_1123_LABEL = /^[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?$/;

// A namespace, and a service "<name>[:<port>]" with a port name or number.
export function checkAlertmanagerConfig(config: AlertmanagerConfig): string | null {
  if (!DNS_1123_LABEL.test(config.namespace)) return 'The namespace must be a DNS-1123 label';
  const [name, port, ...rest] = config.service.split(':');
  if (rest.length > 0 || !DNS_1123_LABEL.test(name ?? '')) return 'The service must read service-name:port-name (or port number)';
  if (port !== undefined && !/^([0-9]{1,5}|[a-z0-9]([-a-z0-9]{0,13}[a-z0-9])?)$/.test(port)) return 'The port must be a name or a number';
  return null;
}

const configKey = (cluster: string) => `${cluster}.alertmanagerConfig`;

export function readAlertmanagerConfig(cluster: string): AlertmanagerConfig {
  try {
    const value: unknown = JSON.parse(localStorage.getItem(configKey(cluster)) ?? 'null');
    if (value && typeof value === 'object') {
      const v = value as Partial<AlertmanagerConfig>;
      const config = { namespace: String(v.namespace ?? ''), service: String(v.service ?? '') };
      if (checkAlertmanagerConfig(config) === null) return config;
    }
  } catch {
    // fall back to the defaults
  }
  return { ...DEFAULT_ALERTMANAGER };
}

const SEVERITIES = ['ALL', 'CRITICAL', 'WARNING', 'INFO'] as const;

export function AlertsPicker({ onAttach }: { onAttach(context: ResourceContext): void }) {
  const { currentContext } = useCluster();
  const cluster = currentContext?.name ?? '';
  const [open, setOpen] = useState(false);
  const [alerts, setAlerts] = useState<{ list: Alert[]; error?: string } | null>(null);
  const [severity, setSeverity] = useState<(typeof SEVERITIES)[number]>('ALL');
  const [search, setSearch] = useState('');
  const [editing, setEditing] = useState(false);
  const [config, setConfig] = useState<AlertmanagerConfig>(() => readAlertmanagerConfig(cluster));
  const [draft, setDraft] = useState<AlertmanagerConfig>(config);
  const [draftError, setDraftError] = useState<string | null>(null);
  useEffect(() => setConfig(readAlertmanagerConfig(cluster)), [cluster]);

  useEffect(() => {
    if (!open) return;
    let live = true;
    setAlerts(null);
    (cluster ? listActiveAlerts(cluster, config.namespace, config.service) : Promise.reject(new Error('no cluster'))).then(
      (list) => live && setAlerts({ list }),
      (e: unknown) => {
        console.error('Failed to fetch alerts:', e);
        if (live) setAlerts({ list: [], error: 'Failed to fetch alerts. Check configuration.' });
      },
    );
    return () => {
      live = false;
    };
  }, [open, cluster, config]);

  const shown = useMemo(() => {
    const q = search.toLowerCase();
    return (alerts?.list ?? []).filter((a) => {
      if (severity !== 'ALL' && (a.labels?.severity ?? '').toUpperCase() !== severity) return false;
      if (!q) return true;
      return [a.labels?.alertname, a.annotations?.description, a.annotations?.summary].some((v) => (v ?? '').toLowerCase().includes(q));
    });
  }, [alerts, severity, search]);

  const save = () => {
    const error = checkAlertmanagerConfig(draft);
    if (error) return setDraftError(error);
    localStorage.setItem(configKey(cluster), JSON.stringify(draft));
    setConfig({ ...draft });
    setAlerts(null);
    setEditing(false);
  };

  return (
    <>
      <Popover.Root open={open} onOpenChange={setOpen}>
        <Popover.Trigger asChild>
          <button type="button" className="rounded px-1.5 py-1 text-xs hover:bg-muted" title="Add Alert Context" aria-label="Add Alerts">
            ⚠ Add Alerts
          </button>
        </Popover.Trigger>
        <Popover.Portal>
          <Popover.Content side="top" align="start" sideOffset={6} className={POPOVER}>
            <div className="mb-1 flex items-center gap-1">
              <input placeholder="Search alerts..." value={search} onChange={(e) => setSearch(e.target.value)} className="flex-1 rounded border border-border bg-transparent px-2 py-1 outline-none" />
              <button
                type="button"
                aria-label="Alertmanager Configuration"
                title="Alertmanager Configuration"
                className="rounded px-1.5 py-1 hover:bg-muted"
                onClick={() => {
                  setDraft(config);
                  setDraftError(null);
                  setEditing(true);
                }}
              >
                ⚙
              </button>
            </div>
            <div className="mb-1 flex gap-1">
              {SEVERITIES.map((s) => (
                <button key={s} type="button" aria-pressed={severity === s} className={`rounded px-1.5 py-0.5 text-[10px] ${severity === s ? 'bg-muted font-semibold' : ''}`} onClick={() => setSeverity(s)}>
                  {s}
                </button>
              ))}
            </div>
            <div className="max-h-64 overflow-y-auto">
              {!alerts && <div className="px-2 py-1 text-muted-foreground">Loading alerts...</div>}
              {alerts?.error && <div className="px-2 py-1 text-red-500">{alerts.error}</div>}
              {alerts && !alerts.error && shown.length === 0 && <div className="px-2 py-1 text-muted-foreground">No active alerts</div>}
              {shown.map((a, i) => (
                <button
                  key={`${a.labels?.alertname}-${i}`}
                  type="button"
                  className="flex w-full flex-col rounded px-2 py-1 text-left hover:bg-muted"
                  onClick={() => {
                    onAttach(alertContext(a, config.namespace, 'unknown-alert'));
                    setOpen(false);
                  }}
                >
                  <span className="font-medium">{a.labels?.alertname ?? 'unknown-alert'}</span>
                  <span className="text-muted-foreground">{a.annotations?.summary ?? a.annotations?.description ?? a.labels?.severity}</span>
                </button>
              ))}
            </div>
          </Popover.Content>
        </Popover.Portal>
      </Popover.Root>
      <Dialog open={editing} onOpenChange={setEditing} title="Alertmanager Configuration">
        <div className="space-y-3 text-sm">
          <Field label="Namespace" htmlFor="am-namespace">
            <Input id="am-namespace" value={draft.namespace} onChange={(e) => setDraft({ ...draft, namespace: e.target.value })} />
          </Field>
          <Field label="Service Name" htmlFor="am-service">
            <Input id="am-service" value={draft.service} onChange={(e) => setDraft({ ...draft, service: e.target.value })} />
          </Field>
          <p className="text-xs text-muted-foreground">Format: service-name:port-name (or port number)</p>
          {draftError && <p role="alert" className="text-xs text-red-500">{draftError}</p>}
          <div className="flex justify-end gap-2">
            <Button onClick={() => setEditing(false)}>
              Cancel
            </Button>
            <Button variant="primary" onClick={save}>Save Changes</Button>
          </div>
        </div>
      </Dialog>
    </>
  );
}

// ---- The current page -----------------------------------------------------------

export function CurrentPageButton({ onAttach }: { onAttach(context: ResourceContext): void }) {
  const { pathname } = useLocation();
  const { currentContext } = useCluster();
  const object = currentPageObject(pathname);
  if (!object || !currentContext) return null;
  const label = `Add ${object.type}/${object.name} to context`;
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      className="rounded px-1.5 py-1 text-xs hover:bg-muted"
      onClick={() => {
        readObjectContext(currentContext.name, { type: object.type, name: object.name, namespace: object.namespace ?? '', failing: false }).then(onAttach, (e: unknown) =>
          console.error('Failed to attach the page object:', e),
        );
      }}
    >
      + {object.name}
    </button>
  );
}

// ---- Chips ------------------------------------------------------------------------

function detailPath(context: ResourceContext): string | null {
  if (!isMentionType(context.resourceType)) return null;
  const api = KIND_API[context.resourceType];
  const base = `/dashboard/explore/${context.resourceType}`;
  return api.namespaced ? `${base}/${encodeURIComponent(context.namespace)}/${encodeURIComponent(context.resourceName)}` : `${base}/${encodeURIComponent(context.resourceName)}`;
}

export function AttachmentChips({
  resources,
  structured,
  onRemoveResource,
  onRemoveStructured,
}: {
  resources: readonly ResourceContext[];
  structured: readonly StructuredContent[];
  onRemoveResource(context: ResourceContext): void;
  onRemoveStructured(index: number): void;
}) {
  const [viewing, setViewing] = useState<{ kind: 'resource'; item: ResourceContext } | { kind: 'text'; item: StructuredContent } | null>(null);
  if (resources.length === 0 && structured.length === 0) return null;
  const chip = 'inline-flex max-w-[14rem] items-center gap-1 rounded-full border border-border bg-muted px-2 py-0.5 text-xs';
  const path = viewing?.kind === 'resource' ? detailPath(viewing.item) : null;
  return (
    <div className="flex flex-wrap gap-1 px-2 pt-2" aria-label="Attached items">
      {resources.map((r) => (
        <span key={`${r.resourceType}/${r.namespace}/${r.resourceName}`} data-testid="context-chip" className={chip}>
          <button type="button" className="truncate" onClick={() => setViewing({ kind: 'resource', item: r })}>
            {`${r.resourceType}/${r.resourceName}`}
          </button>
          <button type="button" aria-label={`Remove ${r.resourceType}/${r.resourceName}`} onClick={() => onRemoveResource(r)}>
            ×
          </button>
        </span>
      ))}
      {structured.map((s, i) => (
        <span key={`${s.title}-${i}`} data-testid="content-chip" className={chip}>
          <button type="button" className="truncate" onClick={() => setViewing({ kind: 'text', item: s })}>
            {s.title}
          </button>
          <button type="button" aria-label={`Remove ${s.title}`} onClick={() => onRemoveStructured(i)}>
            ×
          </button>
        </span>
      ))}
      <Dialog
        open={viewing !== null}
        onOpenChange={(o) => !o && setViewing(null)}
        title={viewing?.kind === 'resource' ? `${viewing.item.resourceType}/${viewing.item.resourceName}` : (viewing?.item.title ?? '')}
        wide
      >
        {viewing?.kind === 'resource' && (
          <>
            {path && (
              <Link to={path} className="text-sm text-sky-400 hover:underline" onClick={() => setViewing(null)}>
                Open details
              </Link>
            )}
            <pre className="mt-2 max-h-[60vh] overflow-auto whitespace-pre-wrap rounded bg-muted p-2 font-mono text-xs">{viewing.item.resourceContent}</pre>
          </>
        )}
        {viewing?.kind === 'text' && (
          <>
            <p className="text-xs text-muted-foreground">
              {`${viewing.item.content.length} characters • ${viewing.item.content.split('\n').length} lines •`} Formatting may be inconsistent from source
            </p>
            <pre className="mt-2 max-h-[50vh] overflow-auto whitespace-pre-wrap rounded bg-muted p-2 font-mono text-xs">{viewing.item.content}</pre>
            <label className="mt-2 block text-xs text-muted-foreground">
              Additional Context (Optional)
              <textarea className="mt-1 block w-full rounded border border-border bg-transparent p-1" rows={2} />
            </label>
          </>
        )}
      </Dialog>
    </div>
  );
}
