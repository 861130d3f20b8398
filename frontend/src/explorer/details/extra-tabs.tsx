// Where other features hang their tabs and header buttons on a kind's
// detail screen: one line per addition, keyed by the kind's plural. Tabs
// appear after the kind's own tabs and before "Events"; header buttons
// before "Refresh".
import type { ReactNode } from 'react';
import type { K8sObject } from '../types';
import { LogsTab } from '@/telemetry/LogsTab';
import { PodMetricsTab } from '@/telemetry/PodMetricsTab';
import { PodShellButton } from '@/telemetry/PodShellButton';
import type { DetailContext, DetailTab } from './frame';

const containerNames = (pod: K8sObject) => ((pod.spec?.containers ?? []) as { name: string }[]).map((c) => c.name);

export const EXTRA_TABS: Record<string, DetailTab[]> = {
  pods: [
    {
      value: 'metrics',
      label: 'Metrics',
      render: (ctx) => (
        <PodMetricsTab
          cluster={ctx.cluster}
          namespace={ctx.object.metadata?.namespace ?? ''}
          pod={ctx.object.metadata?.name ?? ''}
          onMetricsError={(text) => ctx.setExtra(text === null ? {} : { error: text })}
        />
      ),
    },
    {
      value: 'logs',
      label: 'Logs',
      render: (ctx) => <LogsTab cluster={ctx.cluster} namespace={ctx.object.metadata?.namespace ?? ''} pod={ctx.object.metadata?.name ?? ''} containers={containerNames(ctx.object)} podObject={ctx.object} />,
    },
  ],
};

export const EXTRA_HEADER_ACTIONS: Record<string, ((ctx: DetailContext) => ReactNode)[]> = {
  pods: [(ctx) => <PodShellButton cluster={ctx.cluster} pod={ctx.object} />],
};
