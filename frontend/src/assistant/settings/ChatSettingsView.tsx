// The chat settings inside the assistant drawer: agents and their tools,
// MCP servers (with the marketplace and a manual JSON entry), the ignore
// rules and the user and cluster rules. Tool secrets are never shown back.
import * as Switch from '@radix-ui/react-switch';
import * as Tabs from '@radix-ui/react-tabs';
import { useCallback, useEffect, useState } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { YamlEditor } from '@/editor';
import {
  clusterRules,
  deleteMcpServer,
  getAgentDenyList,
  getClusterConfig,
  getMcpConfig,
  getWebSearchFlag,
  kubeignore,
  patchConfig,
  putClusterConfig,
  updateMcpConfig,
  userRules,
} from '@/orchestrator';
import { openExternalUrl } from '@/service';
import { readMcpMarketplace } from '@/service/public-lists';
import { MCP_DOCS_URL } from '@/shared/addresses';
import { toast } from '@/shared/notices/use-toast';
import { Button, Dialog, Input } from '@/ui/dialog';
import { isLocalEntry, marketplacePreview, mergeServers, offeredEntry, parseServersText, SECRET_FIELDS, toolFields, type MarketplaceServer } from './settings-rules';

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const TAB = 'rounded px-2 py-1 text-xs data-[state=active]:bg-muted data-[state=active]:font-medium';

function Toggle({ label, checked, onChange }: { label: string; checked: boolean; onChange(on: boolean): void }) {
  return (
    <Switch.Root aria-label={label} checked={checked} onCheckedChange={onChange} className="relative h-5 w-9 shrink-0 rounded-full bg-muted data-[state=checked]:bg-primary">
      <Switch.Thumb className="block h-4 w-4 translate-x-0.5 rounded-full bg-background transition-transform data-[state=checked]:translate-x-4" />
    </Switch.Root>
  );
}

// ---- Agents ---------------------------------------------------------------

interface ToolField {
  id: string;
  label: string;
  placeholder?: string;
  required?: boolean;
}
const f = (id: string, label: string, placeholder?: string, required = false): ToolField => ({ id, label, ...(placeholder ? { placeholder } : {}), required });
const BASIC = f('basic_auth', 'Basic Auth', 'username:password');

export const EXTENDED_TOOLS: { id: string; name: string; fields: ToolField[] }[] = [
  { id: 'docker', name: 'Docker', fields: [f('url', 'Registry URL', '(defaults to Docker Hub)'), f('endpoint', 'Auth Endpoint'), f('user', 'Username'), f('key', 'Password/PAT')] },
  { id: 'argocd', name: 'ArgoCD', fields: [f('service_address', 'Service Address', 'argocd-server.argocd:443', true), f('url', 'URL (external)'), f('token', 'Token', undefined, true)] },
  { id: 'prometheus', name: 'Prometheus', fields: [f('url', 'URL', undefined, true), f('namespace', 'Namespace', 'monitoring', true), f('service_address', 'Service Address', 'prometheus-stack-kube-prom-prometheus:9090'), BASIC, f('token', 'Token')] },
  { id: 'trivy', name: 'Trivy', fields: [f('url', 'URL'), f('token', 'Token')] },
  { id: 'grafana', name: 'Grafana', fields: [f('url', 'URL'), f('api_token', 'API Token'), BASIC] },
  { id: 'datadog', name: 'Datadog', fields: [f('url', 'URL', 'https://api.datadoghq.com'), f('api_token', 'API Token'), f('key', 'Datadog application key')] },
  { id: 'tempo', name: 'Tempo', fields: [] },
  { id: 'loki', name: 'Loki', fields: [f('url', 'URL'), f('namespace', 'Namespace', 'monitoring'), f('service_address', 'Service Address', 'loki:3100'), BASIC, f('token', 'Token'), f('tenant_id', 'Tenant ID (X-Scope-OrgID)')] },
  { id: 'alertmanager', name: 'Alertmanager', fields: [f('url', 'URL'), f('token', 'Token'), BASIC] },
  { id: 'signoz', name: 'SigNoz', fields: [f('url', 'URL'), f('api_token', 'API Token'), BASIC] },
  { id: 'opencost', name: 'OpenCost', fields: [f('service_address', 'Service Address', 'opencost:9090'), f('namespace', 'Namespace', 'opencost'), f('url', 'URL'), f('token', 'Token')] },
];

const isSecret = (id: string) => SECRET_FIELDS.has(id) || id === 'basic_auth';

function ConfigureDialog({ tool, stored, onClose, onSave }: { tool: (typeof EXTENDED_TOOLS)[number] | null; stored: Obj; onClose(): void; onSave(typed: Record<string, string | undefined>): void }) {
  // Secret fields start untouched (undefined): their stored values stay unless typed over.
  const [typed, setTyped] = useState<Record<string, string | undefined>>({});
  useEffect(() => {
    if (!tool) return;
    const start: Record<string, string | undefined> = {};
    for (const field of tool.fields) start[field.id] = isSecret(field.id) ? undefined : typeof stored[field.id] === 'string' ? (stored[field.id] as string) : '';
    setTyped(start);
  }, [tool, stored]);
  if (!tool) return null;
  return (
    <Dialog open onOpenChange={(o) => !o && onClose()} title={`Configure ${tool.name}`}>
      <div className="space-y-2 text-sm">
        {tool.fields.map((field) => {
          const secret = isSecret(field.id);
          const saved = stored[field.id] !== undefined && stored[field.id] !== '';
          return (
            <div key={field.id} className="space-y-1">
              <label htmlFor={`tool-${field.id}`} className="font-medium">
                {field.label}
                {field.required && <span className="text-destructive"> *</span>}
              </label>
              <Input
                id={`tool-${field.id}`}
                type={secret ? 'password' : 'text'}
                autoComplete="off"
                placeholder={secret && saved ? 'Saved (hidden); type to replace' : (field.placeholder ?? '')}
                value={typed[field.id] ?? ''}
                onChange={(e) => setTyped((t) => ({ ...t, [field.id]: e.target.value }))}
              />
            </div>
          );
        })}
        <div className="flex justify-end gap-2 pt-2">
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="primary" onClick={() => onSave(typed)}>
            Save Configuration
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

function AgentsTab() {
  const { currentContext } = useCluster();
  const cluster = currentContext?.name ?? '';
  const [webSearch, setWebSearch] = useState(false);
  const [autoRun, setAutoRun] = useState(true);
  const [deny, setDeny] = useState<string[]>([]);
  const [command, setCommand] = useState('');
  const [tools, setTools] = useState<Obj>({});
  const [configuring, setConfiguring] = useState<(typeof EXTENDED_TOOLS)[number] | null>(null);

  const readWebSearch = useCallback(() => getWebSearchFlag().then(setWebSearch, () => {}), []);
  const readDeny = useCallback(() => getAgentDenyList().then((r) => setDeny(Array.isArray(r.denyList) ? r.denyList : []), () => {}), []);
  useEffect(() => {
    void readWebSearch();
    void readDeny();
  }, [readWebSearch, readDeny]);
  useEffect(() => {
    setTools({});
    if (!cluster) return;
    getClusterConfig(cluster)
      .then((r) => setTools(isObj(r.config) ? r.config : {}))
      .catch(() => setTools({}));
  }, [cluster]);

  const flipWebSearch = async (on: boolean) => {
    setWebSearch(on);
    try {
      await patchConfig({ agents: { webSearch: on } });
    } catch {
      void readWebSearch();
    }
  };
  const writeDeny = async (list: string[]) => {
    setDeny(list);
    try {
      await patchConfig({ agents: { denyList: list } });
    } catch {
      void readDeny();
    }
  };
  const addDeny = () => {
    const text = command.trim();
    if (!text || deny.includes(text)) return;
    setCommand('');
    void writeDeny([...deny, text]);
  };
  const stored = (id: string): Obj => (isObj(tools[id]) ? (tools[id] as Obj) : {});
  const writeTool = async (id: string, value: Obj) => {
    await putClusterConfig(cluster, { [id]: value });
    setTools((t) => ({ ...t, [id]: value }));
  };
  const flipTool = async (tool: (typeof EXTENDED_TOOLS)[number], on: boolean) => {
    if (!cluster) return toast({ title: 'Error', description: 'No cluster context available for tool configuration', variant: 'destructive' });
    try {
      await writeTool(tool.id, { ...stored(tool.id), enabled: on });
      toast({ title: on ? 'Tool Enabled' : 'Tool Disabled', description: `${tool.name} ${on ? 'enabled' : 'disabled'} for cluster ${cluster}` });
    } catch {
      toast({ title: 'Error', description: `Failed to ${on ? 'enable' : 'disable'} tool`, variant: 'destructive' });
    }
  };
  const saveTool = async (tool: (typeof EXTENDED_TOOLS)[number], typed: Record<string, string | undefined>) => {
    if (!cluster) return toast({ title: 'Error', description: 'No cluster context available for tool configuration', variant: 'destructive' });
    try {
      await writeTool(tool.id, { ...toolFields(tool.fields.map((x) => x.id), stored(tool.id), typed), enabled: true });
      setConfiguring(null);
      toast({ title: 'Configuration Saved', description: `${tool.name} configured for cluster ${cluster}` });
    } catch {
      toast({ title: 'Error', description: `Failed to save ${tool.name} configuration`, variant: 'destructive' });
    }
  };

  return (
    <div className="space-y-4 text-sm">
      <div className="flex items-center justify-between gap-2">
        <span className="font-medium">Web Search</span>
        <Toggle label="Web Search" checked={webSearch} onChange={(on) => void flipWebSearch(on)} />
      </div>
      <div className="flex items-center justify-between gap-2">
        <div>
          <div className="font-medium">Automatically run commands and MCP tools</div>
          <div className="text-xs text-muted-foreground">When using agents, automatically execute commands and MCP tools deemed safe by the model.</div>
        </div>
        <Toggle label="Automatically run commands and MCP tools" checked={autoRun} onChange={setAutoRun} />
      </div>
      <div>
        <div className="font-medium">Deny List</div>
        <div className="mt-1 flex gap-2">
          <Input aria-label="Enter command" placeholder="Enter command" value={command} onChange={(e) => setCommand(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && addDeny()} />
          <Button small onClick={addDeny}>
            Add
          </Button>
        </div>
        <ul className="mt-2 space-y-1" aria-label="Denied commands">
          {deny.map((c) => (
            <li key={c} className="flex items-center justify-between rounded bg-muted px-2 py-1 font-mono text-xs">
              {c}
              <button type="button" aria-label={`Remove ${c}`} onClick={() => void writeDeny(deny.filter((x) => x !== c))}>
                ×
              </button>
            </li>
          ))}
        </ul>
      </div>
      <div>
        <div className="font-medium">Built-In Tools</div>
        <div className="mt-1 text-xs">
          <div>
            <span className="font-medium">File System</span> — Create, read, update and delete files.
          </div>
          <div>
            <span className="font-medium">Terminal</span> — Run commands in the terminal and get the status and result.
          </div>
        </div>
      </div>
      <div>
        <div className="font-medium">Extended Tools</div>
        <div className="text-xs text-muted-foreground">Extended tools require additional configuration and need to be enabled before usage.</div>
        <ul className="mt-2 space-y-1">
          {EXTENDED_TOOLS.map((tool) => {
            const on = stored(tool.id).enabled === true;
            return (
              <li key={tool.id} data-testid={`tool-${tool.id}`} className="flex items-center gap-2">
                <span className="flex-1">{tool.name}</span>
                <span className={`text-xs ${on ? 'text-green-600' : 'text-muted-foreground'}`}>{on ? 'On' : 'Off'}</span>
                <Button small onClick={() => void flipTool(tool, !on)}>
                  {on ? 'Disable' : 'Enable'}
                </Button>
                <Button small onClick={() => setConfiguring(tool)}>
                  Configure
                </Button>
              </li>
            );
          })}
        </ul>
      </div>
      <ConfigureDialog tool={configuring} stored={configuring ? stored(configuring.id) : {}} onClose={() => setConfiguring(null)} onSave={(typed) => configuring && void saveTool(configuring, typed)} />
    </div>
  );
}

// ---- MCP ------------------------------------------------------------------

function JsonDialog({ open, title, note, initial, confirm, onClose, onConfirm }: { open: boolean; title: string; note?: React.ReactNode; initial: string; confirm: string; onClose(): void; onConfirm(text: string): Promise<void> }) {
  const [text, setText] = useState(initial);
  const [error, setError] = useState('');
  useEffect(() => {
    setText(initial);
    setError('');
  }, [initial, open]);
  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()} title={title} wide>
      <div className="space-y-2 text-sm">
        {note}
        <YamlEditor value={text} onChange={setText} language="json" height={260} assistant={false} ariaLabel={title} />
        {error && (
          <div role="alert" className="text-destructive">
            {error}
          </div>
        )}
        <div className="flex justify-end gap-2">
          <Button onClick={onClose}>Cancel</Button>
          <Button
            variant="primary"
            onClick={() => {
              setError('');
              onConfirm(text).catch((e: unknown) => setError(e instanceof Error ? e.message : String(e)));
            }}
          >
            {confirm}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

// Reads the configuration, lays the added servers over it and writes the whole.
async function addServers(text: string, switchedOff: boolean): Promise<void> {
  const parsed = parseServersText(text);
  if ('error' in parsed) throw new Error(parsed.error);
  const added = switchedOff ? Object.fromEntries(Object.entries(parsed.servers).map(([k, v]) => [k, { ...(isObj(v) ? v : {}), enabled: false }])) : parsed.servers;
  const config = await getMcpConfig();
  await updateMcpConfig(mergeServers(config, added));
}

function McpTab() {
  const [servers, setServers] = useState<Record<string, Obj> | null>(null);
  const [menu, setMenu] = useState(false);
  const [manual, setManual] = useState(false);
  const [market, setMarket] = useState(false);
  const [entries, setEntries] = useState<MarketplaceServer[] | null>(null);
  const [marketSearch, setMarketSearch] = useState('');
  const [preview, setPreview] = useState<MarketplaceServer | null>(null);

  const load = useCallback(async () => {
    try {
      const config = await getMcpConfig();
      setServers(isObj(config.mcpServers) ? (config.mcpServers as Record<string, Obj>) : {});
    } catch {
      setServers({});
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);
  useEffect(() => {
    if (!market || entries) return;
    readMcpMarketplace()
      .then((list) => setEntries(list.filter(offeredEntry)))
      .catch(() => setEntries([]));
  }, [market, entries]);

  const flip = async (name: string, on: boolean) => {
    const all = servers ?? {};
    try {
      // The whole configuration goes back with the one flag changed.
      await updateMcpConfig({ mcpServers: { ...all, [name]: { ...(all[name] ?? {}), enabled: on } } });
      setServers({ ...all, [name]: { ...(all[name] ?? {}), enabled: on } });
    } catch {
      toast({ title: 'Error', description: 'Failed to update MCP server', variant: 'destructive' });
      void load();
    }
  };
  const remove = async (name: string) => {
    try {
      await deleteMcpServer(name);
      void load();
    } catch {
      toast({ title: 'Error', description: 'Could not delete the server. Please try again.', variant: 'destructive' });
    }
  };
  const addMenu = (
    <div className="flex gap-2">
      <Button small onClick={() => setManual(true)}>
        Add Manually
      </Button>
      <Button small onClick={() => setMarket(true)}>
        Add from Marketplace
      </Button>
    </div>
  );
  const needle = marketSearch.trim().toLowerCase();
  const shown = (entries ?? []).filter((e) => !needle || `${e.name ?? ''} ${e.description ?? ''}`.toLowerCase().includes(needle));

  if (market)
    return (
      <div className="space-y-2 text-sm">
        <div className="flex items-center gap-2">
          <Button small onClick={() => setMarket(false)}>
            ‹ MCP
          </Button>
          <span className="font-medium">Marketplace</span>
        </div>
        <Input aria-label="Search" placeholder="Search" value={marketSearch} onChange={(e) => setMarketSearch(e.target.value)} />
        {entries === null ? (
          <div className="text-muted-foreground">Loading marketplace...</div>
        ) : shown.length === 0 ? (
          <div className="text-muted-foreground">{`No MCP tools found${needle ? ` matching "${marketSearch}"` : ''}`}</div>
        ) : (
          <ul className="space-y-1">
            {shown.map((e) => (
              <li key={e.slug}>
                <button type="button" className="w-full rounded border border-border p-2 text-left hover:bg-muted" onClick={() => setPreview(e)}>
                  <div className="flex items-center gap-2">
                    <span className="font-medium">{e.name ?? e.slug}</span>
                    <span className="rounded bg-muted px-1 text-xs">{isLocalEntry(e) ? 'Local' : 'Remote'}</span>
                  </div>
                  <div className="text-xs text-muted-foreground">{e.description}</div>
                </button>
              </li>
            ))}
          </ul>
        )}
        <JsonDialog
          open={preview !== null}
          title="JSON Preview"
          initial={preview ? marketplacePreview(preview) : ''}
          confirm="Confirm"
          onClose={() => setPreview(null)}
          onConfirm={async (text) => {
            try {
              await addServers(text, true);
            } catch (e) {
              throw new Error(e instanceof Error && e.message ? e.message : 'Failed to save MCP configuration');
            }
            toast({ title: 'MCP Server Added', description: `${preview?.name ?? preview?.slug ?? ''} has been successfully configured.` });
            setPreview(null);
            setMarket(false);
            void load();
          }}
        />
      </div>
    );

  return (
    <div className="space-y-2 text-sm">
      <div className="flex items-center justify-between">
        <span className="font-medium">MCP Servers</span>
        <div className="relative">
          <Button small onClick={() => setMenu((m) => !m)}>
            Add
          </Button>
          {menu && (
            <div role="menu" className="absolute right-0 z-20 mt-1 w-48 rounded-md border border-border bg-background py-1 shadow-lg">
              {[
                ['Add Manually', () => setManual(true)],
                ['Add From Marketplace', () => setMarket(true)],
              ].map(([label, run]) => (
                <button
                  key={label as string}
                  type="button"
                  role="menuitem"
                  className="block w-full px-3 py-1.5 text-left hover:bg-muted"
                  onClick={() => {
                    setMenu(false);
                    (run as () => void)();
                  }}
                >
                  {label as string}
                </button>
              ))}
            </div>
          )}
        </div>
      </div>
      {servers === null ? (
        <div className="text-muted-foreground">Loading MCP servers...</div>
      ) : Object.keys(servers).length === 0 ? (
        <div className="space-y-2 text-muted-foreground">
          <div>No MCP servers available</div>
          {addMenu}
        </div>
      ) : (
        <ul className="space-y-2">
          {Object.entries(servers).map(([name, c]) => {
            const line = typeof c.url === 'string' && c.url ? c.url : [c.command, ...(Array.isArray(c.args) ? c.args : [])].filter(Boolean).join(' ');
            const env = Object.keys(isObj(c.env) ? c.env : {});
            return (
              <li key={name} data-testid="chat-mcp-server" className="rounded border border-border p-2">
                <div className="flex items-center gap-2">
                  <span className="inline-flex h-5 w-5 items-center justify-center rounded bg-muted text-xs font-bold">{name[0]?.toUpperCase()}</span>
                  <span className="font-medium">{name}</span>
                  <span className="text-xs text-muted-foreground">{String(c.transport ?? '')}</span>
                  <span className="text-xs">{c.enabled ? 'Enabled' : 'Disabled'}</span>
                  <span className="ml-auto flex items-center gap-1">
                    <Toggle label={`${name} enabled`} checked={c.enabled === true} onChange={(on) => void flip(name, on)} />
                    <Button small aria-label={`Delete ${name}`} onClick={() => void remove(name)}>
                      ×
                    </Button>
                  </span>
                </div>
                <div className="font-mono text-xs text-muted-foreground">{line || 'No configuration available'}</div>
                {env.length > 0 && <div className="text-xs">{`Environment variables: ${env.join(', ')}`}</div>}
              </li>
            );
          })}
        </ul>
      )}
      <JsonDialog
        open={manual}
        title="Add Manually"
        note={
          <p className="text-muted-foreground">
            Configure your MCP server manually by editing the JSON below.{' '}
            <button type="button" className="text-primary" onClick={() => void openExternalUrl(MCP_DOCS_URL)}>
              Learn More
            </button>
          </p>
        }
        initial={'{\n  "mcpServers": {}\n}'}
        confirm="Save Configuration"
        onClose={() => setManual(false)}
        onConfirm={async (text) => {
          await addServers(text, false);
          toast({ title: 'MCP Configuration Added', description: 'Manual MCP configuration has been successfully saved.' });
          setManual(false);
          void load();
        }}
      />
    </div>
  );
}

// ---- Context and rules ------------------------------------------------------

const KUBEIGNORE_EXAMPLE = `# Resources the assistant should not read.
namespace: kube-system
namespace: monitoring
# kind: Secret
# gvk: apps/v1/Deployment
# gvkn: apps/v1/Deployment/legacy-app
# label: app=internal
# annotation: zephranox.dev/ignore=true
`;

function ContentEditor({ label, initial, placeholder, saveLabel, onSave, onCancel, language }: { label: string; initial: string; placeholder?: string; saveLabel: string; onSave(text: string): void; onCancel(): void; language: string }) {
  const [text, setText] = useState(initial);
  return (
    <div className="space-y-2">
      <div className="font-medium">{label}</div>
      {placeholder && !text && <div className="text-xs text-muted-foreground">{placeholder}</div>}
      <YamlEditor value={text} onChange={setText} language={language} height={200} assistant={false} ariaLabel={label} />
      <div className="flex gap-2">
        <Button small variant="primary" disabled={!text.trim()} onClick={() => onSave(text.trim())}>
          {saveLabel}
        </Button>
        <Button small onClick={onCancel}>
          Cancel
        </Button>
      </div>
    </div>
  );
}

function ContextTab() {
  const [content, setContent] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  useEffect(() => {
    kubeignore.get().then((r) => setContent(r.content ?? ''), () => setContent(''));
  }, []);
  const save = async (text: string) => {
    try {
      await kubeignore.put(text);
      setContent(text);
      setEditing(null);
    } catch {
      toast({ title: 'Error', description: 'Failed to save .kubeignore', variant: 'destructive' });
    }
  };
  return (
    <div className="space-y-2 text-sm">
      <div className="font-medium">Ignore Resources</div>
      {editing !== null ? (
        <ContentEditor label=".kubeignore" initial={editing} saveLabel="Save .kubeignore" language="plaintext" onSave={(t) => void save(t)} onCancel={() => setEditing(null)} />
      ) : content ? (
        <div>
          <div className="flex items-center justify-between">
            <span className="font-mono text-xs">.kubeignore</span>
            <Button small onClick={() => setEditing(content)}>
              Edit
            </Button>
          </div>
          <pre className="mt-1 whitespace-pre-wrap rounded bg-muted p-2 text-xs" data-testid="kubeignore">
            {content}
          </pre>
        </div>
      ) : (
        <Button small onClick={() => setEditing(KUBEIGNORE_EXAMPLE)}>
          Configure ignored Resources
        </Button>
      )}
      <p className="text-xs text-muted-foreground">Supported rule types: namespace:, kind:, name:, file:, gvk:, gvkname:</p>
    </div>
  );
}

function RuleBlock({ kind, doc }: { kind: 'user' | 'cluster'; doc: typeof userRules }) {
  const file = `${kind}_rules.md`;
  const [content, setContent] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  useEffect(() => {
    doc.get().then((r) => setContent(r.content ?? ''), () => setContent(''));
  }, [doc]);
  const write = async (text: string) => {
    try {
      await doc.put(text.trim());
      setContent(text.trim());
      setEditing(null);
    } catch {
      toast({ title: 'Error', description: `Failed to save ${file}`, variant: 'destructive' });
    }
  };
  return (
    <div className="space-y-2" data-testid={`rules-${kind}`}>
      <div className="font-medium">{kind === 'user' ? 'User Rules' : 'Cluster Rules'}</div>
      {kind === 'cluster' && (
        <p className="text-xs text-muted-foreground">Create the .zephranox/rules/cluster_rules.md file within a project to define the rules Zephranox should follow when conversing in the current project.</p>
      )}
      {editing !== null ? (
        <ContentEditor
          label={content ? file : kind === 'user' ? 'User Rule' : 'Cluster Rule'}
          initial={editing}
          placeholder={`Enter your ${kind} rule here...`}
          saveLabel={content ? 'Save' : 'Save Rule'}
          language="markdown"
          onSave={(t) => void write(t)}
          onCancel={() => setEditing(null)}
        />
      ) : content ? (
        <div>
          <div className="flex items-center justify-between">
            <span className="font-mono text-xs">{file}</span>
            <span className="flex gap-1">
              <Button small onClick={() => setEditing(content)}>
                Edit
              </Button>
              <Button small aria-label={`Delete ${file}`} onClick={() => void write('')}>
                Delete
              </Button>
            </span>
          </div>
          <pre className="mt-1 whitespace-pre-wrap rounded bg-muted p-2 text-xs">{content}</pre>
        </div>
      ) : (
        <Button small onClick={() => setEditing('')}>
          {`Create ${file}`}
        </Button>
      )}
    </div>
  );
}

export function ChatSettingsView() {
  return (
    <Tabs.Root defaultValue="agents" className="flex min-h-0 flex-1 flex-col">
      <Tabs.List className="flex gap-1 border-b border-border px-2 pb-1">
        {['Agents', 'MCP', 'Context', 'Rules'].map((t) => (
          <Tabs.Trigger key={t} value={t.toLowerCase()} className={TAB}>
            {t}
          </Tabs.Trigger>
        ))}
      </Tabs.List>
      <div className="min-h-0 flex-1 overflow-y-auto p-3">
        <Tabs.Content value="agents">
          <AgentsTab />
        </Tabs.Content>
        <Tabs.Content value="mcp">
          <McpTab />
        </Tabs.Content>
        <Tabs.Content value="context">
          <ContextTab />
        </Tabs.Content>
        <Tabs.Content value="rules" className="space-y-4">
          <RuleBlock kind="user" doc={userRules} />
          <RuleBlock kind="cluster" doc={clusterRules} />
        </Tabs.Content>
      </div>
    </Tabs.Root>
  );
}
