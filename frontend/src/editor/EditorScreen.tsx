// The manifest editor screen: tabs of YAML documents, the theme menu,
// "Create Resource", and the assist panel with the templates, the
// configuration scan and the visual editor's place.
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useReconMode } from '@/app/recon/ReconModeProvider';
import { useCluster } from '@/clusters/ClusterProvider';
import { useNamespace } from '@/clusters/NamespaceProvider';
import { toast } from '@/shared/notices/use-toast';
import { Button, Input } from '@/ui/dialog';
import { createFromYaml, derivedMetadata } from './create';
import { ScanView } from './ScanView';
import { TEMPLATES, templateText, type Template } from './templates';
import { EDITOR_THEMES, useEditorTheme, type EditorTheme } from './themes';
import { YamlEditor } from './YamlEditor';
import { parse } from 'yaml';

interface Tab {
  id: string;
  name: string;
  content: string;
}

const FIRST: Tab = { id: 'tab-1', name: 'resource1.yaml', content: '' };

// Typing names a "resource…" tab after its document, once the document has a name.
export function renamed(tab: Tab, content: string): Tab {
  const { name } = derivedMetadata(content);
  return { ...tab, content, name: tab.name.startsWith('resource') && name ? `${name}.yaml` : tab.name };
}

export function closeTab(tabs: Tab[], id: string, current: string): { tabs: Tab[]; current: string } {
  const rest = tabs.filter((t) => t.id !== id);
  if (rest.length === 0) return { tabs: [FIRST], current: FIRST.id };
  return { tabs: rest, current: current === id ? rest[0]!.id : current };
}

const PANEL_TABS = ['Template', 'Security', 'GUI'] as const;

function templateTabName(template: Template, text: string): string {
  try {
    const doc = parse(text) as { metadata?: { name?: string } } | null;
    if (doc?.metadata?.name) return `${doc.metadata.name}.yaml`;
  } catch {
    // The template's own name below.
  }
  return `${template.name.toLowerCase().replace(/\s+/g, '-')}.yaml`;
}

export function EditorScreen() {
  const navigate = useNavigate();
  const { currentContext } = useCluster();
  const { selectedNamespaces } = useNamespace();
  const { isReconMode } = useReconMode();
  const [theme, setTheme] = useEditorTheme();
  const [tabs, setTabs] = useState<Tab[]>([FIRST]);
  const [current, setCurrent] = useState(FIRST.id);
  const [assist, setAssist] = useState(false);
  const [panel, setPanel] = useState<(typeof PANEL_TABS)[number]>('Template');
  const [width, setWidth] = useState(40);
  const [creating, setCreating] = useState(false);
  const [search, setSearch] = useState('');
  const dragging = useRef(false);
  const frame = useRef<HTMLDivElement | null>(null);
  const tab = tabs.find((t) => t.id === current) ?? tabs[0]!;

  useEffect(() => {
    const move = (event: PointerEvent) => {
      const box = frame.current?.getBoundingClientRect();
      if (!dragging.current || !box) return;
      setWidth(Math.round(100 - Math.min(85, Math.max(30, ((event.clientX - box.left) / box.width) * 100))));
    };
    const up = () => (dragging.current = false);
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
  }, []);

  const setContent = (content: string) => setTabs((list) => list.map((t) => (t.id === tab.id ? renamed(t, content) : t)));

  const create = async () => {
    setCreating(true);
    try {
      toast(await createFromYaml({ content: tab.content, cluster: currentContext?.name, selectedNamespaces, reconMode: isReconMode }));
    } finally {
      setCreating(false);
    }
  };

  const applyTemplate = async (template: Template) => {
    toast({ title: 'Loading Template', description: `Fetching ${template.name}...` });
    try {
      const text = await templateText(template.path);
      setTabs((list) => list.map((t) => (t.id === tab.id ? { ...t, content: text, name: templateTabName(template, text) } : t)));
      toast({ title: 'Template Applied', description: `${template.name} template applied to editor`, variant: 'success' });
    } catch (error) {
      toast({ title: 'Error', description: `Failed to load template: ${error instanceof Error ? error.message : String(error)}`, variant: 'destructive' });
    }
  };

  const needle = search.toLowerCase();
  const shown = TEMPLATES.filter((t) => !needle || t.name.toLowerCase().includes(needle) || t.description.toLowerCase().includes(needle));
  const groups = [...new Set(shown.map((t) => t.group))];

  return (
    <div className="flex min-h-0 flex-1 flex-col gap-2 p-4" data-screen="editor">
      <div className="flex flex-wrap items-center gap-1 border-b border-border pb-1">
        <div role="tablist" aria-label="Documents" className="flex min-w-0 flex-1 flex-wrap gap-1">
          {tabs.map((t) => (
            <span key={t.id} className={`flex items-center rounded ${t.id === tab.id ? 'bg-muted' : ''}`}>
              <button type="button" role="tab" aria-selected={t.id === tab.id} className="px-2 py-1 font-mono text-xs" onClick={() => setCurrent(t.id)}>
                {t.name}
              </button>
              <button
                type="button"
                aria-label={`Close ${t.name}`}
                className="px-1 text-xs text-muted-foreground hover:text-foreground"
                onClick={() => {
                  const next = closeTab(tabs, t.id, tab.id);
                  setTabs(next.tabs);
                  setCurrent(next.current);
                }}
              >
                ×
              </button>
            </span>
          ))}
          <button
            type="button"
            aria-label="New tab"
            className="px-2 text-sm"
            onClick={() => {
              const next = { id: `tab-${Date.now()}`, name: `resource${tabs.length + 1}.yaml`, content: '' };
              setTabs((list) => [...list, next]);
              setCurrent(next.id);
            }}
          >
            +
          </button>
        </div>
        <select
          aria-label="Editor theme"
          className="rounded border border-border bg-background px-1 py-0.5 text-xs"
          value={theme}
          onChange={(e) => (e.target.value === 'more' ? navigate('/settings/appearance') : setTheme(e.target.value as EditorTheme))}
        >
          {EDITOR_THEMES.map((t) => (
            <option key={t} value={t}>
              {t}
            </option>
          ))}
          <option value="more">More Themes</option>
        </select>
        <Button small title="Toggle AI Assistant (⌘+B)" onClick={() => setAssist((v) => !v)}>
          Assist
        </Button>
        <Button small variant="primary" disabled={creating} onClick={() => void create()}>
          {creating ? 'Creating...' : 'Create Resource'}
        </Button>
      </div>
      <div ref={frame} className="flex min-h-0 flex-1">
        <div style={{ width: assist ? `${100 - width}%` : '100%' }} className="min-w-0">
          <YamlEditor key={tab.id} value={tab.content} onChange={setContent} onToggleAssist={() => setAssist((v) => !v)} />
        </div>
        {assist && (
          <>
            <div role="separator" aria-orientation="vertical" aria-label="Resize assist panel" onPointerDown={() => (dragging.current = true)} className="w-1.5 cursor-col-resize bg-border/60 hover:bg-primary/50" />
            <aside style={{ width: `${width}%` }} className="flex min-w-0 flex-col rounded border border-border" aria-label="Assist panel">
              <div role="tablist" className="flex gap-1 border-b border-border p-1 text-xs">
                {PANEL_TABS.map((t) => (
                  <button key={t} type="button" role="tab" aria-selected={panel === t} className={`rounded px-2 py-1 ${panel === t ? 'bg-muted font-medium' : ''}`} onClick={() => setPanel(t)}>
                    {t}
                  </button>
                ))}
              </div>
              <div className="min-h-0 flex-1 overflow-auto">
                {panel === 'Template' && (
                  <div className="space-y-3 p-3">
                    <Input placeholder="Search templates..." aria-label="Search templates..." value={search} onChange={(e) => setSearch(e.target.value)} />
                    {groups.map((group) => (
                      <div key={group}>
                        <h4 className="mb-1 text-xs font-semibold">{group}</h4>
                        <div className="grid gap-1">
                          {shown
                            .filter((t) => t.group === group)
                            .map((t) => (
                              <button key={t.path} type="button" className="rounded border border-border p-2 text-left text-xs hover:bg-muted" onClick={() => void applyTemplate(t)}>
                                <span className="block font-medium">{t.name}</span>
                                <span className="text-muted-foreground">{t.description}</span>
                              </button>
                            ))}
                        </div>
                      </div>
                    ))}
                  </div>
                )}
                {panel === 'Security' && <ScanView key={tab.id} manifest={tab.content} />}
                {panel === 'GUI' && <p className="p-3 text-sm text-muted-foreground">Visual Editor</p>}
              </div>
            </aside>
          </>
        )}
      </div>
    </div>
  );
}
