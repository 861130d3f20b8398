// "/dashboard/llm-comparison/compare?models=a,b": two to four catalogue
// models side by side.
import * as Tabs from '@radix-ui/react-tabs';
import { Link, useNavigate, useSearchParams } from 'react-router-dom';
import { Button } from '@/ui/dialog';
import { dollars, exampleCost, formatDate, formatPrice, formatTokens, type CatalogueModel } from './catalogue-rules';
import { useCatalogue } from './CatalogueScreen';

const TAB = 'rounded px-3 py-1 text-sm data-[state=active]:bg-muted data-[state=active]:font-medium';
const yes = (b: boolean) => (b ? 'Yes' : 'No');

function Table({ models, rows }: { models: CatalogueModel[]; rows: [string, (m: CatalogueModel) => React.ReactNode][] }) {
  return (
    <table className="w-full text-sm">
      <thead>
        <tr className="border-b border-border text-left text-muted-foreground">
          <th className="py-2 font-medium">Specification</th>
          {models.map((m) => (
            <th key={m.id} className="py-2 font-medium">
              {m.name ?? m.id}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map(([label, cell]) => (
          <tr key={label} className="border-b border-border/50">
            <td className="py-2 text-muted-foreground">{label}</td>
            {models.map((m) => (
              <td key={m.id} className="py-2">
                {cell(m)}
              </td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function CompareScreen() {
  const [params] = useSearchParams();
  const navigate = useNavigate();
  const ids = (params.get('models') ?? '').split(',').filter(Boolean);
  const { models, error } = useCatalogue();
  const chosen = (models ?? []).filter((m) => ids.includes(m.id));

  const failure = ids.length === 0 ? 'No models selected for comparison' : error || (models && chosen.length === 0 ? 'None of the selected models were found' : '');
  if (failure)
    return (
      <div className="space-y-3 p-6">
        <div className="text-destructive">{failure}</div>
        <Button onClick={() => navigate('/dashboard/llm-comparison')}>Back to Models</Button>
      </div>
    );
  if (!models) return <div className="p-6 text-muted-foreground">Loading...</div>;

  const largest = Math.max(1, ...chosen.map((m) => m.context_length ?? 0));
  const inputs = (m: CatalogueModel) => m.architecture?.input_modalities ?? [];
  const any = (key: 'image' | 'request') => chosen.some((m) => (m.pricing?.[key] ?? '0') !== '0');
  const cost = (i: number, o: number, part: 'input' | 'output' | 'total') => (m: CatalogueModel) => dollars(exampleCost(m, i, o)[part]);
  return (
    <div className="h-full space-y-4 overflow-auto p-6">
      <nav aria-label="Breadcrumb" className="text-sm text-muted-foreground">
        <Link to="/dashboard">Dashboard</Link>
        {' › '}
        <Link to="/dashboard/llm-comparison">LLM Models</Link>
        {' › '}
        <span className="text-foreground">{chosen.map((m) => m.name ?? m.id).join(' vs ')}</span>
      </nav>
      <Tabs.Root defaultValue="overview">
        <Tabs.List className="flex gap-1 border-b border-border pb-1">
          <Tabs.Trigger value="overview" className={TAB}>
            Overview
          </Tabs.Trigger>
          <Tabs.Trigger value="capabilities" className={TAB}>
            Capabilities
          </Tabs.Trigger>
          <Tabs.Trigger value="pricing" className={TAB}>
            Pricing
          </Tabs.Trigger>
        </Tabs.List>
        <Tabs.Content value="overview" className="space-y-4 pt-3">
          <h2 className="font-semibold">Model Comparison Overview</h2>
          <Table
            models={chosen}
            rows={[
              ['Type', (m) => m.architecture?.modality ?? ''],
              ['Context Length', (m) => `${formatTokens(m.context_length)} tokens`],
              ['Input Modalities', (m) => inputs(m).join(', ')],
              ['Tokenizer', (m) => m.architecture?.tokenizer || 'Not specified'],
              ['Release Date', (m) => formatDate(m.created, 'long')],
              ['Moderation', (m) => (m.top_provider?.is_moderated ? 'Moderated' : 'Unmoderated')],
            ]}
          />
          <h2 className="font-semibold">Model Descriptions</h2>
          <div className="grid gap-3 md:grid-cols-2">
            {chosen.map((m) => (
              <div key={m.id} className="rounded border border-border p-3 text-sm">
                <div className="font-medium">{m.name ?? m.id}</div>
                <p className="text-muted-foreground">{m.description || 'No description available'}</p>
              </div>
            ))}
          </div>
        </Tabs.Content>
        <Tabs.Content value="capabilities" className="space-y-4 pt-3">
          <h2 className="font-semibold">Context Window</h2>
          {chosen.map((m) => (
            <div key={m.id} className="text-sm">
              <div className="flex justify-between">
                <span>{m.name ?? m.id}</span>
                <span>{formatTokens(m.context_length)}</span>
              </div>
              <div className="h-2 rounded bg-muted">
                <div className="h-2 rounded bg-primary" style={{ width: `${((m.context_length ?? 0) / largest) * 100}%` }} />
              </div>
            </div>
          ))}
          <h2 className="font-semibold">Features Comparison</h2>
          <Table
            models={chosen}
            rows={[
              ['Text Input', (m) => yes(inputs(m).includes('text'))],
              ['Image Input', (m) => yes(inputs(m).includes('image'))],
              ['Text Output', (m) => yes((m.architecture?.output_modalities ?? []).includes('text'))],
            ]}
          />
        </Tabs.Content>
        <Tabs.Content value="pricing" className="space-y-4 pt-3">
          <h2 className="font-semibold">Price Comparison</h2>
          <Table
            models={chosen}
            rows={[
              ['Input (per token)', (m) => formatPrice(m.pricing?.prompt)],
              ['Output (per token)', (m) => formatPrice(m.pricing?.completion)],
              ...(any('image') ? [['Image Processing', (m: CatalogueModel) => formatPrice(m.pricing?.image)] as [string, (m: CatalogueModel) => string]] : []),
              ...(any('request') ? [['Per Request', (m: CatalogueModel) => formatPrice(m.pricing?.request)] as [string, (m: CatalogueModel) => string]] : []),
            ]}
          />
          <h2 className="font-semibold">Cost Examples</h2>
          <div className="text-sm font-medium">Cost for 1,000 input tokens and 500 output tokens</div>
          <Table
            models={chosen}
            rows={[
              ['Input Cost (1,000 tokens)', cost(1000, 500, 'input')],
              ['Output Cost (500 tokens)', cost(1000, 500, 'output')],
              ['Total Cost', cost(1000, 500, 'total')],
            ]}
          />
          <div className="text-sm font-medium">Cost for 10,000 input tokens and 2,000 output tokens</div>
          <Table
            models={chosen}
            rows={[
              ['Input Cost (10,000 tokens)', cost(10000, 2000, 'input')],
              ['Output Cost (2,000 tokens)', cost(10000, 2000, 'output')],
              ['Total Cost', cost(10000, 2000, 'total')],
            ]}
          />
        </Tabs.Content>
      </Tabs.Root>
    </div>
  );
}
