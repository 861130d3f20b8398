// "/dashboard/llm-comparison": the public model catalogue, a model's
// details with "Add Model", and up to four picks to compare.
import * as Tabs from '@radix-ui/react-tabs';
import { useEffect, useMemo, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { enableModel } from '@/orchestrator';
import { readModelCatalogue } from '@/service/public-lists';
import { toast } from '@/shared/notices/use-toast';
import { Button, Dialog, Input } from '@/ui/dialog';
import { Markdown } from '@/ui/Markdown';
import { openSafeLink } from '../investigations/links';
import { useModels } from '../ModelsProvider';
import {
  costEfficiency,
  dollars,
  enableTarget,
  exampleCost,
  filterCatalogue,
  formatDate,
  formatPrice,
  formatTokens,
  providerOf,
  supportsImages,
  toggleCompared,
  type CatalogueModel,
} from './catalogue-rules';

export function useCatalogue() {
  const [models, setModels] = useState<CatalogueModel[] | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    let live = true;
    readModelCatalogue()
      .then((list) => live && setModels(list as CatalogueModel[]))
      .catch((e: unknown) => {
        if (!live) return;
        setModels([]);
        setError(e instanceof Error ? e.message : String(e));
      });
    return () => {
      live = false;
    };
  }, []);
  return { models, error };
}

const TAB = 'rounded px-3 py-1 text-sm data-[state=active]:bg-muted data-[state=active]:font-medium';
const Bar = ({ value, label }: { value: number; label: string }) => (
  <div className="h-2 w-full rounded bg-muted" role="meter" aria-label={label} aria-valuenow={Math.round(value)} aria-valuemin={0} aria-valuemax={100}>
    <div className="h-2 rounded bg-primary" style={{ width: `${Math.max(0, Math.min(100, value))}%` }} />
  </div>
);
const Row = ({ label, value }: { label: string; value: React.ReactNode }) => (
  <div className="flex justify-between gap-4 py-1 text-sm">
    <span className="text-muted-foreground">{label}</span>
    <span className="text-right">{value}</span>
  </div>
);

function ModelDetails({ model, onClose }: { model: CatalogueModel | null; onClose(): void }) {
  const { refreshModels } = useModels();
  const [adding, setAdding] = useState(false);
  if (!model) return null;
  const p = model.pricing ?? {};
  const add = async () => {
    const { provider, model: id } = enableTarget(model.id);
    setAdding(true);
    try {
      await enableModel(provider, id);
      void refreshModels();
      toast({ title: 'Model Enabled', description: `${id} has been added to your enabled models.` });
      onClose();
    } catch {
      toast({ title: 'Error', description: 'Failed to enable model. Please try again.', variant: 'destructive' });
    } finally {
      setAdding(false);
    }
  };
  const extras: [string, string | undefined][] = [
    ['Image Processing', p.image],
    ['Per Request', p.request],
    ['Web Search', p.web_search],
    ['Internal Reasoning', p.internal_reasoning],
  ];
  return (
    <Dialog open onOpenChange={(o) => !o && onClose()} title={model.name ?? model.id} wide>
      <div className="space-y-3 text-sm">
        <div className="flex flex-wrap items-center gap-2">
          {supportsImages(model) && <span className="rounded bg-muted px-1.5 text-xs">Multimodal</span>}
          <code className="rounded bg-muted px-1.5">{model.id}</code>
          <Button small variant="ghost" onClick={() => void navigator.clipboard?.writeText(model.id)}>
            Copy
          </Button>
          <span className="text-muted-foreground">{`Released ${formatDate(model.created, 'long')}`}</span>
          <Button variant="primary" className="ml-auto" disabled={adding} onClick={() => void add()}>
            {adding ? 'Adding...' : 'Add Model'}
          </Button>
        </div>
        <Tabs.Root defaultValue="overview">
          <Tabs.List className="flex gap-1 border-b border-border pb-1">
            <Tabs.Trigger value="overview" className={TAB}>
              Overview
            </Tabs.Trigger>
            <Tabs.Trigger value="technical" className={TAB}>
              Technical Details
            </Tabs.Trigger>
            <Tabs.Trigger value="pricing" className={TAB}>
              Pricing
            </Tabs.Trigger>
          </Tabs.List>
          <Tabs.Content value="overview" className="space-y-2 pt-2">
            <Markdown source={model.description ?? ''} onOpenLink={openSafeLink} />
            <Row label="Context Window" value={`${formatTokens(model.context_length)} tokens`} />
            <Row label="Architecture" value={`${model.architecture?.modality ?? ''} · Tokenizer: ${model.architecture?.tokenizer ?? ''}`} />
            <Row label="Input Modalities" value={(model.architecture?.input_modalities ?? []).join(', ')} />
            <div className="font-medium">Pricing Overview</div>
            <Row label="Input" value={`${formatPrice(p.prompt)} per token`} />
            <Row label="Output" value={`${formatPrice(p.completion)} per token`} />
            {p.image && p.image !== '0' && <Row label="Image Processing" value={`${formatPrice(p.image)} per image`} />}
          </Tabs.Content>
          <Tabs.Content value="technical" className="space-y-2 pt-2">
            <div className="font-medium">Technical Specifications</div>
            <Row label="Tokenizer" value={model.architecture?.tokenizer ?? 'Not specified'} />
            <Row label="Instruction Type" value={model.architecture?.instruct_type || 'Not specified'} />
            <Row label="Context Length" value={`${(model.context_length ?? 0).toLocaleString('en-US')} tokens`} />
            <Row label="Max Completion" value={model.top_provider?.max_completion_tokens ? `${model.top_provider.max_completion_tokens.toLocaleString('en-US')} tokens` : 'Not specified'} />
            <Row label="Moderation" value={model.top_provider?.is_moderated ? 'Moderated' : 'Unmoderated'} />
            <Row label="Input Modalities" value={(model.architecture?.input_modalities ?? []).join(', ')} />
            <Row label="Output Modalities" value={(model.architecture?.output_modalities ?? []).join(', ')} />
            <div className="font-medium">Performance Metrics</div>
            <div className="text-xs text-muted-foreground">Model capabilities comparison</div>
            <Row label="Context Size" value={formatTokens(model.context_length)} />
            <Bar label="Context Size" value={((model.context_length ?? 0) / 2_000_000) * 100} />
            <Row label="Multimodal Capabilities" value={supportsImages(model) ? 'Supported' : 'Not supported'} />
            <Bar label="Multimodal Capabilities" value={supportsImages(model) ? 100 : 0} />
            <Row label="Cost Efficiency" value={p.prompt === '0' ? 'Free' : 'Paid'} />
            <Bar label="Cost Efficiency" value={costEfficiency(p.prompt)} />
          </Tabs.Content>
          <Tabs.Content value="pricing" className="space-y-2 pt-2">
            <div className="font-medium">Token Pricing</div>
            <div className="text-xs text-muted-foreground">Cost per token for model usage</div>
            <Row label="Input (Prompt)" value={formatPrice(p.prompt)} />
            <Row label="Output (Completion)" value={formatPrice(p.completion)} />
            {extras.filter(([, v]) => v !== undefined && v !== '0').map(([label, v]) => (
              <Row key={label} label={label} value={formatPrice(v)} />
            ))}
            {p.prompt !== '0' && p.prompt !== '-1' && (
              <>
                <div className="font-medium">Cost Examples</div>
                <div className="text-xs text-muted-foreground">Estimated costs for typical usage</div>
                {(
                  [
                    [1000, 500, '1,000 tokens input / 500 tokens output'],
                    [10000, 2000, '10,000 tokens input / 2,000 tokens output'],
                  ] as const
                ).map(([i, o, label]) => {
                  const c = exampleCost(model, i, o);
                  return (
                    <div key={label} className="rounded border border-border p-2">
                      <div className="font-medium">{label}</div>
                      <div>{`Input cost: ${dollars(c.input)}`}</div>
                      <div>{`Output cost: ${dollars(c.output)}`}</div>
                      <div>{`Total: ${dollars(c.total)}`}</div>
                    </div>
                  );
                })}
              </>
            )}
            {(p.prompt === '0' || p.completion === '0') && (
              <div className="rounded border border-border p-2">
                <div className="font-medium">Free Tier Available</div>
                <div>This model offers free usage tier.</div>
              </div>
            )}
            {p.prompt === '-1' && (
              <div className="rounded border border-border p-2">
                <div className="font-medium">Variable Pricing</div>
                <div>This model uses variable pricing depending on which model is selected.</div>
              </div>
            )}
          </Tabs.Content>
        </Tabs.Root>
      </div>
    </Dialog>
  );
}

export function CatalogueScreen() {
  const navigate = useNavigate();
  const { models, error } = useCatalogue();
  const [search, setSearch] = useState('');
  const [picked, setPicked] = useState<string[]>([]);
  const [details, setDetails] = useState<CatalogueModel | null>(null);
  const shown = useMemo(() => filterCatalogue(models ?? [], search), [models, search]);

  return (
    <div className="h-full space-y-4 overflow-auto p-6">
      <div>
        <h1 className="text-2xl font-semibold">LLM Comparison</h1>
        <p className="text-sm text-muted-foreground">Compare capabilities, pricing, and features of various LLMs</p>
      </div>
      <div className="flex items-center gap-3">
        <Input aria-label="Search models" placeholder="Search by name, provider, or description..." value={search} onChange={(e) => setSearch(e.target.value)} />
        {picked.length > 0 && (
          <>
            <span className="whitespace-nowrap text-sm">{`${picked.length} ${picked.length === 1 ? 'model' : 'models'} selected`}</span>
            <Button
              variant="primary"
              aria-disabled={picked.length < 2}
              className={picked.length < 2 ? 'opacity-50' : ''}
              onClick={() => picked.length >= 2 && navigate(`/dashboard/llm-comparison/compare?models=${picked.join(',')}`)}
            >
              Compare Models
            </Button>
          </>
        )}
      </div>
      {models === null ? (
        <div role="status" aria-label="Loading" className="py-8 text-center text-muted-foreground">
          <span className="inline-block h-5 w-5 animate-spin rounded-full border-2 border-muted border-t-primary" />
        </div>
      ) : (
        <>
          {error && <div className="text-sm text-destructive">{error}</div>}
          <table className="w-full text-sm">
            <thead>
              <tr className="border-b border-border text-left text-muted-foreground">
                {['Compare', 'Name', 'Provider', 'Type', 'Context', 'Input Price', 'Output Price', 'Released'].map((h) => (
                  <th key={h} className="py-2 font-medium">
                    {h}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {shown.map((m) => (
                <tr key={m.id} data-testid="catalogue-row" className="cursor-pointer border-b border-border/50 hover:bg-muted/50" onClick={() => setDetails(m)}>
                  <td onClick={(e) => e.stopPropagation()}>
                    <input type="checkbox" aria-label={`Compare ${m.name ?? m.id}`} checked={picked.includes(m.id)} onChange={() => setPicked((p) => toggleCompared(p, m.id))} />
                  </td>
                  <td className="py-2">
                    {m.name ?? m.id}
                    {supportsImages(m) && (
                      <span className="ml-1" title="Image input">
                        🖼
                      </span>
                    )}
                  </td>
                  <td>{providerOf(m.id)}</td>
                  <td>{m.architecture?.modality ?? ''}</td>
                  <td>{formatTokens(m.context_length)}</td>
                  <td>{formatPrice(m.pricing?.prompt)}</td>
                  <td>{formatPrice(m.pricing?.completion)}</td>
                  <td>{formatDate(m.created, 'short')}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {shown.length === 0 && <div className="py-6 text-center text-muted-foreground">{search.trim() ? `No LLMs matching "${search}"` : 'No LLMs found'}</div>}
        </>
      )}
      <ModelDetails model={details} onClose={() => setDetails(null)} />
    </div>
  );
}
