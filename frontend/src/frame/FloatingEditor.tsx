// The floating resource editor's frame: the round "Create" button and the
// bottom panel with its tabs of YAML documents.
import * as Tooltip from '@radix-ui/react-tooltip';
import { useEffect, useRef, useState } from 'react';
import { useLocation } from 'react-router-dom';
import { useReconMode } from '@/app/recon/ReconModeProvider';
import { useCluster } from '@/clusters/ClusterProvider';
import { useNamespace } from '@/clusters/NamespaceProvider';
import { createFromYaml } from '@/editor/create';
import { toast } from '@/shared/notices/use-toast';
import { Button } from '@/ui/dialog';
import { afterClose, createTooltip, DEFAULT_EDITOR_HEIGHT, editorHeight, newTabName, renamedTab, type EditorTab } from './editor-frame';

const HEIGHT_KEY = 'mini_editor_height';

function storedHeight(): number {
  const value = Number(window.localStorage.getItem(HEIGHT_KEY));
  return Number.isFinite(value) && value > 0 ? value : DEFAULT_EDITOR_HEIGHT;
}

export function FloatingEditor() {
  const { pathname } = useLocation();
  const [open, setOpen] = useState(false);
  const [height, setHeight] = useState(storedHeight);
  const [tabs, setTabs] = useState<EditorTab[]>([]);
  const [current, setCurrent] = useState(-1);
  const nextId = useRef(1);
  const dragging = useRef(false);
  const { currentContext } = useCluster();
  const { selectedNamespaces } = useNamespace();
  const { isReconMode } = useReconMode();
  const [creating, setCreating] = useState(false);

  useEffect(() => {
    const move = (event: PointerEvent) => {
      if (!dragging.current) return;
      const next = editorHeight(window.innerHeight, event.clientY);
      setHeight(next);
      window.localStorage.setItem(HEIGHT_KEY, String(next));
    };
    const up = () => (dragging.current = false);
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
  }, []);

  if (pathname === '/' || pathname.startsWith('/settings')) return null;

  const addTab = () => {
    const tab = { id: nextId.current++, name: newTabName(tabs), content: '' };
    setTabs((list) => [...list, tab]);
    setCurrent(tab.id);
  };
  const openPanel = () => {
    setOpen(true);
    if (tabs.length === 0) addTab();
  };
  const tab = tabs.find((t) => t.id === current);
  // "Apply Changes" creates the tab's object by the editor's create rule.
  const apply = async () => {
    if (!tab) return;
    setCreating(true);
    try {
      toast(await createFromYaml({ content: tab.content, cluster: currentContext?.name, selectedNamespaces, reconMode: isReconMode }));
    } finally {
      setCreating(false);
    }
  };

  return (
    <>
      {!open && (
        <Tooltip.Provider delayDuration={300}>
          <Tooltip.Root>
            <Tooltip.Trigger asChild>
              <button
                type="button"
                aria-label={createTooltip(pathname)}
                onClick={openPanel}
                className="absolute bottom-5 right-5 z-40 flex h-11 w-11 items-center justify-center rounded-full bg-primary text-xl text-primary-foreground shadow-lg hover:opacity-90"
              >
                +
              </button>
            </Tooltip.Trigger>
            <Tooltip.Portal>
              <Tooltip.Content side="left" sideOffset={6} className="z-[60] rounded-md border border-border bg-background px-2 py-1 text-xs text-foreground shadow">
                {createTooltip(pathname)}
              </Tooltip.Content>
            </Tooltip.Portal>
          </Tooltip.Root>
        </Tooltip.Provider>
      )}
      {open && (
        <section aria-label="Editor" style={{ height }} className="fixed inset-x-0 bottom-7 z-40 flex flex-col border-t border-border bg-background text-foreground shadow-2xl">
          <div
            role="separator"
            aria-orientation="horizontal"
            aria-label="Resize editor"
            onPointerDown={() => (dragging.current = true)}
            className="h-1.5 cursor-row-resize bg-border/60 hover:bg-primary/50"
          />
          <div className="flex items-center gap-1 border-b border-border px-2 py-1 text-sm">
            <span className="mr-2 font-semibold">Editor</span>
            <div role="tablist" aria-label="Documents" className="flex min-w-0 flex-1 gap-1 overflow-x-auto">
              {tabs.map((t) => (
                <span key={t.id} className={`flex items-center rounded ${t.id === current ? 'bg-muted' : ''}`}>
                  <button type="button" role="tab" aria-selected={t.id === current} className="px-2 py-0.5 font-mono text-xs" onClick={() => setCurrent(t.id)}>
                    {t.name}
                  </button>
                  <button
                    type="button"
                    aria-label={`Close ${t.name}`}
                    className="px-1 text-xs text-muted-foreground hover:text-foreground"
                    onClick={() => {
                      const next = afterClose(tabs, t.id, current);
                      setTabs(next.tabs);
                      setCurrent(next.current);
                    }}
                  >
                    ×
                  </button>
                </span>
              ))}
              <button type="button" aria-label="New tab" className="px-2 text-xs" onClick={addTab}>
                +
              </button>
            </div>
            <Button small disabled={!tab} onClick={() => tab && setTabs((list) => list.map((t) => (t.id === tab.id ? { ...t, content: '' } : t)))}>
              Reset
            </Button>
            <Button small variant="primary" className="ml-1" disabled={!tab || creating} onClick={() => void apply()}>
              {creating ? 'Creating...' : 'Apply Changes'}
            </Button>
            <button type="button" aria-label="Close editor" className="ml-1 rounded px-2 hover:bg-muted" onClick={() => setOpen(false)}>
              ×
            </button>
          </div>
          {tab ? (
            <textarea
              aria-label={tab.name}
              spellCheck={false}
              value={tab.content}
              onChange={(e) => setTabs((list) => list.map((t) => (t.id === tab.id ? renamedTab(t, e.target.value) : t)))}
              className="min-h-0 flex-1 resize-none bg-background p-3 font-mono text-xs outline-none"
            />
          ) : (
            <div className="flex-1" />
          )}
        </section>
      )}
    </>
  );
}
