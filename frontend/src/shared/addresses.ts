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
export const DOCS_URL = 'https://zephranox.dev/docs';
export const HELP_URL = 'https://zephranox.dev/help';
export const ISSUES_URL = 'https://github.com/zephranox/zephranox/issues';
export const COMMUNITY_URL = 'https://discord.gg/zephranox';
export const FEEDBACK_URL = 'https://forms.zephranox.dev/feedback';
export const SUPPORT_EMAIL = 'support@zephranox.dev';
export const INFO_EMAIL = 'info@zephranox.dev';
// Network diagnostics: an HTTP echo service and a DNS-over-HTTPS resolver.
export const ECHO_URL = 'https://httpbin.org/get';
export const DNS_URL = 'https://cloudflare-dns.com/dns-query?name=example.com&type=A';
// The product's demo videos, shown by the "Watch Demo" buttons.
export const MONITORING_DEMO_URL = 'https://zephranox.dev/demos/monitoring';
export const COST_DEMO_URL = 'https://zephranox.dev/demos/cost';
export const SECURITY_DEMO_URL = 'https://zephranox.dev/demos/security';
// OpenCost's chart repository and its installation guide.
export const OPENCOST_CHART_REPOSITORY_URL = 'https://opencost.github.io/opencost-helm-chart';
export const OPENCOST_INSTALL_GUIDE_URL = 'https://www.opencost.io/docs/installation/install';
// The remote configuration-scan service ("/scan/config"), asked before the
// first manifest leaves the page; the network diagnostics ask its host's "/health".
export const CONFIG_SCAN_BASE_URL = 'https://scan.zephranox.dev/api/v1';
