// "/settings/mcp": the MCP servers with their state and tools, and the
// add/edit dialog. A save changes only the server edited; environment
// values are never shown back.
import { useCallback, useEffect, useState } from 'react';
import { deleteMcpServer, getMcpConfig, listMcpServers, listMcpServerTools, updateMcpConfig } from '@/orchestrator';
import { toast } from '@/shared/notices/use-toast';
import { Button, Dialog, Input } from '@/ui/dialog';
import { mergeServer, type EditedServer } from './settings-rules';

interface ServerState {
  name: string;
  type?: string;
  url?: string;
  command?: string;
  args?: string[];
  env?: Record<string, string>;
  connected?: boolean;
  tools_count?: number;
  error?: string;
}
interface Tool {
  name: string;
  description?: string;
}

const errorText = (e: unknown) => (e instanceof Error && e.message ? e.message : 'Unknown error occurred');

function Tools({ server, reloaded }: { server: ServerState; reloaded: number }) {
  const [tools, setTools] = useState<Tool[] | null | undefined>(undefined);
  const wanted = server.connected === true && (server.tools_count ?? 0) > 0;
  useEffect(() => {
    if (!wanted) return;
    setTools(undefined);
    listMcpServerTools(server.name)
      .then((list) => setTools(Array.isArray(list) ? (list as Tool[]) : []))
      .catch(() => setTools(null));
  }, [wanted, server.name, reloaded]);
  if (!wanted) return <div className="text-xs text-muted-foreground">No tools available</div>;
  if (tools === undefined) return <div className="text-xs text-muted-foreground">Loading tools...</div>;
  if (tools === null) return <div className="text-xs text-muted-foreground">No tools information available</div>;
  if (tools.length === 0) return <div className="text-xs text-muted-foreground">No tools available</div>;
  return (
    <ul className="space-y-1 text-xs" aria-label={`Tools of ${server.name}`}>
      {tools.map((t) => (
        <li key={t.name}>
          <span className="font-mono font-medium">{t.name}</span>
          <span className="text-muted-foreground">{` — ${t.description || 'No description available'}`}</span>
        </li>
      ))}
    </ul>
  );
}

interface EnvRow {
  name: string;
  // Undefined: the stored value, kept and never shown.
  value: string | undefined;
}

function ServerDialog({ editing, onClose, onSaved }: { editing: ServerState | 'new' | null; onClose(): void; onSaved(): void }) {
  const existing = editing && editing !== 'new' ? editing : null;
  const [name, setName] = useState('');
  const [type, setType] = useState<'sse' | 'command'>('command');
  const [url, setUrl] = useState('');
  const [command, setCommand] = useState('');
  const [args, setArgs] = useState('');
  const [env, setEnv] = useState<EnvRow[]>([]);
  const [showEnv, setShowEnv] = useState(false);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    if (!editing) return;
    setName(existing?.name ?? '');
    setType(existing && existing.type !== 'stdio' ? 'sse' : 'command');
    setUrl(existing?.url ?? '');
    setCommand(existing?.command ?? '');
    setArgs((existing?.args ?? []).join(' '));
    setEnv(Object.keys(existing?.env ?? {}).map((n) => ({ name: n, value: undefined })));
    setShowEnv(false);
  }, [editing, existing]);

  const missing = (description: string) => toast({ title: 'Missing information', description, variant: 'destructive' });
  const save = async () => {
    if (!name.trim()) return missing('Please provide a name for the MCP server.');
    if (type === 'sse' && !url.trim()) return missing('Please provide a URL for the remote MCP server.');
    if (type === 'command' && !command.trim()) return missing('Please provide a command for the process MCP server.');
    setSaving(true);
    try {
      const config = await getMcpConfig();
      const stored = ((config.mcpServers ?? {}) as Record<string, { env?: Record<string, string> }>)[existing?.name ?? name.trim()]?.env ?? {};
      const envValues: Record<string, string> = {};
      for (const row of env) {
        if (!row.name.trim()) continue;
        const value = row.value ?? stored[row.name];
        if (value !== undefined) envValues[row.name.trim()] = value;
      }
      const edited: EditedServer = { name: name.trim(), type, url: url.trim(), command: command.trim(), args, env: envValues, ...(existing ? { originalName: existing.name } : {}) };
      await updateMcpConfig(mergeServer(config, edited));
      toast({ title: 'MCP servers saved', description: 'Your MCP server configuration has been updated.' });
      onSaved();
    } catch {
      toast({ title: 'Error saving servers', description: 'Could not save MCP server configuration. Please try again.', variant: 'destructive' });
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog open={editing !== null} onOpenChange={(o) => !o && onClose()} title={existing ? 'Edit MCP Server' : 'Add MCP Server'}>
      <div className="space-y-3 text-sm">
        <label className="block font-medium" htmlFor="mcp-name">
          Name
        </label>
        <Input id="mcp-name" value={name} onChange={(e) => setName(e.target.value)} />
        <label className="block font-medium" htmlFor="mcp-type">
          Type
        </label>
        <select id="mcp-type" className="w-full rounded-md border border-border bg-background px-3 py-1.5" value={type} onChange={(e) => setType(e.target.value as 'sse' | 'command')}>
          <option value="sse">sse</option>
          <option value="command">command</option>
        </select>
        {type === 'sse' ? (
          <>
            <label className="block font-medium" htmlFor="mcp-url">
              Server URL
            </label>
            <Input id="mcp-url" placeholder="URL to SSE endpoint (e.g., http://localhost:8082/sse)" value={url} onChange={(e) => setUrl(e.target.value)} />
          </>
        ) : (
          <>
            <label className="block font-medium" htmlFor="mcp-command">
              Command
            </label>
            <Input id="mcp-command" placeholder="Command (e.g., npx, python)" value={command} onChange={(e) => setCommand(e.target.value)} />
            <label className="block font-medium" htmlFor="mcp-args">
              Arguments (space separated)
            </label>
            <Input id="mcp-args" value={args} onChange={(e) => setArgs(e.target.value)} />
            <div className="flex items-center justify-between">
              <span className="font-medium">Environment Variables</span>
              <Button small onClick={() => setShowEnv((s) => !s)}>
                {showEnv ? 'Hide' : 'Show'}
              </Button>
            </div>
            {showEnv && (
              <div className="space-y-2">
                {env.map((row, i) => (
                  <div key={i} className="flex gap-2">
                    <Input aria-label="Variable name" value={row.name} onChange={(e) => setEnv((rows) => rows.map((r, j) => (j === i ? { ...r, name: e.target.value } : r)))} />
                    <Input
                      aria-label="Variable value"
                      type="password"
                      placeholder={row.value === undefined ? 'Saved value (unchanged)' : ''}
                      value={row.value ?? ''}
                      onChange={(e) => setEnv((rows) => rows.map((r, j) => (j === i ? { ...r, value: e.target.value } : r)))}
                    />
                    <Button small aria-label="Remove variable" onClick={() => setEnv((rows) => rows.filter((_, j) => j !== i))}>
                      ×
                    </Button>
                  </div>
                ))}
                <Button small onClick={() => setEnv((rows) => [...rows, { name: `ENV_VAR_${rows.length + 1}`, value: '' }])}>
                  Add Environment Variable
                </Button>
              </div>
            )}
          </>
        )}
        <div className="flex justify-end gap-2 pt-2">
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="primary" disabled={saving} onClick={() => void save()}>
            Save
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

export function McpScreen() {
  const [servers, setServers] = useState<ServerState[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [editing, setEditing] = useState<ServerState | 'new' | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [reloads, setReloads] = useState<Record<string, number>>({});

  const load = useCallback(async (announce = false) => {
    try {
      const list = (await listMcpServers()) as ServerState[];
      setServers(Array.isArray(list) ? list : []);
      setFailed(false);
      if (announce) toast({ title: 'Servers reloaded', description: `Successfully reloaded ${list.length} MCP servers.` });
    } catch {
      if (announce) toast({ title: 'Failed to reload servers', description: 'Could not reload MCP servers. Please try again.', variant: 'destructive' });
      else {
        setFailed(true);
        toast({ title: 'Error loading MCP servers', description: 'Could not load MCP server configuration. Please try again.', variant: 'destructive' });
      }
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const reloadOne = async (s: ServerState) => {
    toast({ title: 'Reloading server', description: `Reloading server configuration for ${s.name}...` });
    try {
      const tools = await listMcpServerTools(s.name);
      const count = Array.isArray(tools) ? tools.length : 0;
      setServers((list) => (list ?? []).map((x) => (x.name === s.name ? { ...x, connected: true, tools_count: count } : x)));
      setReloads((r) => ({ ...r, [s.name]: (r[s.name] ?? 0) + 1 }));
      toast({ title: 'Server reloaded', description: `Successfully refreshed ${s.name} with ${count} tools.` });
    } catch (e) {
      toast({ title: 'Failed to reload server', description: errorText(e), variant: 'destructive' });
    }
  };
  const remove = async (name: string) => {
    setDeleting(null);
    try {
      await deleteMcpServer(name);
      setServers((list) => (list ?? []).filter((x) => x.name !== name));
      toast({ title: 'Server deleted', description: `MCP server "${name}" was deleted successfully.` });
    } catch {
      toast({ title: 'Error deleting server', description: 'Could not delete the server. Please try again.', variant: 'destructive' });
    }
  };

  return (
    <div className="space-y-4 p-6">
      <div className="flex items-center justify-between">
        <div>
          <h1 className="text-2xl font-semibold">MCP Servers</h1>
          <p className="text-sm text-muted-foreground">Servers that give the assistant more tools. New servers start switched off.</p>
        </div>
        <div className="flex gap-2">
          <Button aria-label="Reload all servers" onClick={() => void load(true)}>
            Refresh
          </Button>
          <Button variant="primary" onClick={() => setEditing('new')}>
            Add new MCP server
          </Button>
        </div>
      </div>
      {servers === null ? (
        <div className="text-sm text-muted-foreground">{failed ? 'Could not load MCP server configuration. Please try again.' : 'Loading MCP server configuration...'}</div>
      ) : servers.length === 0 ? (
        <div className="text-sm text-muted-foreground">No MCP servers configured. Add a server to get started.</div>
      ) : (
        <div className="space-y-3">
          {servers.map((s) => (
            <div key={s.name} data-testid="mcp-server" className="rounded-lg border border-border p-4">
              <div className="flex items-center gap-2">
                <span className="font-medium">{s.name}</span>
                <span className="rounded bg-muted px-1.5 text-xs">{s.type === 'stdio' ? 'stdio' : 'sse'}</span>
                <span className={`text-xs ${s.connected ? 'text-green-600' : 'text-muted-foreground'}`}>{s.connected ? `Connected (${s.tools_count ?? 0} tools)` : 'Not connected'}</span>
                <span className="ml-auto flex gap-1">
                  <Button small aria-label={`Edit ${s.name}`} onClick={() => setEditing(s)}>
                    Edit
                  </Button>
                  <Button small aria-label={`Reload ${s.name}`} onClick={() => void reloadOne(s)}>
                    Reload
                  </Button>
                  <Button small aria-label={`Delete ${s.name}`} onClick={() => setDeleting(s.name)}>
                    Delete
                  </Button>
                </span>
              </div>
              <div className="mt-1 font-mono text-xs text-muted-foreground">{s.type === 'stdio' ? [s.command, ...(s.args ?? [])].filter(Boolean).join(' ') : s.url}</div>
              {s.env && Object.keys(s.env).length > 0 && (
                <div className="mt-1 text-xs">
                  {'Environment: '}
                  {Object.keys(s.env).map((n) => (
                    <span key={n} className="mr-1 rounded bg-muted px-1 font-mono" title="Value hidden">
                      {n}
                    </span>
                  ))}
                </div>
              )}
              {s.error && <div className="mt-1 text-xs text-destructive">{s.error}</div>}
              <div className="mt-2">
                <Tools server={s} reloaded={reloads[s.name] ?? 0} />
              </div>
            </div>
          ))}
        </div>
      )}
      <ServerDialog
        editing={editing}
        onClose={() => setEditing(null)}
        onSaved={() => {
          setEditing(null);
          void load();
        }}
      />
      <Dialog open={deleting !== null} onOpenChange={(o) => !o && setDeleting(null)} title="Confirm Delete" description="Are you sure you want to delete this MCP server?">
        <p className="font-mono text-sm">{`"${deleting ?? ''}"`}</p>
        <div className="mt-4 flex justify-end gap-2">
          <Button onClick={() => setDeleting(null)}>Cancel</Button>
          <Button variant="destructive" onClick={() => deleting && void remove(deleting)}>
            Delete
          </Button>
        </div>
      </Dialog>
    </div>
  );
}
