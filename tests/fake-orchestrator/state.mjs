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
    nextId: 1,
  };
}
