// Where an in-cluster tool's HTTP service runs (`ServiceConnection`), how a
// connection is checked, and where it is kept: per cluster in local storage and
// in the orchestrator's cluster configuration.
import { getClusterConfig, putClusterConfig } from '@/orchestrator';

export interface ServiceConnection {
  namespace: string;
  // "<name>[:<port name or number>]", as the Kubernetes service proxy writes it.
  service: string;
}

export interface ToolConnectionKind {
  // The member of the orchestrator's cluster configuration.
  configKey: 'prometheus' | 'opencost' | 'argocd';
  // Local storage: "<cluster>.<storageSuffix>" holding {"externalConfig": {<storageMember>: {...}}}.
  storageSuffix: string;
  storageMember: string;
  defaults: ServiceConnection;
}

export const PROMETHEUS_CONNECTION: ToolConnectionKind = {
  configKey: 'prometheus',
  storageSuffix: 'monitoringConfig',
  storageMember: 'monitoring',
  defaults: { namespace: 'monitoring', service: 'kube-prometheus-stack-prometheus:9090' },
};

export const OPENCOST_CONNECTION: ToolConnectionKind = {
  configKey: 'opencost',
  storageSuffix: 'openCostConfig',
  storageMember: 'opencost',
  defaults: { namespace: 'opencost', service: 'opencost:9090' },
};

const LABEL = /^[a-z0-9]([-a-z0-9]*[a-z0-9])?$/;

function isLabel(text: string, max = 63): boolean {
  return text.length <= max && LABEL.test(text);
}

function isPort(text: string): boolean {
  if (/^\d+$/.test(text)) return Number(text) >= 1 && Number(text) <= 65535;
  // A port name: at most 15 characters, with at least one letter.
  return isLabel(text, 15) && /[a-z]/.test(text);
}

// The first fault of a connection, or null when it may be used. Both members
// become one path segment each of the service proxy's address.
export function connectionFault(connection: ServiceConnection): string | null {
  const namespace = connection.namespace.trim();
  const service = connection.service.trim();
  if (!namespace) return 'Namespace cannot be empty';
  if (!service) return 'Service cannot be empty';
  if (!isLabel(namespace)) return 'Namespace must be a DNS label: lower-case letters, digits and "-", at most 63 characters';
  const [name = '', port, ...rest] = service.split(':');
  if (rest.length > 0 || !isLabel(name) || (port !== undefined && !isPort(port))) {
    return 'Service must be <name> or <name>:<port>, with a DNS-label name and a port name or number';
  }
  return null;
}

// A stored or configured value as a connection: trimmed, or null when it is missing or bad.
export function usableConnection(value: unknown): ServiceConnection | null {
  if (typeof value !== 'object' || value === null) return null;
  const record = value as Record<string, unknown>;
  if (typeof record.namespace !== 'string' || typeof record.service !== 'string') return null;
  const connection = { namespace: record.namespace.trim(), service: record.service.trim() };
  return connectionFault(connection) === null ? connection : null;
}

const storageKey = (kind: ToolConnectionKind, cluster: string) => `${cluster}.${kind.storageSuffix}`;

// The connection kept in local storage; the defaults when there is none or it is bad.
export function readStoredConnection(kind: ToolConnectionKind, cluster: string): ServiceConnection {
  return storedConnection(kind, cluster) ?? { ...kind.defaults };
}

function storedConnection(kind: ToolConnectionKind, cluster: string): ServiceConnection | null {
  try {
    const raw = window.localStorage.getItem(storageKey(kind, cluster));
    if (!raw) return null;
    const parsed = JSON.parse(raw) as { externalConfig?: Record<string, unknown> };
    return usableConnection(parsed?.externalConfig?.[kind.storageMember]);
  } catch {
    return null;
  }
}

export function writeStoredConnection(kind: ToolConnectionKind, cluster: string, connection: ServiceConnection): void {
  const value = { externalConfig: { [kind.storageMember]: { namespace: connection.namespace, service: connection.service } } };
  window.localStorage.setItem(storageKey(kind, cluster), JSON.stringify(value));
}

// The tool's member of an orchestrator cluster configuration: {namespace, "service_address" or "service"}.
// Absent gives null; a member whose values are bad falls back to the defaults.
export function configuredConnection(kind: ToolConnectionKind, config: unknown): ServiceConnection | null {
  const member = typeof config === 'object' && config !== null ? (config as Record<string, unknown>)[kind.configKey] : undefined;
  if (typeof member !== 'object' || member === null) return null;
  const record = member as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' && v.trim() ? v : undefined);
  const candidate = {
    namespace: text(record.namespace) ?? kind.defaults.namespace,
    service: text(record.service_address) ?? text(record.service) ?? kind.defaults.service,
  };
  return usableConnection(candidate) ?? { ...kind.defaults };
}

// The configuration with only the tool's "namespace" and "service_address" changed.
export function mergeConnection(kind: ToolConnectionKind, config: Record<string, unknown>, connection: ServiceConnection): Record<string, unknown> {
  const previous = config[kind.configKey];
  const member = typeof previous === 'object' && previous !== null && !Array.isArray(previous) ? (previous as Record<string, unknown>) : {};
  return { ...config, [kind.configKey]: { ...member, namespace: connection.namespace, service_address: connection.service } };
}

export type LoadedConnection = { connection: ServiceConnection; source: 'orchestrator' | 'storage' | 'default' };

// The connection of a cluster: the orchestrator's when it has one (and then
// kept in local storage too); otherwise the stored one, or the defaults. With
// `storageOnlyOnFailure`, a configuration without the member keeps the defaults.
export async function loadConnection(kind: ToolConnectionKind, cluster: string, storageOnlyOnFailure = false): Promise<LoadedConnection> {
  let config: unknown;
  try {
    config = (await getClusterConfig(cluster)).config;
  } catch {
    const stored = storedConnection(kind, cluster);
    return stored ? { connection: stored, source: 'storage' } : { connection: { ...kind.defaults }, source: 'default' };
  }
  const configured = configuredConnection(kind, config);
  if (configured) {
    writeStoredConnection(kind, cluster, configured);
    return { connection: configured, source: 'orchestrator' };
  }
  const stored = storageOnlyOnFailure ? null : storedConnection(kind, cluster);
  return stored ? { connection: stored, source: 'storage' } : { connection: { ...kind.defaults }, source: 'default' };
}

// Writes the connection into the orchestrator's configuration of the cluster:
// the whole record is read, the tool's two members changed and the record put back.
// A cluster without a configuration yet starts from an empty record.
export async function saveConnection(kind: ToolConnectionKind, cluster: string, connection: ServiceConnection): Promise<void> {
  const fault = connectionFault(connection);
  if (fault) throw new Error(fault);
  let config: Record<string, unknown> = {};
  try {
    const read = (await getClusterConfig(cluster)).config;
    if (typeof read === 'object' && read !== null) config = read;
  } catch (error) {
    if (!(error instanceof Error && error.message.endsWith('configuration not found'))) throw error;
  }
  await putClusterConfig(cluster, mergeConnection(kind, config, connection));
}
