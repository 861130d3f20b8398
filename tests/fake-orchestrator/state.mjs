// The test double's state: the settings document and the records the
// front-end reads, with the merge rules the writers rely on.

export function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// JSON merge patch (RFC 7386): objects merge member by member, null removes a
// member, anything else replaces.
export function mergePatch(target, patch) {
  if (!isObject(patch)) return structuredClone(patch);
  const out = isObject(target) ? { ...target } : {};
  for (const [key, value] of Object.entries(patch)) {
    if (value === null) delete out[key];
    else out[key] = mergePatch(out[key], value);
  }
  return out;
}

function model(provider, id, extra = {}) {
  return {
    id,
    name: id,
    provider_id: provider,
    full_id: `${provider}/${id}`,
    enabled: true,
    reasoning: false,
    tool_call: true,
    attachment: false,
    cost: { input: 0.15, output: 0.6 },
    limit: { context: 128000, output: 16384 },
    modalities: { input: ['text'], output: ['text'] },
    open_weights: false,
    family: provider,
    knowledge: '2024-10',
    release_date: '2024-07-18',
    last_updated: '2024-07-18',
    structured_output: true,
    temperature: true,
    ...extra,
  };
}

// A model of the public catalogue; prices are dollars per token as text.
function catalogueModel(id, name, { context_length, modality = 'text->text', prompt, completion }) {
  return {
    id,
    name,
    description: `${name} from the stand-in catalogue.`,
    created: 1715558400,
    context_length,
    architecture: { modality, input_modalities: modality.startsWith('text+image') ? ['text', 'image'] : ['text'], output_modalities: ['text'], tokenizer: 'GPT', instruct_type: null },
    pricing: { prompt, completion, image: '0', request: '0', web_search: '0', internal_reasoning: '0' },
    top_provider: { max_completion_tokens: 4096, is_moderated: false },
  };
}

export function initialState() {
  return {
    settings: {
      general: { language: 'en', autoUpdate: false, usageAnalytics: true, startOnLogin: false, excludeNamespaces: [], kubectlPath: '' },
      zephranoxconfig: { path: '' },
      appearance: { fontFamily: 'DM Sans', fontSize: 14, colorMode: 'dark' },
      kubeconfig: { externalPaths: [] },
      agents: { webSearch: false, recon: false, denyList: [] },
      agentModelMapping: { chat: { provider: 'default', model: '' } },
      models: { providers: { openai: { apiKey: '', enabled: true }, ollama: { endpoint: 'http://127.0.0.1:11434/v1', enabled: false } } },
    },
    models: [
      model('openai', 'gpt-4o-mini'),
      model('openai', 'gpt-4o'),
      model('anthropic', 'claude-sonnet', { enabled: false, reasoning: true }),
    ],
    mcp: { mcpServers: {} },
    mcpServerStates: [],
    mcpTools: {},
    rules: { user: '', cluster: '' },
    kubeignore: '',
    clusters: {},
    sessions: [],
    tasks: [],
    investigations: {},
    usageEvents: [],
    catalogue: [
      catalogueModel('openai/gpt-4o', 'OpenAI: GPT-4o', { context_length: 128000, modality: 'text+image->text', prompt: '0.0000025', completion: '0.00001' }),
      catalogueModel('anthropic/claude-sonnet', 'Anthropic: Claude Sonnet', { context_length: 200000, modality: 'text+image->text', prompt: '0.000003', completion: '0.000015' }),
      catalogueModel('meta/llama-3-8b', 'Meta: Llama 3 8B', { context_length: 8192, prompt: '0', completion: '0' }),
      catalogueModel('openrouter/meta/llama-3', 'Llama 3 (routed)', { context_length: 8192, prompt: '-1', completion: '-1' }),
      catalogueModel('mistral/small', 'Mistral Small', { context_length: 32000, prompt: '0.0000002', completion: '0.0000006' }),
    ],
    marketplace: [
      { slug: 'filesystem', name: 'Filesystem', description: 'Read and write local files', category: 'files', tags: ['files'], creator: 'community', repository: 'https://example.invalid/fs', configuration: { command: 'npx', args: ['-y', 'server-filesystem', '/tmp'] } },
      { slug: 'web-search', name: 'Web Search', description: 'Search the web', category: 'web', tags: [], creator: 'community', repository: '', configuration: { url: 'https://mcp.example.invalid/sse' } },
      { slug: 'Bad Slug', name: 'Bad', description: 'Not offered', configuration: { command: 'sh' } },
      { slug: 'shell', name: 'Shell', description: 'Not offered either', configuration: { url: 'file:///bin/sh' } },
    ],
    nextId: 1,
  };
}
