// The Kube spotlight (Cmd/Ctrl+K): finds cluster resources, runs kubectl through the
// orchestrator, switches the cluster, toggles MCP servers and jumps to screens.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import { useCluster } from '@/clusters/ClusterProvider';
import { executeCommand, getMcpConfig, updateMcpConfig } from '@/orchestrator/client';
import { isRecord } from '@/service/failures';
import { searchResources, type SearchResult } from '@/service/search';
import {
  colourLine,
  describeCommand,
  EXPLORER_ENTRIES,
  filterCommands,
  filterEntries,
  filterOutput,
  getCommand,
  hintOf,
  matchShortcuts,
  modeFor,
  parseQuery,
  resultAddress,
  shortenKubectl,
  SYSTEM_ENTRIES,
  type Shortcut,
} from './spotlight';

interface Output {
  command: string;
  output: string;
  success: boolean;
}
interface McpServer {
  name: string;
  enabled: boolean;
  transport?: string;
  connected?: boolean;
  command?: string;
  args?: string[];
  url?: string;
  tools_count?: number;
}

const TONES: Record<string, string> = {
  header: 'font-semibold text-sky-400',
  col0: 'text-emerald-400',
  col1: 'text-sky-400',
  col2: 'text-amber-400',
  col3: 'text-pink-400',
  col4: 'text-violet-400',
  col5: 'text-orange-400',
  plain: '',
};

function OutputText({ text }: { text: string }) {
  return (
    <pre className="max-h-64 overflow-auto whitespace-pre text-xs">
      {text.split('\n').map((line, i) => (
        <div key={i}>
          {colourLine(line, i).map((s, j) => (
            <span key={j} className={TONES[s.tone] ?? ''}>
              {s.text}
            </span>
          ))}
        </div>
      ))}
    </pre>
  );
}

// How long typing must pause before the spotlight searches.
export const SEARCH_PAUSE_MS = 250;

// The resource search of one text: sent once typing pauses, and a search
// still running is aborted when a newer one starts. A failed search keeps
// its error, so that it is never shown as an empty result.
function useResults(cluster: string | null, text: string, namespace: string | null, resourceType: string | undefined, enabled: boolean) {
  const [results, setResults] = useState<SearchResult[]>([]);
  const [searching, setSearching] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setError(null);
    if (!enabled || !cluster || text === '') {
      setResults([]);
      setSearching(false);
      return;
    }
    const abort = new AbortController();
    setSearching(true);
    const timer = setTimeout(() => {
      searchResources(cluster, text, 5, resourceType, namespace ? [namespace] : undefined, abort.signal)
        .then((r) => {
          if (abort.signal.aborted) return;
          setResults(r.results);
          setSearching(false);
        })
        .catch((e: unknown) => {
          if (abort.signal.aborted) return;
          console.error('resource search failed', e);
          setResults([]);
          setError(e instanceof Error && e.message ? e.message : 'Failed to search resources');
          setSearching(false);
        });
    }, SEARCH_PAUSE_MS);
    return () => {
      clearTimeout(timer);
      abort.abort();
    };
  }, [cluster, text, namespace, resourceType, enabled]);
  return { results, searching, error };
}

export function KubeSpotlight() {
  const navigate = useNavigate();
  const { contexts, currentContext, setCurrentContext } = useCluster();
  const cluster = currentContext?.name ?? null;
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [settled, setSettled] = useState('');
  const [mode, setMode] = useState<Shortcut | null>(null);
  const [modeInput, setModeInput] = useState('');
  const [highlight, setHighlight] = useState(0);
  const [arrowed, setArrowed] = useState(false);
  const [output, setOutput] = useState<Output | null>(null);
  const [running, setRunning] = useState(false);
  const [fullscreen, setFullscreen] = useState(false);
  const [pulse, setPulse] = useState(false);
  const [servers, setServers] = useState<McpServer[]>([]);
  const input = useRef<HTMLInputElement>(null);
  const outputShown = useRef(false);
  outputShown.current = output !== null;

  const close = () => {
    setOpen(false);
    setQuery('');
    setSettled('');
    setMode(null);
    setModeInput('');
    setOutput(null);
    setFullscreen(false);
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const mod = event.metaKey || event.ctrlKey;
      if (mod && event.key.toLowerCase() === 'k') {
        event.preventDefault();
        setOpen((o) => {
          if (o) close();
          return !o;
        });
      } else if (event.key === 'Escape') {
        // With a command's output shown, Esc hides the output and keeps the spotlight.
        if (outputShown.current) setOutput(null);
        else close();
      } else if (mod && event.key.toLowerCase() === 'd' && !event.shiftKey) {
        event.preventDefault();
        navigate('/');
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [navigate]);

  const readServers = () => {
    getMcpConfig()
      .then((c) => {
        const list = isRecord(c.mcpServers) ? c.mcpServers : {};
        setServers(Object.entries(list).map(([name, v]) => ({ name, ...(isRecord(v) ? v : {}), enabled: isRecord(v) && v.enabled === true }) as McpServer));
      })
      .catch(() => setServers([]));
  };

  useEffect(() => {
    if (!open) return;
    readServers();
    setTimeout(() => input.current?.focus(), 0);
  }, [open]);

  useEffect(() => {
    const t = setTimeout(() => setSettled(query), 300);
    return () => clearTimeout(t);
  }, [query]);

  const parsed = parseQuery(query);
  const match = useMemo(() => matchShortcuts(settled), [settled]);
  const hint = hintOf(match);
  const typeMode = mode?.resourceType;
  const showResources = mode === null && (parsed.text !== '' || query.includes('@')) && query.trim().length >= 2 && output === null;
  const main = useResults(cluster, parsed.text, parsed.namespace, undefined, open && showResources);
  const typed = useResults(cluster, modeInput.trim(), null, typeMode, open && typeMode !== undefined);

  const enter = (m: Shortcut) => {
    setMode(m);
    setModeInput('');
    setHighlight(0);
    setArrowed(false);
    setPulse(true);
    setTimeout(() => setPulse(false), 300);
    if (m.shortcut === 'mcp') readServers();
  };

  const run = async (command: string, filter = '') => {
    if (!cluster) return;
    setRunning(true);
    try {
      const r = await executeCommand(cluster, command);
      setOutput({ command: r.command ?? command, output: filterOutput(r.output ?? '', filter), success: r.success });
    } catch (e) {
      setOutput({ command, output: `Failed to execute command: ${e instanceof Error ? e.message : String(e)}`, success: false });
    } finally {
      setRunning(false);
    }
  };

  const openResult = (r: SearchResult) => {
    navigate(resultAddress(r));
    close();
  };

  const contextRows = contexts.filter((c) => c.name.toLowerCase().includes(modeInput.toLowerCase()));
  const serverRows = servers.filter((s) => s.name.toLowerCase().includes(modeInput.toLowerCase()));

  const toggleServer = async (name: string, enabled: boolean) => {
    setServers((list) => list.map((s) => (s.name === name ? { ...s, enabled } : s)));
    try {
      const config = await getMcpConfig();
      const list = isRecord(config.mcpServers) ? config.mcpServers : {};
      const entry = isRecord(list[name]) ? list[name] : {};
      await updateMcpConfig({ ...config, mcpServers: { ...list, [name]: { ...entry, enabled } } });
    } catch {
      setServers((list) => list.map((s) => (s.name === name ? { ...s, enabled: !enabled } : s)));
    }
  };

  const onInputKey = (event: ReactKeyboardEvent<HTMLInputElement>) => {
    if (mode === null) {
      if (event.key === 'Tab' || event.key === 'Enter') {
        const m = modeFor(matchShortcuts(event.key === 'Enter' && query === '' ? '' : settled === query ? settled : query));
        if (m) {
          event.preventDefault();
          enter(m);
        }
      }
      return;
    }
    const rows = mode.shortcut === 'ctx' ? contextRows.length : mode.shortcut === 'mcp' ? serverRows.length : typed.results.length;
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      setArrowed(true);
      setHighlight((h) => (rows === 0 ? 0 : (h + (event.key === 'ArrowDown' ? 1 : rows - 1)) % rows));
    } else if (event.key === 'Backspace' && modeInput === '') {
      event.preventDefault();
      if (mode.shortcut === 'ctx') setQuery('');
      setMode(null);
    } else if (event.key === 'Enter') {
      event.preventDefault();
      if (mode.shortcut === 'ctx') {
        const c = contextRows[highlight];
        if (c) {
          setCurrentContext(c);
          close();
        }
      } else if (mode.shortcut === 'mcp') {
        close();
      } else {
        const filter = modeInput.trim();
        void run(getCommand(mode.shortcut), filter);
        setMode(null);
      }
    } else if (typeMode && arrowed && (event.key === 'd' || event.key === 'D' || event.key === 'v' || event.key === 'V')) {
      const r = typed.results[highlight];
      if (!r) return;
      event.preventDefault();
      if (event.key.toLowerCase() === 'v') openResult(r);
      else void run(describeCommand(r, currentContext?.meta_data?.originalName ?? cluster ?? ''));
    } else if ((event.key === 'f' || event.key === 'F') && output && arrowed) {
      event.preventDefault();
      setFullscreen(true);
    }
  };

  if (!open) return null;
  const commands = mode === null ? filterCommands(settled) : [];
  const explorer = mode === null ? filterEntries(EXPLORER_ENTRIES, settled, 3) : [];
  const system = mode === null ? filterEntries(SYSTEM_ENTRIES, settled, 5) : [];
  const resultRows = (rows: SearchResult[], highlighted: number | null) =>
    rows.map((r, i) => (
      <li key={`${r.namespace}/${r.resourceType}/${r.resourceName}`}>
        <button
          type="button"
          data-testid="spotlight-result"
          className={`flex w-full items-center gap-2 rounded px-2 py-1 text-left text-sm hover:bg-muted ${highlighted === i ? 'bg-muted' : ''}`}
          onClick={() => openResult(r)}
        >
          <span className="font-medium">{r.resourceName}</span>
          <span className="text-xs text-muted-foreground">{r.resourceType}</span>
          {r.namespaced && <span className="text-xs text-muted-foreground">namespace: {r.namespace}</span>}
          {highlighted === i && (
            <span className="ml-auto text-xs text-muted-foreground">
              <kbd>D</kbd> describe <kbd>V</kbd> view
            </span>
          )}
        </button>
      </li>
    ));

  return (
    <div className="fixed inset-0 z-50 flex items-start justify-center bg-black/50 pt-24" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div role="dialog" aria-label="Kube Spotlight" className={`w-[min(760px,92vw)] rounded-lg border border-border bg-background p-3 text-foreground shadow-2xl ${pulse ? 'animate-pulse' : ''}`}>
        <div className="flex items-center gap-2">
          {mode && (
            <span className="rounded px-1.5 py-0.5 text-xs font-semibold" style={{ background: mode.color }}>
              {mode.title}
            </span>
          )}
          <input
            ref={input}
            aria-label="Spotlight query"
            className="min-w-0 flex-1 bg-transparent py-1 outline-none placeholder:text-muted-foreground"
            placeholder={mode === null ? 'Kube Spotlight Search' : mode.shortcut === 'ctx' ? 'Search contexts...' : mode.shortcut === 'mcp' ? 'Search MCP servers...' : `Search ${mode.title}...`}
            value={mode === null ? query : modeInput}
            onChange={(e) => {
              if (mode === null) {
                setQuery(e.target.value);
              } else {
                setModeInput(e.target.value);
                setArrowed(false);
                setHighlight(0);
              }
            }}
            onKeyDown={onInputKey}
          />
          {mode === null && hint && (
            <span className="shrink-0 text-xs text-muted-foreground" data-testid="spotlight-hint">
              {hint.description} <kbd className="rounded border border-border px-1">Tab</kbd>
            </span>
          )}
        </div>
        <div className="mt-2 max-h-[60vh] overflow-auto">
          {running && <p className="text-sm text-muted-foreground">Executing command...</p>}
          {output && (
            <section aria-label="Command output" className="rounded border border-border p-2">
              <div className="flex items-center gap-2 text-xs text-muted-foreground">
                <span>bash</span>
                <button type="button" className="ml-auto" onClick={() => void navigator.clipboard?.writeText(output.output)}>
                  Copy
                </button>
                {output.output !== '' && (
                  <button type="button" onClick={() => setFullscreen(true)}>
                    Expand
                  </button>
                )}
                <button type="button" onClick={() => setOutput(null)}>
                  <kbd>Esc</kbd> close output
                </button>
              </div>
              <OutputText text={output.output} />
            </section>
          )}
          {mode === null && showResources && (
            <section aria-label="Resources">
              <h3 className="text-xs font-semibold text-muted-foreground">Resources</h3>
              {main.searching && <p className="text-sm text-muted-foreground">Searching...</p>}
              {!main.searching && main.error !== null && (
                <p role="alert" className="text-sm text-red-500">
                  Search failed: {main.error}
                </p>
              )}
              {!main.searching && main.error === null && main.results.length === 0 && <p className="text-sm text-muted-foreground">No resources found for "{parsed.text}"</p>}
              <ul>{resultRows(main.results, null)}</ul>
            </section>
          )}
          {typeMode && (
            <section aria-label={mode?.title}>
              {typed.searching && <p className="text-sm text-muted-foreground">Searching...</p>}
              {!typed.searching && typed.error !== null && (
                <p role="alert" className="text-sm text-red-500">
                  Search failed: {typed.error}
                </p>
              )}
              {!typed.searching && typed.error === null && modeInput.trim() !== '' && typed.results.length === 0 && (
                <p className="text-sm text-muted-foreground">No resources found for "{modeInput.trim()}"</p>
              )}
              <ul>{resultRows(typed.results, arrowed ? highlight : null)}</ul>
            </section>
          )}
          {mode?.shortcut === 'ctx' && (
            <section aria-label="Kubernetes Contexts">
              <h3 className="text-xs font-semibold text-muted-foreground">Kubernetes Contexts</h3>
              {contextRows.length === 0 && <p className="text-sm">No contexts found matching "{modeInput}"</p>}
              <ul>
                {contextRows.map((c, i) => (
                  <li key={c.name}>
                    <button
                      type="button"
                      className={`flex w-full gap-2 rounded px-2 py-1 text-left text-sm ${i === highlight ? 'bg-muted' : ''}`}
                      onClick={() => {
                        setCurrentContext(c);
                        close();
                      }}
                    >
                      <span className="font-medium">{c.name}</span>
                      <span className="text-xs text-muted-foreground">{c.server}</span>
                      {c.name === cluster && <span className="ml-auto text-xs">✓</span>}
                    </button>
                  </li>
                ))}
              </ul>
              <p className="mt-1 text-xs text-muted-foreground">
                <kbd>Esc</kbd> to close
              </p>
            </section>
          )}
          {mode?.shortcut === 'mcp' && (
            <section aria-label="MCP Servers">
              <h3 className="text-xs font-semibold text-muted-foreground">MCP Servers</h3>
              {serverRows.length === 0 && <p className="text-sm">No MCP servers found matching "{modeInput}"</p>}
              <ul>
                {serverRows.map((s) => (
                  <li key={s.name} className="flex items-center gap-2 px-2 py-1 text-sm">
                    <span className={s.connected ? 'text-emerald-500' : 'text-muted-foreground'}>●</span>
                    <button type="button" className="font-medium" onClick={close}>
                      {s.name}
                    </button>
                    <span className="text-xs">{s.enabled ? 'Enabled' : 'Disabled'}</span>
                    <span className="text-xs text-muted-foreground">{s.transport}</span>
                    <span className="truncate text-xs text-muted-foreground">
                      {s.transport === 'stdio' ? [s.command, ...(s.args ?? [])].join(' ') : s.url}
                    </span>
                    {typeof s.tools_count === 'number' && <span className="text-xs">{s.tools_count} tools</span>}
                    <input
                      type="checkbox"
                      role="switch"
                      aria-label={`Toggle ${s.name}`}
                      className="ml-auto"
                      checked={s.enabled}
                      onChange={(e) => void toggleServer(s.name, e.target.checked)}
                    />
                  </li>
                ))}
              </ul>
            </section>
          )}
          {commands.length > 0 && (
            <section aria-label="Command">
              <h3 className="text-xs font-semibold text-muted-foreground">Command</h3>
              {commands.map((c) => (
                <button key={c} type="button" className="block w-full rounded px-2 py-1 text-left text-sm hover:bg-muted" onClick={() => void run(c)}>
                  {c}
                </button>
              ))}
            </section>
          )}
          {explorer.length > 0 && (
            <section aria-label="Explorer">
              <h3 className="text-xs font-semibold text-muted-foreground">Explorer</h3>
              {explorer.map((e) => (
                <button key={e.address} type="button" className="block w-full rounded px-2 py-1 text-left text-sm hover:bg-muted" onClick={() => { navigate(e.address); close(); }}>
                  {e.title} <span className="text-xs text-muted-foreground">{e.description}</span>
                </button>
              ))}
            </section>
          )}
          {system.length > 0 && (
            <section aria-label="System">
              <h3 className="text-xs font-semibold text-muted-foreground">System</h3>
              {system.map((e) => (
                <button key={e.title} type="button" className="block w-full rounded px-2 py-1 text-left text-sm hover:bg-muted" onClick={() => { navigate(e.address); close(); }}>
                  {e.title} <span className="text-xs text-muted-foreground">{e.description}</span>
                </button>
              ))}
            </section>
          )}
        </div>
      </div>
      {fullscreen && output && (
        <div role="dialog" aria-label="Command Output" className="fixed inset-8 z-50 overflow-auto rounded-lg border border-border bg-background p-4">
          <h2 className="font-semibold">Command Output</h2>
          <p className="font-mono text-xs">{shortenKubectl(output.command)}</p>
          <OutputText text={output.output} />
          <div className="mt-2 flex gap-2">
            <button type="button" disabled={running} onClick={() => void run(output.command)}>
              {running ? 'Running...' : 'Run Again'}
            </button>
            <button type="button" onClick={() => setFullscreen(false)}>
              Close
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
