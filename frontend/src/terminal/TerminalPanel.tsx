// The terminal panel: a drawer along the bottom of the window with a row of
// tabs (terminals, browser panes, editors, log queries).
import { DndContext, KeyboardSensor, PointerSensor, closestCenter, useSensor, useSensors, type DragEndEvent } from '@dnd-kit/core';
import { SortableContext, arrayMove, horizontalListSortingStrategy, sortableKeyboardCoordinates, useSortable } from '@dnd-kit/sortable';
import * as ContextMenu from '@radix-ui/react-context-menu';
import * as Menu from '@radix-ui/react-dropdown-menu';
import { lazy, Suspense, useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { useDrawer } from '@/assistant/DrawerProvider';
import { useCluster } from '@/clusters/ClusterProvider';
import { invoke } from '@/desktop';
import { toast } from '@/shared/notices/use-toast';
import { Dialog } from '@/ui/dialog';
import { BrowserPane } from './BrowserPane';
import { TerminalView } from './TerminalView';

// The editor and log query tabs load with the first one opened.
const EditorTab = lazy(async () => ({ default: (await import('@/panel/EditorTab')).EditorTab }));
const LogQueryTab = lazy(async () => ({ default: (await import('@/panel/LogQueryTab')).LogQueryTab }));
import { redactFreeText } from '@/explorer/resource-context';
import { useTerminal } from './TerminalProvider';
import {
  DEFAULT_PROFILE_KEY,
  afterClose,
  clusterSelection,
  createShellArgs,
  defaultProfile,
  orderProfiles,
  tabId,
  tabKey,
  tabLabel,
  type PanelTab,
  type TerminalProfile,
  type TerminalSessionInfo,
  type TerminalStart,
} from './rules';

const MENU = 'z-50 min-w-44 rounded-md border border-border bg-background p-1 text-xs text-foreground shadow-lg';
const ITEM = 'flex cursor-default items-center justify-between gap-2 rounded px-2 py-1 outline-none data-[highlighted]:bg-muted data-[disabled]:opacity-40';

function storedProfileId(): string | null {
  return window.localStorage.getItem(DEFAULT_PROFILE_KEY);
}

function SortableTab({
  tab,
  index,
  active,
  renaming,
  onSelect,
  onClose,
  onAddToChat,
  onRename,
  onCloseOthers,
  onCloseAll,
  single,
  onCommitRename,
  onCancelRename,
}: {
  tab: PanelTab;
  index: number;
  active: boolean;
  renaming: boolean;
  single: boolean;
  onSelect(): void;
  onClose(): void;
  onAddToChat(): void;
  onRename(): void;
  onCloseOthers(): void;
  onCloseAll(): void;
  onCommitRename(name: string): void;
  onCancelRename(): void;
}) {
  const { attributes, listeners, setNodeRef, transform, transition } = useSortable({ id: tabKey(tab), disabled: renaming });
  // The tab is a tab, not a button, and a tab being renamed is not disabled.
  const { role: _role, 'aria-disabled': _disabled, ...sortable } = attributes;
  const [draft, setDraft] = useState(tab.data.name);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!renaming) return;
    setDraft(tab.data.name);
    const t = setTimeout(() => {
      input.current?.focus();
      input.current?.select();
    }, 50);
    return () => clearTimeout(t);
  }, [renaming, tab.data.name]);
  const style = transform ? { transform: `translate3d(${transform.x}px, 0, 0)`, transition } : undefined;
  const unsaved = tab.type === 'editor' && tab.data.hasUnsavedChanges;
  return (
    <ContextMenu.Root>
      <ContextMenu.Trigger asChild>
        <div
          ref={setNodeRef}
          style={style}
          {...sortable}
          {...listeners}
          role="tab"
          aria-selected={active}
          data-tab-id={tabKey(tab)}
          onClick={onSelect}
          className={`group flex shrink-0 items-center gap-1 rounded px-2 py-0.5 text-xs ${active ? 'bg-muted text-foreground' : 'text-muted-foreground hover:bg-muted/50'} ${unsaved ? 'underline' : ''}`}
        >
          <span className="text-[10px] opacity-60">{index + 1}</span>
          {renaming ? (
            <span className="flex items-center gap-1">
              <input
                ref={input}
                aria-label="Tab name"
                className="w-28 rounded border border-border bg-background px-1"
                value={draft}
                onChange={(e) => setDraft(e.target.value)}
                onKeyDown={(e) => {
                  e.stopPropagation();
                  if (e.key === 'Enter') onCommitRename(draft);
                  if (e.key === 'Escape') onCancelRename();
                }}
                onBlur={() => onCommitRename(draft)}
                onPointerDown={(e) => e.stopPropagation()}
              />
              <button type="button" aria-label="Save name" onMouseDown={(e) => e.preventDefault()} onClick={() => onCommitRename(draft)}>
                ✓
              </button>
            </span>
          ) : (
            <span data-tab-label>
              {tab.type === 'terminal' ? (
                <>
                  <span className="mr-1">Terminal</span>
                  {tabLabel(tab)}
                </>
              ) : (
                <>
                  <span className="mr-1" aria-hidden="true">
                    {tab.type === 'browser' ? '🌐' : tab.type === 'editor' ? '✎' : '≡'}
                  </span>
                  {tab.data.name}
                </>
              )}
            </span>
          )}
          {tab.type === 'terminal' && (
            <button
              type="button"
              title="Add to Chat"
              aria-label="Add to Chat"
              className="opacity-60 hover:opacity-100"
              onPointerDown={(e) => e.stopPropagation()}
              onClick={(e) => {
                e.stopPropagation();
                onAddToChat();
              }}
            >
              +
            </button>
          )}
          <button
            type="button"
            title="Close Tab"
            aria-label="Close Tab"
            className="opacity-60 hover:opacity-100"
            onPointerDown={(e) => e.stopPropagation()}
            onClick={(e) => {
              e.stopPropagation();
              onClose();
            }}
          >
            ×
          </button>
        </div>
      </ContextMenu.Trigger>
      <ContextMenu.Portal>
        <ContextMenu.Content className={MENU}>
          <ContextMenu.Item className={ITEM} onSelect={onRename}>
            Rename
          </ContextMenu.Item>
          {tab.type === 'terminal' && (
            <ContextMenu.Item className={ITEM} onSelect={onAddToChat}>
              Add to Chat
            </ContextMenu.Item>
          )}
          <ContextMenu.Item className={ITEM} onSelect={onClose}>
            Close
          </ContextMenu.Item>
          <ContextMenu.Item className={ITEM} disabled={single} onSelect={onCloseOthers}>
            Close Others
          </ContextMenu.Item>
          <ContextMenu.Item className={ITEM} onSelect={onCloseAll}>
            Close All
          </ContextMenu.Item>
        </ContextMenu.Content>
      </ContextMenu.Portal>
    </ContextMenu.Root>
  );
}

export function TerminalPanel() {
  const terminal = useTerminal();
  const {
    isTerminalOpen,
    closeTerminal,
    sessions,
    setSessions,
    activeSessionId,
    setActiveSessionId,
    pendingRequest,
    clearPendingRequest,
    pendingBrowserRequest,
    clearPendingBrowserRequest,
    pendingEditorRequest,
    clearPendingEditorRequest,
    pendingLoggingRequest,
    clearPendingLoggingRequest,
    getTerminalContent,
  } = terminal;
  const { currentContext } = useCluster();
  const { addResourceContext } = useDrawer();
  const [profiles, setProfiles] = useState<TerminalProfile[]>([]);
  const [storedId, setStoredId] = useState<string | null>(storedProfileId);
  const [height, setHeight] = useState(40);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [profileDialog, setProfileDialog] = useState(false);
  const [chosen, setChosen] = useState<string | null>(null);
  // Terminals being created: while one is, the drawer is not empty for long.
  // A made terminal counts until a commit after its tab was added (see the
  // settling effect below the never-empty one).
  const busy = useRef(0);
  const made = useRef(0);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 8 } }), useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }));

  // The profile list, read at mount and whenever the stored default changes.
  useEffect(() => {
    invoke<TerminalProfile[]>('get_available_profiles').then(
      (list) => setProfiles(orderProfiles(Array.isArray(list) ? list : [], storedId)),
      (e: unknown) => console.error('Failed to fetch terminal profiles:', e),
    );
  }, [storedId]);
  const fallback = defaultProfile(profiles, storedId);

  const createTerminal = useCallback(
    async (options: { name?: string; command?: string; shellPath?: string; noCommand?: boolean; replace?: string; start?: TerminalStart } = {}): Promise<TerminalSessionInfo> => {
      // A tab started again keeps its own start; a new one takes the current cluster.
      let start = options.start;
      if (!start) {
        const stored = storedId ? profiles.find((p) => p.id === storedId) : undefined;
        start = {
          cluster: clusterSelection(currentContext),
          command: options.noCommand ? undefined : options.command || undefined,
          shellPath: options.shellPath || stored?.shell_path || undefined,
        };
      }
      busy.current++;
      let info: TerminalSessionInfo;
      try {
        info = await invoke<TerminalSessionInfo>('create_local_shell', createShellArgs(start, options.name));
      } catch (e) {
        busy.current--;
        console.error('Failed to create terminal session:', e);
        throw e;
      }
      info = { ...info, start };
      const tab: PanelTab = { type: 'terminal', data: info };
      const replace = options.replace;
      setSessions((tabs) => (replace && tabs.some((t) => t.data.id === replace) ? tabs.map((t) => (t.data.id === replace ? tab : t)) : [...tabs, tab]));
      setActiveSessionId(info.id);
      made.current++;
      return info;
    },
    [storedId, profiles, currentContext, setSessions, setActiveSessionId],
  );

  const newTerminal = useCallback(() => {
    createTerminal().catch(() => {});
  }, [createTerminal]);

  // A new shell in the tab of one that has exited: the new one takes the tab's
  // place and name, on the tab's own cluster, with its command and shell,
  // whatever the app's cluster is now, and the old session is let go. When it
  // cannot start (the tab's context has gone from its kubeconfig), the tab
  // keeps its place and the view says why.
  const newShellIn = useCallback(
    async (tab: TerminalSessionInfo): Promise<void> => {
      await createTerminal({ name: tab.name, replace: tab.id, start: tab.start });
      invoke('close_session', { sessionId: tab.id }).catch((e: unknown) => console.error('Failed to close terminal session:', e));
    },
    [createTerminal],
  );

  // Requests from other screens, while the drawer is open.
  useEffect(() => {
    if (!isTerminalOpen || !pendingRequest) return;
    const request = pendingRequest;
    clearPendingRequest();
    if (!request.autoExecute && request.command) {
      createTerminal({ name: request.name, noCommand: true }).then(
        (info) => {
          setTimeout(() => {
            void (async () => {
              try {
                await invoke('write_to_pty', { sessionId: info.id, data: request.command });
              } catch (e) {
                console.error('Error writing to PTY:', e);
              }
            })();
          }, 500);
        },
        () => {},
      );
      return;
    }
    createTerminal({ name: request.name, command: request.command }).catch(() => {});
  }, [isTerminalOpen, pendingRequest, clearPendingRequest, createTerminal]);

  useEffect(() => {
    if (!isTerminalOpen || !pendingBrowserRequest) return;
    const r = pendingBrowserRequest;
    clearPendingBrowserRequest();
    const id = tabId('browser');
    setSessions((tabs) => [...tabs, { type: 'browser', data: { id, name: r.name || 'Browser', url: r.url || '', created_at: Date.now() } }]);
    setActiveSessionId(id);
  }, [isTerminalOpen, pendingBrowserRequest, clearPendingBrowserRequest, setSessions, setActiveSessionId]);

  useEffect(() => {
    if (!isTerminalOpen || !pendingEditorRequest) return;
    const r = pendingEditorRequest;
    clearPendingEditorRequest();
    const id = tabId('editor');
    const name = r.name || r.filePath.split('/').pop() || 'Untitled';
    setSessions((tabs) => [...tabs, { type: 'editor', data: { id, name, filePath: r.filePath, content: r.content ?? '', created_at: Date.now(), hasUnsavedChanges: false } }]);
    setActiveSessionId(id);
  }, [isTerminalOpen, pendingEditorRequest, clearPendingEditorRequest, setSessions, setActiveSessionId]);

  useEffect(() => {
    if (!isTerminalOpen || !pendingLoggingRequest) return;
    const r = pendingLoggingRequest;
    clearPendingLoggingRequest();
    const id = tabId('logging');
    setSessions((tabs) => [...tabs, { type: 'logging', data: { id, name: r.name || 'Logs', query: r.query ?? '', created_at: Date.now() } }]);
    setActiveSessionId(id);
  }, [isTerminalOpen, pendingLoggingRequest, clearPendingLoggingRequest, setSessions, setActiveSessionId]);

  // An open drawer is never empty: a plain terminal comes when it opens
  // without tabs and when its last tab goes.
  const noRequest = !pendingRequest && !pendingBrowserRequest && !pendingEditorRequest && !pendingLoggingRequest;
  useEffect(() => {
    if (!isTerminalOpen || sessions.length > 0 || !noRequest || busy.current > 0) return;
    createTerminal().catch(() => {});
  }, [isTerminalOpen, sessions.length, noRequest, createTerminal]);
  // A terminal made stops counting as busy only here, after the check above
  // has run for this commit. The effects of a commit drawn before its tab was
  // added can run after the creation has finished; they still see it as busy,
  // and the next commit holds the tab.
  useEffect(() => {
    busy.current -= made.current;
    made.current = 0;
  });

  // What an editor tab reports: its unsaved mark, and the file it was saved to.
  const markUnsaved = useCallback(
    (id: string, unsaved: boolean) =>
      setSessions((tabs) =>
        tabs.some((t) => t.type === 'editor' && t.data.id === id && t.data.hasUnsavedChanges !== unsaved)
          ? tabs.map((t) => (t.type === 'editor' && t.data.id === id ? { ...t, data: { ...t.data, hasUnsavedChanges: unsaved } } : t))
          : tabs,
      ),
    [setSessions],
  );
  const renameEditor = useCallback(
    (id: string, path: string, name: string) =>
      setSessions((tabs) => tabs.map((t) => (t.type === 'editor' && t.data.id === id ? { ...t, data: { ...t.data, filePath: path, name, hasUnsavedChanges: false } } : t))),
    [setSessions],
  );

  const closeTab = useCallback(
    (id: string) => {
      const tab = sessions.find((t) => tabKey(t) === id);
      if (tab?.type === 'terminal') invoke('close_session', { sessionId: id }).catch((e: unknown) => console.error('Failed to close terminal session:', e));
      const next = afterClose(sessions, id, activeSessionId);
      setSessions(next.tabs);
      setActiveSessionId(next.active);
    },
    [sessions, activeSessionId, setSessions, setActiveSessionId],
  );

  const closeOthers = async (id: string) => {
    for (const t of sessions) {
      if (tabKey(t) === id || t.type !== 'terminal') continue;
      try {
        await invoke('close_session', { sessionId: t.data.id });
      } catch (e) {
        console.error('Failed to close session:', t.data.id, e);
      }
    }
    setSessions((tabs) => tabs.filter((t) => tabKey(t) === id));
    setActiveSessionId(id);
  };

  const closeAll = async () => {
    try {
      await invoke('close_all_sessions');
      setSessions([]);
      setActiveSessionId(null);
    } catch (e) {
      console.error('Failed to close all sessions:', e);
    }
  };

  const commitRename = (id: string, name: string) => {
    if (renaming !== id) return;
    setRenaming(null);
    const trimmed = name.trim();
    if (!trimmed) return;
    const tab = sessions.find((t) => tabKey(t) === id);
    if (tab?.type === 'terminal') invoke('rename_session', { sessionId: id, newName: trimmed }).catch((e: unknown) => console.error('Failed to rename session:', e));
    setSessions((tabs) => tabs.map((t) => (tabKey(t) === id ? ({ ...t, data: { ...t.data, name: trimmed } } as PanelTab) : t)));
  };

  const addToChat = (tab: PanelTab) => {
    if (tab.type !== 'terminal') return;
    addResourceContext({
      resourceType: 'terminal',
      resourceName: tab.data.name,
      namespace: '',
      namespaced: false,
      group: 'terminal',
      version: 'v1',
      resourceContent: redactFreeText(getTerminalContent(tab.data.id)),
    });
    toast({ title: 'Added to Chat', description: `Terminal session "${tab.data.name}" added to context.` });
  };

  const saveDefault = () => {
    const p = profiles.find((x) => x.id === chosen);
    if (!p) return;
    window.localStorage.setItem(DEFAULT_PROFILE_KEY, p.id);
    setStoredId(p.id);
    setProfileDialog(false);
    toast({ title: 'Default profile updated', description: `New default profile set to ${p.name}` });
  };

  const onDragEnd = (event: DragEndEvent) => {
    const { active, over } = event;
    if (!over || active.id === over.id) return;
    setSessions((tabs) => {
      const from = tabs.findIndex((t) => tabKey(t) === active.id);
      const to = tabs.findIndex((t) => tabKey(t) === over.id);
      return from < 0 || to < 0 ? tabs : arrayMove(tabs, from, to);
    });
  };

  // The panel's keys.
  const latest = useRef({ isTerminalOpen, sessions, activeSessionId, closeTab, newTerminal, closeTerminal, setActiveSessionId, toggle: terminal.toggleTerminal });
  latest.current = { isTerminalOpen, sessions, activeSessionId, closeTab, newTerminal, closeTerminal, setActiveSessionId, toggle: terminal.toggleTerminal };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const s = latest.current;
      const mod = event.ctrlKey || event.metaKey;
      if (mod && (event.key === '`' || event.code === 'Backquote')) {
        event.preventDefault();
        s.toggle();
        return;
      }
      if (!s.isTerminalOpen) return;
      if (event.key === 'Escape') {
        // A menu or dialog takes its own Escape; so does a terminal.
        if (event.defaultPrevented || document.querySelector('[role="menu"], [role="dialog"]')) return;
        const inside = document.activeElement?.closest('[data-terminal-widget]');
        if (!inside) s.closeTerminal();
        return;
      }
      if (!mod) return;
      const index = s.sessions.findIndex((t) => tabKey(t) === s.activeSessionId);
      let handled = true;
      if (event.key === 't' || event.key === 'T') s.newTerminal();
      else if ((event.key === 'w' || event.key === 'W') && s.activeSessionId) s.closeTab(s.activeSessionId);
      else if (/^[1-9]$/.test(event.key)) {
        const tab = s.sessions[Number(event.key) - 1];
        if (tab) s.setActiveSessionId(tabKey(tab));
      } else if (event.shiftKey && (event.key === '[' || event.key === '{') && index > 0) s.setActiveSessionId(tabKey(s.sessions[index - 1]!));
      else if (event.shiftKey && (event.key === ']' || event.key === '}') && index >= 0 && index < s.sessions.length - 1) s.setActiveSessionId(tabKey(s.sessions[index + 1]!));
      else handled = false;
      if (handled) {
        event.preventDefault();
        event.stopPropagation();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // Dragging the top edge sets the height.
  const startResize = (event: ReactPointerEvent) => {
    event.preventDefault();
    const move = (e: PointerEvent) => setHeight(Math.min(90, Math.max(20, ((window.innerHeight - e.clientY) / window.innerHeight) * 100)));
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      document.body.style.cursor = '';
    };
    document.body.style.cursor = 'ns-resize';
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  const profileItems = (Item: typeof Menu.Item) =>
    profiles.map((p) => (
      <Item key={p.id} className={ITEM} onSelect={() => void createTerminal({ name: p.name, shellPath: p.shell_path }).catch(() => {})}>
        <span>{p.name}</span>
        {fallback?.id === p.id && <span className="text-muted-foreground">(default)</span>}
      </Item>
    ));

  return (
    <section
      aria-label="Terminal Panel"
      data-terminal-panel
      hidden={!isTerminalOpen}
      className="relative shrink-0 border-t border-border bg-background"
      style={{ height: isTerminalOpen ? `${height}vh` : 0 }}
    >
      <div className="absolute inset-x-0 top-0 h-1 cursor-ns-resize" onPointerDown={startResize} data-resize-handle />
      <div className="flex h-10 items-center gap-2 border-b border-border px-2">
        <span className="text-xs font-semibold">Terminal</span>
        <div role="tablist" className="flex min-w-0 flex-1 items-center gap-1 overflow-x-auto">
          <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
            <SortableContext items={sessions.map(tabKey)} strategy={horizontalListSortingStrategy}>
              {sessions.map((tab, i) => (
                <SortableTab
                  key={tabKey(tab)}
                  tab={tab}
                  index={i}
                  active={tabKey(tab) === activeSessionId}
                  renaming={renaming === tabKey(tab)}
                  single={sessions.length <= 1}
                  onSelect={() => setActiveSessionId(tabKey(tab))}
                  onClose={() => closeTab(tabKey(tab))}
                  onAddToChat={() => addToChat(tab)}
                  onRename={() => setRenaming(tabKey(tab))}
                  onCloseOthers={() => void closeOthers(tabKey(tab))}
                  onCloseAll={() => void closeAll()}
                  onCommitRename={(name) => commitRename(tabKey(tab), name)}
                  onCancelRename={() => setRenaming(null)}
                />
              ))}
            </SortableContext>
          </DndContext>
          <Menu.Root>
            <Menu.Trigger className="rounded px-1.5 text-xs hover:bg-muted" title="New Tab (⌘T)" aria-label="New Tab (⌘T)">
              +
            </Menu.Trigger>
            <Menu.Portal>
              <Menu.Content className={MENU} sideOffset={4}>
                <Menu.Item className={ITEM} onSelect={newTerminal}>
                  New Terminal
                </Menu.Item>
                {profileItems(Menu.Item)}
                <Menu.Separator className="my-1 h-px bg-border" />
                <Menu.Item className={ITEM} onSelect={() => terminal.openBrowserWithUrl()}>
                  New Browser
                </Menu.Item>
                <Menu.Item className={ITEM} onSelect={() => terminal.openEditorWithFile('Untitled.md', 'Untitled.md')}>
                  New Editor
                </Menu.Item>
                <Menu.Item className={ITEM} onSelect={() => terminal.openLoggingWithQuery(undefined, 'Logs')}>
                  LogQL
                </Menu.Item>
              </Menu.Content>
            </Menu.Portal>
          </Menu.Root>
        </div>
        <button type="button" className="rounded px-1.5 text-xs hover:bg-muted" onClick={() => void createTerminal({ name: 'Claude Code', command: 'claude' }).catch(() => {})}>
          Open Claude Code
        </button>
        <Menu.Root>
          <Menu.Trigger className="rounded px-1.5 text-xs hover:bg-muted" aria-label="Terminal menu">
            ⋯
          </Menu.Trigger>
          <Menu.Portal>
            <Menu.Content className={MENU} align="end" sideOffset={4}>
              <Menu.Item className={ITEM} onSelect={newTerminal}>
                New Terminal
              </Menu.Item>
              <Menu.Sub>
                <Menu.SubTrigger className={ITEM}>Launch Profile</Menu.SubTrigger>
                <Menu.Portal>
                  <Menu.SubContent className={MENU}>{profileItems(Menu.Item)}</Menu.SubContent>
                </Menu.Portal>
              </Menu.Sub>
              <Menu.Item
                className={ITEM}
                onSelect={() => {
                  setChosen(fallback?.id ?? null);
                  setProfileDialog(true);
                }}
              >
                Select default Profile
              </Menu.Item>
              <Menu.Item className={ITEM} disabled={sessions.length === 0} onSelect={() => void closeAll()}>
                Close All Terminals
              </Menu.Item>
            </Menu.Content>
          </Menu.Portal>
        </Menu.Root>
        <button type="button" title="Close Terminal Panel" aria-label="Close Terminal Panel" className="rounded px-1.5 text-xs hover:bg-muted" onClick={closeTerminal}>
          ×
        </button>
      </div>
      <div className="relative" style={{ height: 'calc(100% - 40px)' }}>
        {sessions.length === 0 && (
          <div className="flex h-full flex-col items-center justify-center gap-2 text-sm text-muted-foreground">
            <p>No terminal sessions</p>
            <button type="button" className="rounded border border-border px-2 py-1" onClick={newTerminal}>
              Create New Terminal
            </button>
          </div>
        )}
        {sessions.map((tab) => {
          const active = isTerminalOpen && tabKey(tab) === activeSessionId;
          return (
            <div key={tabKey(tab)} className="absolute inset-0" style={{ visibility: tabKey(tab) === activeSessionId ? 'visible' : 'hidden' }}>
              {tab.type === 'terminal' && <TerminalView sessionId={tab.data.id} name={tab.data.name} isActive={active} onNewShell={() => newShellIn(tab.data)} />}
              {tab.type === 'browser' && <BrowserPane sessionId={tab.data.id} isActive={active} initialUrl={tab.data.url || undefined} />}
              {tab.type === 'editor' && (
                <Suspense fallback={null}>
                  <EditorTab
                    sessionId={tab.data.id}
                    isActive={active}
                    filePath={tab.data.filePath}
                    initialContent={tab.data.content}
                    onUnsavedChange={(unsaved) => markUnsaved(tab.data.id, unsaved)}
                    onPathChange={(path, name) => renameEditor(tab.data.id, path, name)}
                  />
                </Suspense>
              )}
              {tab.type === 'logging' && (
                <Suspense fallback={null}>
                  <LogQueryTab sessionId={tab.data.id} isActive={active} initialQuery={tab.data.query} />
                </Suspense>
              )}
            </div>
          );
        })}
      </div>
      <Dialog open={profileDialog} onOpenChange={setProfileDialog} title="Select Default Profile">
        <div className="flex flex-col gap-1">
          {profiles.map((p) => (
            <button
              key={p.id}
              type="button"
              aria-pressed={chosen === p.id}
              className={`flex items-center justify-between rounded border px-2 py-1 text-left text-sm ${chosen === p.id ? 'border-primary' : 'border-border'}`}
              onClick={() => setChosen(p.id)}
            >
              <span>{p.name}</span>
              <span className="text-xs text-muted-foreground">{p.shell_path}</span>
            </button>
          ))}
        </div>
        <div className="mt-4 flex justify-end gap-2">
          <button type="button" className="rounded border border-border px-3 py-1 text-sm" onClick={() => setProfileDialog(false)}>
            Cancel
          </button>
          <button type="button" className="rounded bg-primary px-3 py-1 text-sm text-primary-foreground" onClick={saveDefault}>
            Save Default
          </button>
        </div>
      </Dialog>
    </section>
  );
}
