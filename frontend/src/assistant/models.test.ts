import { describe, expect, it } from 'vitest';
import type { ModelRecord } from '@/orchestrator';
import { groupModels, providerName } from './ModelSelector';
import { chooseModel } from './ModelsProvider';

const m = (provider_id: string, id: string, name = id): ModelRecord => ({ id, name, provider_id, full_id: `${provider_id}/${id}`, enabled: true });
const models = [m('openai', 'gpt-4o-mini'), m('zhipu', 'glm-4'), m('anthropic', 'claude-sonnet'), m('openai', 'gpt-4o')];

describe('models', () => {
  it('keeps the chosen model while listed, else takes the first', () => {
    expect(chooseModel(models, null)).toBe('openai/gpt-4o-mini');
    expect(chooseModel(models, 'openai/gpt-4o')).toBe('openai/gpt-4o');
    expect(chooseModel(models, 'gone/model')).toBe('openai/gpt-4o-mini');
    // A failed load lists nothing: the chosen model stays.
    expect(chooseModel([], 'openai/gpt-4o')).toBe('openai/gpt-4o');
  });

  it('groups matching models by provider name, groups and names sorted', () => {
    expect(groupModels(models, '').map((g) => [g.provider, g.models.map((x) => x.id)])).toEqual([
      ['Anthropic', ['claude-sonnet']],
      ['OpenAI', ['gpt-4o', 'gpt-4o-mini']],
      ['Zhipu', ['glm-4']],
    ]);
    expect(groupModels(models, 'OPENAI').map((g) => g.provider)).toEqual(['OpenAI']);
    expect(groupModels(models, 'sonnet').flatMap((g) => g.models.map((x) => x.full_id))).toEqual(['anthropic/claude-sonnet']);
    expect([providerName('xai'), providerName('vllm'), providerName('zhipu')]).toEqual(['xAI', 'vLLM', 'Zhipu']);
  });
});
