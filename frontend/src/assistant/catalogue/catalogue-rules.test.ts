import { describe, expect, it } from 'vitest';
import { enableTarget, filterCatalogue, formatPrice, formatTokens, providerOf, toggleCompared } from './catalogue-rules';

describe('catalogue formats', () => {
  it.each([
    ['-1', 'Variable'],
    ['0', 'Free'],
    ['0.0', '$0.00'],
    ['0.0000005', '$0.5000µ'],
    ['0.0005', '$0.5000m'],
    ['0.002', '$0.002000'],
    ['1.5', '$1.500000'],
  ])('price %s', (price, text) => {
    expect(formatPrice(price)).toBe(text);
  });

  it.each([
    [2_000_000, '2.0M'],
    [1_048_576, '1.0M'],
    [128_000, '128K'],
    [1_000, '1K'],
    [999, '999'],
    [undefined, '0'],
  ])('tokens %s', (n, text) => {
    expect(formatTokens(n)).toBe(text);
  });

  it.each([
    ['openai/gpt-4o', 'openai', { provider: 'openai', model: 'gpt-4o' }],
    ['openrouter/meta/llama-3', 'openrouter', { provider: 'openrouter', model: 'meta/llama-3' }],
    ['solo', 'solo', { provider: 'custom', model: 'solo' }],
  ])('id %s', (id, provider, target) => {
    expect(providerOf(id)).toBe(provider);
    expect(enableTarget(id)).toEqual(target);
  });
});

describe('catalogue choices', () => {
  it('ignores a fifth pick and drops a picked one', () => {
    let picked: string[] = [];
    for (const id of ['a', 'b', 'c', 'd', 'e']) picked = toggleCompared(picked, id);
    expect(picked).toEqual(['a', 'b', 'c', 'd']);
    expect(toggleCompared(picked, 'b')).toEqual(['a', 'c', 'd']);
  });

  it('searches name, description and provider, not the rest of the id', () => {
    const models = [
      { id: 'meta/llama', name: 'Llama', description: 'open weights' },
      { id: 'openai/gpt', name: 'GPT', description: 'by meta-research' },
      { id: 'x/y-meta', name: 'Other' },
    ];
    expect(filterCatalogue(models, 'META').map((m) => m.id)).toEqual(['meta/llama', 'openai/gpt']);
  });
});
