// The declarative description of one kind's list: where its objects live, how
// they load, which columns, search fields and actions it has. The machinery
// (ListScreen and its hooks) is the same for every kind.
import type { ReactNode } from 'react';
import type { KubeObject } from '@/service';

export type K8sObject = KubeObject & {
  apiVersion?: string;
  kind?: string;
  metadata?: {
    name?: string;
    namespace?: string;
    uid?: string;
    resourceVersion?: string;
    creationTimestamp?: string;
    deletionTimestamp?: string;
    labels?: Record<string, string>;
    annotations?: Record<string, string>;
    ownerReferences?: { apiVersion?: string; kind?: string; name?: string; uid?: string; controller?: boolean }[];
    [key: string]: unknown;
  };
  // The shapes differ by kind; each definition reads what it needs.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  spec?: any;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  status?: any;
};

export interface ColumnDef {
  key: string;
  label: string;
  // Required columns cannot be hidden.
  canToggle?: boolean;
  visible?: boolean;
  children?: ColumnDef[];
  // The cell; the value of sortValue as text when none is given.
  render?(object: K8sObject, cell: CellContext): ReactNode;
  // The sort key; no sorting without one. Columns of metrics read them from the cell context.
  sortValue?(object: K8sObject, cell?: Pick<CellContext, 'metrics'>): string | number;
}

// What a cell may use besides the object.
export interface CellContext {
  cluster: string;
  metrics?: Map<string, PodMetrics>;
  askAI(object: K8sObject): void;
  navigate(to: string): void;
}

export interface MetricValue {
  // Cores for CPU, Mi for memory.
  value: number;
  text: string;
  percentage?: number;
  requested?: string;
  limits?: string;
}

export interface PodMetrics {
  cpu: MetricValue;
  memory: MetricValue;
}

export interface MenuEntry {
  label: string;
  onSelect(): void;
  disabled?: boolean;
  tooltip?: string;
}

// What a definition's menus can do; each changing call goes through the one
// action runner, which refuses in read-only mode.
export interface ActionApi {
  cluster: string;
  // The objects an entry acts on: the selection, or the clicked object alone.
  targets: K8sObject[];
  // Every loaded row of the list.
  rows: K8sObject[];
  run(failure: string, objects: K8sObject[], act: (object: K8sObject) => Promise<void>, options?: { reload?: boolean }): Promise<void>;
  // A refusal check for entries that open a dialog before writing.
  allowed(): boolean;
  confirmDelete(objects: K8sObject[], clicked: K8sObject): void;
  askAI(object: K8sObject): void;
  driftCheck(object: K8sObject): void;
  // Opens the pod telemetry panel for a pod.
  telemetry(object: K8sObject): void;
  scale(objects: K8sObject[], type: 'deployment' | 'statefulset' | 'replicaset'): void;
  // null: cancelled. `check` refuses a typed text with its message.
  prompt(message: string, initial: string, check?: (text: string) => string | null): Promise<string | null>;
  confirm(message: string): Promise<boolean>;
  alert(message: string): Promise<void>;
  view(object: K8sObject): void;
  navigate(to: string): void;
  reload(): Promise<void>;
}

export interface DeleteInfo {
  // Default " This action cannot be undone."
  sentence?: string;
  warnings?(objects: K8sObject[], clicked: K8sObject): string[];
  // DeleteOptions sent as the body; none: no body.
  body?: Record<string, unknown>;
  failure: string;
  // The dialog's title word, default the kind's name.
  title?: string;
  // A dialog of its own: the whole title and text.
  dialogTitle?: string;
  message?: string;
}

export interface KindDefinition {
  plural: string;
  // Title of the screen ("Pods").
  title: string;
  // "Pod": the confirmation title, "Ask AI" notice, menu headings.
  kind: string;
  // "pods": "<n> pods selected"; "No pods found …".
  kindText: string;
  group: string;
  version: string;
  namespaced: boolean;
  // An older version retried when the current one fails: for the whole load,
  // or per namespace (then counted empty when both fail, with "empty").
  fallback?: { version: string; mode: 'whole' | 'namespace' | 'namespace-empty' | 'cluster' };
  // A failing namespace is logged and counts as empty.
  tolerant?: boolean;
  // Kept current by a watch stream ('configmap' and 'service' are the variants).
  watch?: boolean | 'configmap' | 'service';
  // The kind's text for a failed cluster-scoped load (shown over an empty list).
  errorText?: string;
  columns: ColumnDef[];
  searchPlaceholder: string;
  searchFields(object: K8sObject): (string | undefined | null)[];
  // The troubled-object mark beside the name ("Ask AI").
  troubled?(object: K8sObject): boolean;
  // Row menu entries.
  menu?(object: K8sObject, api: ActionApi): MenuEntry[];
  contextMenu?: { height: number; entries(api: ActionApi, clicked: K8sObject): MenuEntry[] };
  delete?: DeleteInfo;
  // The delete's version is the object's own (kinds with a version fallback).
  deleteByObjectVersion?: boolean;
  emptyText?: { none?: string; cluster?: string };
  // The pod list's virtualised table.
  virtual?: boolean;
  // "Refresh <kind>" tooltip word.
  refreshName?: string;
  // A node or pod list polls metrics.
  metrics?: 'pods';
  // A banner over the table (summary cards).
  header?(rows: K8sObject[]): ReactNode;
  noContextMenu?: boolean;
  // Drop the row locally after a delete (namespaces).
  removeAfterDelete?: boolean;
  // A delete relies on the watch stream instead of a reload (pods).
  deleteKeepsList?: boolean;
  // The error view's text for any failed load, in place of the failure's own.
  loadFailure?: string;
  // Where a row click goes; default "/dashboard/explore/<plural>/[<ns>/]<name>".
  detailPath?(object: K8sObject): string;
  // A row click does this in place of opening the detail screen.
  rowClick?(object: K8sObject): void;
}
