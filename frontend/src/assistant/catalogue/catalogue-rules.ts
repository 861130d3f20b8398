// The model catalogue's formats and choices: prices, token counts, the
// provider of an id and what "Add Model" enables.
export interface CatalogueModel {
  id: string;
  name?: string;
  description?: string;
  created?: number;
  context_length?: number;
  architecture?: {
    modality?: string;
    input_modalities?: string[];
    output_modalities?: string[];
    tokenizer?: string;
    instruct_type?: string | null;
  };
  pricing?: Partial<Record<'prompt' | 'completion' | 'image' | 'request' | 'web_search' | 'internal_reasoning', string>>;
  top_provider?: { max_completion_tokens?: number | null; is_moderated?: boolean };
}

export const MAX_COMPARED = 4;

export function formatPrice(value: string | undefined): string {
  if (value === '-1') return 'Variable';
  if (value === '0') return 'Free';
  const n = Number(value);
  if (!Number.isFinite(n) || n === 0) return '$0.00';
  if (n < 0.000001) return `$${(n * 1_000_000).toFixed(4)}µ`;
  if (n < 0.001) return `$${(n * 1_000).toFixed(4)}m`;
  return `$${n.toFixed(6)}`;
}

export function formatTokens(n: number | undefined | null): string {
  const v = n ?? 0;
  if (v >= 1_000_000) return `${(v / 1_000_000).toFixed(1)}M`;
  if (v >= 1_000) return `${(v / 1_000).toFixed(0)}K`;
  return String(v);
}

export function providerOf(id: string): string {
  const slash = id.indexOf('/');
  return slash < 0 ? id : id.slice(0, slash);
}

// "Add Model": the provider is before the first "/", the model everything after it.
export function enableTarget(id: string): { provider: string; model: string } {
  const slash = id.indexOf('/');
  if (slash < 0) return { provider: 'custom', model: id };
  return { provider: id.slice(0, slash), model: id.slice(slash + 1) };
}

export function filterCatalogue(models: readonly CatalogueModel[], search: string): CatalogueModel[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return models.slice();
  return models.filter((m) =>
    [m.name ?? '', m.description ?? '', providerOf(m.id)].some((text) => text.toLowerCase().includes(needle)),
  );
}

// The compare toggle: a fifth model is ignored.
export function toggleCompared(selected: readonly string[], id: string): string[] {
  if (selected.includes(id)) return selected.filter((x) => x !== id);
  return selected.length >= MAX_COMPARED ? selected.slice() : [...selected, id];
}

export const supportsImages = (m: CatalogueModel) => (m.architecture?.input_modalities ?? []).includes('image');

// The cost of a usage example in dollars.
export function exampleCost(m: CatalogueModel, input: number, output: number) {
  const inCost = Number(m.pricing?.prompt ?? 0) * input;
  const outCost = Number(m.pricing?.completion ?? 0) * output;
  return { input: inCost, output: outCost, total: inCost + outCost };
}

export const dollars = (n: number) => `$${n.toFixed(6)}`;

export function costEfficiency(prompt: string | undefined): number {
  if (prompt === '0') return 100;
  const n = Number(prompt);
  if (n < 0.000001) return 80;
  if (n < 0.00001) return 60;
  if (n < 0.0001) return 40;
  return 20;
}

export function formatDate(seconds: number | undefined, month: 'short' | 'long'): string {
  if (!seconds) return 'Unknown';
  return new Date(seconds * 1000).toLocaleDateString('en-US', { year: 'numeric', month, day: 'numeric' });
}
