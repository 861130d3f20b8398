// Detail screens of the admission and scheduling kinds: webhook
// configurations, priority classes and runtime classes.
import { Chip } from '../../kinds/common';
import { Chips, Rows, Section } from '../cards';
import type { DetailKind } from '../frame';
import { priorityTone } from '../rules';
import { kind, age, list, json } from './common';

export function webhookKind(plural: 'mutatingwebhookconfigurations' | 'validatingwebhookconfigurations', subtitle: string): DetailKind {
  return kind(plural, {
    subtitle: () => <p className="text-sm text-muted-foreground">{subtitle}</p>,
    cards: (ctx) => [
      ['Webhooks', String(((ctx.object.webhooks as unknown[] | undefined) ?? []).length)],
      ['Failure Policy', list([...new Set(((ctx.object.webhooks ?? []) as { failurePolicy?: string }[]).map((w) => w.failurePolicy ?? 'Fail'))])],
      ['Age', age(ctx)],
    ],
    tabs: [
      {
        value: 'webhooks',
        label: 'Webhooks',
        render: (ctx) => (
          <div className="space-y-3">
            {((ctx.object.webhooks ?? []) as Record<string, unknown>[]).map((w) => (
              <Section key={String(w.name)} title={String(w.name)}>
                <Rows
                  rows={[
                    ['Configuration', json({ clientConfig: w.clientConfig, failurePolicy: w.failurePolicy, sideEffects: w.sideEffects, timeoutSeconds: w.timeoutSeconds })],
                    ['Rules', json(w.rules)],
                    ['Match Conditions', json(w.matchConditions)],
                    ['Object Selector', json(w.objectSelector)],
                    ['Namespace Selector', json(w.namespaceSelector)],
                  ]}
                />
              </Section>
            ))}
          </div>
        ),
      },
    ],
  });
}

export const priorityclasses = kind('priorityclasses', {
  badge: (ctx) => (
    <span className="flex gap-1">
      <Chip tone={priorityTone(ctx.object.value as number | undefined)}>Priority: {String(ctx.object.value ?? 'N/A')}</Chip>
      {ctx.object.globalDefault === true && <Chip tone="blue">Default</Chip>}
    </span>
  ),
  subtitle: (ctx) => <p className="text-sm text-muted-foreground">{String(ctx.object.description ?? 'No description provided')}</p>,
  cards: (ctx) => [
    ['Priority Value', String(ctx.object.value ?? 'N/A')],
    ['Preemption Policy', String(ctx.object.preemptionPolicy ?? 'PreemptLowerPriority')],
    ['Age', age(ctx)],
  ],
  sections: () => (
    <Section title="About Priority">
      <p className="text-xs">Pods with a higher priority are scheduled first and may preempt pods of lower priority when the cluster is short of resources.</p>
    </Section>
  ),
});

export const runtimeclasses = kind('runtimeclasses', {
  cards: (ctx) => [
    ['Handler', String(ctx.object.handler ?? 'N/A')],
    ['Overhead', ctx.object.overhead ? 'Defined' : 'None'],
    ['Age', age(ctx)],
  ],
  sections: (ctx) => (
    <>
      <Section title="Pod Overhead">
        <Chips values={(ctx.object.overhead as { podFixed?: Record<string, string> } | undefined)?.podFixed} empty="No overhead defined" />
      </Section>
      <Section title="Scheduling Configuration">
        <Rows rows={[['Node Selector', <Chips key="n" values={(ctx.object.scheduling as { nodeSelector?: Record<string, string> } | undefined)?.nodeSelector} empty="None" />], ['Tolerations', json((ctx.object.scheduling as { tolerations?: unknown } | undefined)?.tolerations)]]} />
      </Section>
    </>
  ),
});
