// Where other features hang their tabs and header buttons on a kind's
// detail screen: one line per addition, keyed by the kind's plural. Tabs
// appear after the kind's own tabs and before "Events"; header buttons
// before "Refresh". For example:
//   pods: [{ value: 'logs', label: 'Logs', render: (ctx) => <PodLogs pod={ctx.object} cluster={ctx.cluster} /> }],
import type { ReactNode } from 'react';
import type { DetailContext, DetailTab } from './frame';

export const EXTRA_TABS: Record<string, DetailTab[]> = {
  // pods: Logs, Metrics; services: port forwards.
};

export const EXTRA_HEADER_ACTIONS: Record<string, ((ctx: DetailContext) => ReactNode)[]> = {
  // pods: Shell, image vulnerabilities; services: Port Forward; nodes: Install Metrics Server.
};
