// The shape of one kind's detail screen: what it loads besides the object,
// its summary cards, sections, tabs and specials. The frame (DetailScreen)
// is the same for every kind.
import type { ReactNode } from 'react';
import type { K8sObject } from '../types';
import type { Row } from './cards';

export interface DetailContext {
  cluster: string;
  object: K8sObject;
  // What the kind's extra load answered (undefined until it did).
  extra: unknown;
  events: K8sObject[];
  reload(): Promise<void>;
  navigate(to: string): void;
  // Opens another tab of the screen.
  openTab(value: string): void;
  // A tab hands what it read in place of the kind's extra load (the Metrics
  // tab's failure raises the screen's alert).
  setExtra(value: unknown): void;
}

export interface DetailTab {
  value: string;
  label: string;
  render(ctx: DetailContext): ReactNode;
}

export interface DetailKind {
  plural: string;
  // "Deployment": the dialog title, the save notice, the events' kind.
  kind: string;
  group: string;
  version: string;
  namespaced: boolean;
  // Which events the screen loads: the object's by field selector, all of
  // its namespace, or the whole cluster's (filtered by the events card).
  events?: 'object' | 'namespace' | 'cluster';
  noEventsTab?: boolean;
  status?(object: K8sObject, ctx: DetailContext): string | undefined;
  // The badge beside the title; the status (or the kind) when none is given.
  badge?(ctx: DetailContext): ReactNode;
  subtitle?(ctx: DetailContext): ReactNode;
  cards?(ctx: DetailContext): [string, ReactNode, ReactNode?][];
  // "installMetrics": the alert offers the metrics-server installer.
  alert?(ctx: DetailContext): { title: string; text: string; tone?: 'yellow' | 'red' | 'blue' | 'green'; installMetrics?: boolean } | null;
  properties?(ctx: DetailContext): Row[];
  sections?(ctx: DetailContext): ReactNode;
  // The kind's own tabs, after Overview.
  tabs?: DetailTab[];
  // Managed pods by the object's selector ("deployment": "No pods found for this deployment.").
  pods?: string;
  canvas?: boolean;
  revisions?: 'deployment' | 'statefulset' | 'daemonset';
  extra?(cluster: string, object: K8sObject): Promise<unknown>;
  // The extra load runs again this often (milliseconds) while the screen is open.
  extraEvery?: number;
  headerActions?(ctx: DetailContext): ReactNode;
  // The delete dialog's own description, and where the screen goes after it.
  deleteText?(object: K8sObject): string;
  deleteTitle?: string;
  afterDelete?: string;
  // The failure's title when the object does not exist ("CRD not found").
  missingText?: string;
  // The attack-path toggle's texts, off and on; default "Attack Path".
  attackPathLabels?: [string, string];
  // The YAML tab is the first one (custom resources).
  yamlFirst?: boolean;
}

// "StatefulSet" → "stateful set".
export function kindWords(kind: string): string {
  return kind.replace(/([a-z])([A-Z])/g, '$1 $2').toLowerCase();
}
