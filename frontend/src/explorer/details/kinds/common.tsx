// What the detail kinds share: the definition helper that takes group,
// version and scope from the kind's list definition, small cell texts, the
// pod template section and the conditions section.
import { DEFINITIONS } from '../../kinds';
import { Chips, ConditionsSection, ContainersCard, Rows, Section, VolumesCard } from '../cards';
import type { DetailContext, DetailKind } from '../frame';
import { detailAge } from '../rules';

type Partial = Omit<DetailKind, 'plural' | 'kind' | 'group' | 'version' | 'namespaced'>;

export function kind(plural: string, rest: Partial, own?: Pick<DetailKind, 'kind' | 'group' | 'version' | 'namespaced'>): DetailKind {
  const def = DEFINITIONS[plural];
  const base = own ?? { kind: def!.kind, group: def!.group, version: def!.version, namespaced: def!.namespaced };
  return { plural, ...base, ...rest };
}

export const age = (ctx: DetailContext) => detailAge(ctx.object.metadata?.creationTimestamp);
export const n = (v: unknown) => (typeof v === 'number' ? v : Number(v ?? 0) || 0);
export const list = (values: unknown[] | undefined, empty = 'None') => (values?.length ? values.map(String).join(', ') : empty);
export const json = (v: unknown) => (v === undefined || v === null ? 'N/A' : <pre className="whitespace-pre-wrap break-all text-xs">{JSON.stringify(v, null, 2)}</pre>);

export function podTemplate(ctx: DetailContext, parts: ('labels' | 'containers' | 'volumes' | 'restart' | 'scheduling')[]) {
  const template = ctx.object.spec?.template ?? ctx.object.spec?.jobTemplate?.spec?.template ?? {};
  return (
    <Section title={ctx.object.kind === 'CronJob' ? 'Job Template' : 'Pod Template'}>
      <div className="space-y-3">
        {parts.includes('labels') && <Rows rows={[['Labels', <Chips key="l" values={template.metadata?.labels} empty="No labels" />]]} />}
        {parts.includes('scheduling') && (
          <Rows
            rows={[
              ['Node Selector', <Chips key="ns" values={template.spec?.nodeSelector} empty="None" />],
              ['Tolerations', list((template.spec?.tolerations ?? []).map((t: { key?: string; operator?: string; effect?: string }) => `${t.key ?? '*'} ${t.operator ?? ''} ${t.effect ?? ''}`.trim()))],
            ]}
          />
        )}
        {parts.includes('restart') && <Rows rows={[['Restart Policy', template.spec?.restartPolicy ?? 'Always']]} />}
        {parts.includes('containers') && <ContainersCard spec={template.spec} />}
        {parts.includes('volumes') && <VolumesCard volumes={template.spec?.volumes} />}
      </div>
    </Section>
  );
}

export const conditions = (ctx: DetailContext) => <ConditionsSection conditions={ctx.object.status?.conditions} />;
