// Every address outside the machine that the front-end shows or opens, in one
// place. Tests map them to local stand-ins through the relay; add new ones here.
export const DOWNLOADS_URL = 'https://zephranox.dev/download';
export const CHANGELOG_URL = 'https://zephranox.dev/docs/changelog';
// The public directory of provider logos ("<provider>.svg").
export const PROVIDER_LOGO_BASE_URL = 'https://models.zephranox.dev/logos';
// Where each model provider hands out keys (or its home page).
export const PROVIDER_KEY_PAGES: Record<string, string> = {
  openai: 'https://platform.openai.com/api-keys',
  anthropic: 'https://console.anthropic.com/settings/keys',
  google: 'https://aistudio.google.com/app/apikey',
  azure: 'https://portal.azure.com/',
  ollama: 'https://ollama.com/',
  vllm: 'https://docs.vllm.ai/',
};
// The public model catalogue ("/api/v1/models") and the MCP server list.
export const MODEL_CATALOGUE_URL = 'https://openrouter.ai/api/v1/models';
export const MCP_MARKETPLACE_URL = 'https://raw.githubusercontent.com/zephranox/mcp-servers/main/servers.json';
export const MCP_DOCS_URL = 'https://zephranox.dev/docs/mcp';
// The security operator's public chart repository.
export const TRIVY_CHART_REPO_URL = 'https://aquasecurity.github.io/helm-charts/';
// The remote configuration-scan service ("/scan/config"), asked before the
// first manifest leaves the page.
export const CONFIG_SCAN_BASE_URL = 'https://scan.zephranox.dev/api/v1';
