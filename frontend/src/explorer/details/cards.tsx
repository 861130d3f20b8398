// The cards every detail screen shares: summary cards, sections of rows, the
// properties card, the events card, containers and volumes.
import { useState, type ReactNode } from 'react';
import { Link } from 'react-router-dom';
import { Button } from '@/ui/dialog';
import { agoText, timeOf } from '../format';
import { Chip, type Tone } from '../kinds/common';
import type { K8sObject } from '../types';
import { detailAge, eventsOf, statusTone } from './rules';

export function SummaryCards({ cards }: { cards: [string, ReactNode, ReactNode?][] }) {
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

export function Section({ title, children, action }: { title: string; children: ReactNode; action?: ReactNode }) {
  return (
    <section className="rounded-lg border border-border bg-card p-4" aria-label={title}>
      <div className="mb-2 flex items-center gap-2">
        <h3 className="flex-1 text-sm font-semibold">{title}</h3>
        {action}
      </div>
      <div className="text-sm">{children}</div>
    </section>
  );
}

export type Row = [string, ReactNode];

export function Rows({ rows, empty = 'N/A' }: { rows: Row[]; empty?: string }) {
  if (rows.length === 0) return <p className="text-muted-foreground">{empty}</p>;
  return (
    <dl className="grid grid-cols-[minmax(8rem,max-content)_1fr] gap-x-4 gap-y-1">
      {rows.map(([label, value]) => (
        <div key={label} className="contents">
          <dt className="text-muted-foreground">{label}</dt>
          <dd className="min-w-0 break-words">{value === undefined || value === null || value === '' ? 'N/A' : value}</dd>
        </div>
      ))}
    </dl>
  );
}

export function Table({ head, rows, empty }: { head: string[]; rows: ReactNode[][]; empty: string }) {
  if (rows.length === 0) return <p className="text-muted-foreground">{empty}</p>;
  return (
    <table className="w-full text-left text-xs">
      <thead>
        <tr className="border-b border-border text-muted-foreground">
          {head.map((h) => (
            <th key={h} className="px-2 py-1 font-medium">
              {h}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((cells, i) => (
          <tr key={i} className="border-b border-border/50">
            {cells.map((c, j) => (
              <td key={j} className="px-2 py-1 align-top">
                {c}
              </td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function Chips({ values, empty }: { values: Record<string, string> | undefined; empty: string }) {
  const entries = Object.entries(values ?? {});
  if (entries.length === 0) return <span className="text-muted-foreground">{empty}</span>;
  return (
    <div className="flex flex-wrap gap-1">
      {entries.map(([k, v]) => (
        <Chip key={k} tone="grey">
          {k}: {v}
        </Chip>
      ))}
    </div>
  );
}

export const toneOf = (status: string | undefined): Tone => statusTone(status);

export function StatusText({ status }: { status: string | undefined }) {
  return <Chip tone={toneOf(status)}>{status || 'Unknown'}</Chip>;
}

export function Alert({ title, text, tone = 'yellow', children }: { title: string; text: string; tone?: 'yellow' | 'red' | 'blue' | 'green'; children?: ReactNode }) {
  const colour = {
    yellow: 'border-yellow-500/50 bg-yellow-500/10',
    red: 'border-red-500/50 bg-red-500/10',
    blue: 'border-blue-500/50 bg-blue-500/10',
    green: 'border-green-500/50 bg-green-500/10',
  }[tone];
  return (
    <div role="status" className={`rounded-lg border p-3 text-sm ${colour}`}>
      <p className="font-semibold">{title}</p>
      <p className="text-muted-foreground">{text}</p>
      {children}
    </div>
  );
}

function CopyName({ name }: { name: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <button
      type="button"
      title="Copy resource name"
      aria-label="Copy resource name"
      className="ml-2 text-xs text-muted-foreground hover:text-foreground"
      onClick={() => {
        void navigator.clipboard?.writeText(name).catch(() => {});
        setCopied(true);
        setTimeout(() => setCopied(false), 2000);
      }}
    >
      {copied ? 'Copied' : 'Copy'}
    </button>
  );
}

// "Controlled By" links; the plural is the kind resolver's, given by the frame.
export interface OwnerLink {
  kind: string;
  name: string;
  to: string;
}

export function PropertiesCard({ object, status, rows = [], owners = [] }: { object: K8sObject; status?: string | undefined; rows?: Row[]; owners?: OwnerLink[] }) {
  const [allLabels, setAllLabels] = useState(false);
  const [allAnnotations, setAllAnnotations] = useState(false);
  const meta = object.metadata ?? {};
  const labels = Object.entries(meta.labels ?? {});
  const annotations = Object.entries(meta.annotations ?? {});
  const created = meta.creationTimestamp;
  return (
    <Section title="Properties">
      <Rows
        rows={[
          [
            'Name',
            <span key="n">
              {meta.name}
              <CopyName name={meta.name ?? ''} />
            </span>,
          ],
          ...(meta.namespace ? ([['Namespace', <Link key="ns" className="text-primary hover:underline" to={`/dashboard/explore/namespaces/${encodeURIComponent(meta.namespace)}`}>{meta.namespace}</Link>]] as Row[]) : []),
          ['Created', created ? `${detailAge(created)} (${new Date(timeOf(created)).toLocaleString()})` : 'N/A'],
          ...(status !== undefined ? ([['Status', <StatusText key="s" status={status} />]] as Row[]) : []),
          ...rows,
          [
            'Labels',
            labels.length === 0 ? (
              <span className="text-muted-foreground">No labels</span>
            ) : (
              <div className="space-y-1">
                <div className="flex flex-wrap gap-1">
                  {(allLabels ? labels : labels.slice(0, 3)).map(([k, v]) => (
                    <Chip key={k} tone="grey">
                      {k}: {v}
                    </Chip>
                  ))}
                </div>
                {labels.length > 3 && (
                  <button type="button" className="text-xs text-primary" onClick={() => setAllLabels((v) => !v)}>
                    {allLabels ? 'Show fewer labels' : `Show all ${labels.length} labels`}
                  </button>
                )}
              </div>
            ),
          ],
          [
            'Annotations',
            annotations.length === 0 ? (
              <span className="text-muted-foreground">No annotations</span>
            ) : (
              <div className="space-y-1 text-xs">
                {(allAnnotations ? annotations : annotations.slice(0, 2)).map(([k, v]) => (
                  <div key={k} className="break-all">
                    <span className="font-medium">{k}</span>: {v.length > 100 ? `${v.slice(0, 100)}...` : v}
                  </div>
                ))}
                {annotations.length > 2 && (
                  <button type="button" className="text-primary" onClick={() => setAllAnnotations((v) => !v)}>
                    {allAnnotations ? 'Show fewer annotations' : `Show all ${annotations.length} annotations`}
                  </button>
                )}
              </div>
            ),
          ],
          ...(owners.length
            ? ([
                [
                  'Controlled By',
                  <div key="o" className="space-y-0.5">
                    {owners.map((o) => (
                      <div key={`${o.kind}/${o.name}`}>
                        {o.kind}{' '}
                        <Link className="text-primary hover:underline" to={o.to}>
                          {o.name}
                        </Link>
                      </div>
                    ))}
                  </div>,
                ],
              ] as Row[])
            : []),
          ['UUID', meta.uid ?? 'N/A'],
        ]}
      />
    </Section>
  );
}

const EVENT_TONES: Record<string, Tone> = { Normal: 'green', Warning: 'yellow' };

export function EventsCard({
  events,
  name,
  kind,
  namespace,
  onRefresh,
  onAnalyse,
}: {
  events: K8sObject[];
  name?: string | undefined;
  kind?: string | undefined;
  namespace?: string | undefined;
  onRefresh(): void;
  onAnalyse?(event: K8sObject): void;
}) {
  const [all, setAll] = useState(false);
  const kept = eventsOf(events, name, kind, namespace);
  const shown = all ? kept : kept.slice(0, 10);
  return (
    <Section
      title="Events"
      action={
        <div className="flex gap-2">
          {kept.length > 10 && (
            <Button small onClick={() => setAll((v) => !v)}>
              {all ? 'Show Less' : 'Show All'}
            </Button>
          )}
          <Button small onClick={onRefresh}>
            Refresh
          </Button>
        </div>
      }
    >
      {kept.length === 0 ? (
        <p className="text-muted-foreground">No events found for this resource.</p>
      ) : (
        <Table
          head={['Time', 'Type', 'Reason', 'Message', 'From', 'Actions']}
          empty=""
          rows={shown.map((e) => {
            const type = String(e.type ?? 'Unknown');
            const count = Number(e.count ?? 0);
            const source = (e.source ?? {}) as { component?: string; host?: string };
            return [
              agoText((e.lastTimestamp as string | undefined) ?? e.metadata?.creationTimestamp),
              <Chip key="t" tone={EVENT_TONES[type] ?? 'grey'}>
                {type}
              </Chip>,
              `${String(e.reason ?? '')}${count > 1 ? ` (${count}×)` : ''}`,
              String(e.message ?? ''),
              [source.component, source.host].filter(Boolean).join(' '),
              type === 'Warning' && onAnalyse ? (
                <Button key="a" small onClick={() => onAnalyse(e)}>
                  Analyze
                </Button>
              ) : null,
            ];
          })}
        />
      )}
    </Section>
  );
}

type Probe = {
  httpGet?: { scheme?: string; host?: string; port?: number | string; path?: string };
  tcpSocket?: { port?: number | string };
  exec?: { command?: string[] };
  initialDelaySeconds?: number;
  timeoutSeconds?: number;
  periodSeconds?: number;
  successThreshold?: number;
  failureThreshold?: number;
};

function probeText(probe: Probe): string[] {
  const out: string[] = [];
  if (probe.httpGet) out.push(`HTTP GET: ${(probe.httpGet.scheme ?? 'HTTP').toLowerCase()}://${probe.httpGet.host ?? 'localhost'}:${probe.httpGet.port ?? ''}${probe.httpGet.path ?? ''}`);
  if (probe.tcpSocket) out.push(`TCP Socket: ${probe.tcpSocket.port ?? ''}`);
  if (probe.exec) out.push(`Exec: ${(probe.exec.command ?? []).join(' ')}`);
  if (probe.initialDelaySeconds !== undefined) out.push(`Initial Delay: ${probe.initialDelaySeconds}s`);
  if (probe.timeoutSeconds !== undefined) out.push(`Timeout: ${probe.timeoutSeconds}s`);
  if (probe.periodSeconds !== undefined) out.push(`Period: ${probe.periodSeconds}s`);
  if (probe.successThreshold !== undefined) out.push(`Success Threshold: ${probe.successThreshold}`);
  if (probe.failureThreshold !== undefined) out.push(`Failure Threshold: ${probe.failureThreshold}`);
  return out;
}

type Container = {
  name: string;
  image?: string;
  ports?: { containerPort: number; protocol?: string; name?: string }[];
  resources?: { requests?: Record<string, string>; limits?: Record<string, string> };
  volumeMounts?: { name: string; mountPath: string; subPath?: string; readOnly?: boolean }[];
  securityContext?: Record<string, unknown> & { capabilities?: { add?: string[]; drop?: string[] } };
  livenessProbe?: Probe;
  readinessProbe?: Probe;
  startupProbe?: Probe;
};
type ContainerStatus = {
  name: string;
  ready?: boolean;
  restartCount?: number;
  state?: {
    running?: { startedAt?: string };
    waiting?: { reason?: string; message?: string };
    terminated?: { reason?: string; exitCode?: number };
  };
};

function stateText(status: ContainerStatus | undefined): string[] {
  if (!status) return ['Unknown status'];
  const state = status.state;
  if (state?.running) return [`Running since ${state.running.startedAt ? new Date(state.running.startedAt).toLocaleString() : 'N/A'}`];
  if (state?.waiting) return [`Waiting: ${state.waiting.reason ?? ''}`, state.waiting.message ?? ''].filter(Boolean);
  if (state?.terminated) {
    const code = state.terminated.exitCode ?? 0;
    return [`Terminated: ${state.terminated.reason ?? (code === 0 ? 'Completed' : 'Failed')}`, ...(code !== 0 ? [`Exit code: ${code}`] : [])];
  }
  return ['Unknown state'];
}

const SECURITY: [string, string][] = [
  ['privileged', 'Privileged'],
  ['runAsUser', 'Run as User'],
  ['runAsNonRoot', 'Run as Non-Root'],
  ['readOnlyRootFilesystem', 'Read-Only Root Filesystem'],
  ['allowPrivilegeEscalation', 'Allow Privilege Escalation'],
  ['runAsGroup', 'Run as Group'],
  ['procMount', 'Proc Mount'],
];

export function ContainersCard({ spec, statuses }: { spec: { containers?: Container[]; initContainers?: Container[] } | undefined; statuses?: { containerStatuses?: ContainerStatus[]; initContainerStatuses?: ContainerStatus[] } | undefined }) {
  const blocks = [
    ...(spec?.initContainers ?? []).map((c) => [c, true, statuses?.initContainerStatuses?.find((s) => s.name === c.name)] as const),
    ...(spec?.containers ?? []).map((c) => [c, false, statuses?.containerStatuses?.find((s) => s.name === c.name)] as const),
  ];
  return (
    <Section title="Containers">
      <div className="space-y-3">
        {blocks.map(([c, init, status]) => {
          const security = c.securityContext;
          return (
            <div key={`${init}-${c.name}`} className="rounded border border-border p-3 text-xs" data-container={c.name}>
              <div className="mb-1 flex items-center gap-2 text-sm font-semibold">
                {c.name}
                {init && <Chip tone="blue">Init</Chip>}
              </div>
              <Rows
                rows={[
                  ['Image', c.image ?? ''],
                  ['State', stateText(status).join(' · ')],
                  ['Ready', status ? String(Boolean(status.ready)) : 'N/A'],
                  ['Restarts', String(status?.restartCount ?? 0)],
                  ['Ports', c.ports?.length ? c.ports.map((p) => `${p.containerPort}/${p.protocol ?? 'TCP'}${p.name ? ` (${p.name})` : ''}`).join(', ') : 'No ports exposed'],
                  [
                    'Resources',
                    c.resources?.requests || c.resources?.limits ? (
                      <div className="space-y-1">
                        {c.resources.requests && (
                          <div>
                            Requests: <Chips values={c.resources.requests} empty="" />
                          </div>
                        )}
                        {c.resources.limits && (
                          <div>
                            Limits: <Chips values={c.resources.limits} empty="" />
                          </div>
                        )}
                      </div>
                    ) : (
                      'No resource constraints'
                    ),
                  ],
                  [
                    'Volume Mounts',
                    c.volumeMounts?.length
                      ? c.volumeMounts.map((m) => `${m.name}${m.readOnly ? ' Read Only' : ''} Path: ${m.mountPath}${m.subPath ? ` Sub Path: ${m.subPath}` : ''}`).join('; ')
                      : 'No volume mounts',
                  ],
                  [
                    'Security Context',
                    security ? (
                      <div>
                        {SECURITY.filter(([k]) => security[k] !== undefined).map(([k, label]) => (
                          <div key={k} className={(k === 'privileged' || k === 'allowPrivilegeEscalation') && security[k] === true ? 'text-red-600' : ''}>
                            {label}: {String(security[k])}
                          </div>
                        ))}
                        {security.capabilities && (
                          <div>
                            Capabilities: {security.capabilities.add ? `Add: ${security.capabilities.add.join(', ')} ` : ''}
                            {security.capabilities.drop ? `Drop: ${security.capabilities.drop.join(', ')}` : ''}
                          </div>
                        )}
                      </div>
                    ) : (
                      'No security context defined'
                    ),
                  ],
                  ...(
                    [
                      ['Liveness', c.livenessProbe],
                      ['Readiness', c.readinessProbe],
                      ['Startup', c.startupProbe],
                    ] as [string, Probe | undefined][]
                  )
                    .filter(([, p]) => p)
                    .map(([label, p]) => [`${label} Probe:`, probeText(p!).join(' · ')] as Row),
                ]}
              />
            </div>
          );
        })}
      </div>
    </Section>
  );
}

const VOLUME_TYPES: [string, string][] = [
  ['configMap', 'ConfigMap'],
  ['secret', 'Secret'],
  ['persistentVolumeClaim', 'PVC'],
  ['emptyDir', 'EmptyDir'],
  ['hostPath', 'HostPath'],
  ['csi', 'CSI'],
  ['awsElasticBlockStore', 'AWS EBS'],
  ['gcePersistentDisk', 'GCE PD'],
  ['azureDisk', 'Azure Disk'],
  ['azureFile', 'Azure File'],
];
const OTHER_VOLUMES = ['downwardAPI', 'projected', 'iscsi', 'nfs', 'rbd', 'fc', 'flexVolume', 'cinder', 'cephfs', 'flocker', 'glusterfs', 'quobyte', 'storageos', 'portworxVolume', 'scaleIO', 'vsphereVolume'];

export function volumeType(volume: Record<string, unknown>): string {
  for (const [key, label] of VOLUME_TYPES) {
    if (volume[key]) return key === 'csi' ? `CSI (${(volume.csi as { driver?: string }).driver ?? ''})` : label;
  }
  return OTHER_VOLUMES.find((k) => volume[k]) ?? 'Unknown';
}

function volumeRows(volume: Record<string, unknown>): Row[] {
  const v = volume as {
    configMap?: { name?: string; optional?: boolean; items?: { key: string; path: string; mode?: number }[] };
    secret?: { secretName?: string; optional?: boolean; items?: { key: string; path: string; mode?: number }[] };
    persistentVolumeClaim?: { claimName?: string; readOnly?: boolean };
    emptyDir?: { medium?: string; sizeLimit?: string };
    hostPath?: { path?: string; type?: string };
    csi?: { driver?: string; fsType?: string };
  };
  const items = (list?: { key: string; path: string; mode?: number }[]) => (list ?? []).map((i) => `Key: ${i.key} Path: ${i.path}${i.mode !== undefined ? ` Mode: ${i.mode}` : ''}`).join('; ');
  if (v.configMap) return [['Name:', v.configMap.name ?? ''], ['Optional:', String(v.configMap.optional ?? false)], ['Items:', items(v.configMap.items) || 'N/A']];
  if (v.secret) return [['Name:', v.secret.secretName ?? ''], ['Optional:', String(v.secret.optional ?? false)], ['Items:', items(v.secret.items) || 'N/A']];
  if (v.persistentVolumeClaim) return [['Claim Name:', v.persistentVolumeClaim.claimName ?? ''], ['Read Only:', String(v.persistentVolumeClaim.readOnly ?? false)]];
  if (v.emptyDir) return [['Medium:', v.emptyDir.medium || 'Default'], ['Size Limit:', v.emptyDir.sizeLimit ?? 'N/A']];
  if (v.hostPath) return [['Path:', v.hostPath.path ?? ''], ['Type:', v.hostPath.type ?? 'N/A']];
  if (v.csi) return [['Driver:', v.csi.driver ?? ''], ['Filesystem Type:', v.csi.fsType ?? 'N/A']];
  return [];
}

export function VolumesCard({ volumes }: { volumes: Record<string, unknown>[] | undefined }) {
  const [open, setOpen] = useState<string | null>(null);
  return (
    <Section title="Volumes">
      {(volumes ?? []).length === 0 ? (
        <p className="text-muted-foreground">No volumes</p>
      ) : (
        <div className="space-y-1">
          {(volumes ?? []).map((volume) => {
            const name = String(volume.name ?? '');
            return (
              <div key={name} className="rounded border border-border">
                <button type="button" className="flex w-full justify-between px-3 py-1.5 text-left text-xs" onClick={() => setOpen(open === name ? null : name)}>
                  <span className="font-medium">{name}</span>
                  <span className="text-muted-foreground">{volumeType(volume)}</span>
                </button>
                {open === name && (
                  <div className="border-t border-border px-3 py-2 text-xs">
                    <Rows rows={volumeRows(volume)} />
                  </div>
                )}
              </div>
            );
          })}
        </div>
      )}
    </Section>
  );
}

// Conditions as a table ("Type", "Status", "Reason", "Message", "Last transition").
export function ConditionsSection({ conditions, title = 'Conditions' }: { conditions: Record<string, string>[] | undefined; title?: string }) {
  return (
    <Section title={title}>
      <Table
        head={['Type', 'Status', 'Reason', 'Message', 'Last transition']}
        empty="No conditions"
        rows={(conditions ?? []).map((c) => [
          c.type,
          <Chip key="s" tone={c.status === 'True' ? 'green' : 'red'}>
            {c.status}
          </Chip>,
          c.reason ?? '',
          c.message ?? '',
          c.lastTransitionTime ? new Date(c.lastTransitionTime).toLocaleString() : '',
        ])}
      />
    </Section>
  );
}
