// The assistant drawer's page-wide state: whether it is open, and the items
// other screens hand to the chat. Each hand-over is a one-item slot: a
// screen sets it, the chat takes it as soon as it is set and clears it, so
// an item handed over while the drawer is closed waits there for the chat.
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';

// One item attached to the chat: a cluster object, or a terminal, code block
// or alert. "resourceType" is the plural kind ("pods") or the item's type;
// "namespace" is empty for cluster-scoped and non-cluster items.
export interface ResourceContext {
  resourceType: string;
  resourceName: string;
  namespace: string;
  namespaced: boolean;
  group: string;
  version: string;
  resourceContent: string;
}

// A piece of Markdown text handed to the chat. Without a title the chat
// names it "Paste<n>".
export interface StructuredContent {
  content: string;
  title?: string;
}

export interface DrawerValue {
  isOpen: boolean;
  setIsOpen(open: boolean): void;
  toggleDrawer(): void;
  // Hands one resource context to the chat; the drawer does not open.
  addResourceContext(context: ResourceContext): void;
  resourceContextToAdd: ResourceContext | null;
  clearResourceContextToAdd(): void;
  // Hands one piece of text to the chat; the drawer does not open.
  addStructuredContent(content: string, title?: string): void;
  structuredContentToAdd: StructuredContent | null;
  clearStructuredContentToAdd(): void;
  // Inserts a mention into the chat's input and opens the drawer.
  addMention(text: string): void;
  mentionToAdd: string | null;
  clearMentionToAdd(): void;
}

const DrawerContext = createContext<DrawerValue | null>(null);

export function DrawerProvider({ children }: { children: ReactNode }) {
  const [isOpen, setIsOpen] = useState(false);
  const [resourceContextToAdd, setResourceContextToAdd] = useState<ResourceContext | null>(null);
  const [structuredContentToAdd, setStructuredContentToAdd] = useState<StructuredContent | null>(null);
  const [mentionToAdd, setMentionToAdd] = useState<string | null>(null);

  const toggleDrawer = useCallback(() => setIsOpen((open) => !open), []);
  // A fresh object each time, so that handing over the same context twice
  // still reaches the chat (it replaces its equal there).
  const addResourceContext = useCallback((context: ResourceContext) => setResourceContextToAdd({ ...context }), []);
  const clearResourceContextToAdd = useCallback(() => setResourceContextToAdd(null), []);
  const addStructuredContent = useCallback(
    (content: string, title?: string) => setStructuredContentToAdd(title === undefined ? { content } : { content, title }),
    [],
  );
  const clearStructuredContentToAdd = useCallback(() => setStructuredContentToAdd(null), []);
  const addMention = useCallback((text: string) => {
    setMentionToAdd(text);
    setIsOpen(true);
  }, []);
  const clearMentionToAdd = useCallback(() => setMentionToAdd(null), []);

  const value = useMemo<DrawerValue>(
    () => ({
      isOpen,
      setIsOpen,
      toggleDrawer,
      addResourceContext,
      resourceContextToAdd,
      clearResourceContextToAdd,
      addStructuredContent,
      structuredContentToAdd,
      clearStructuredContentToAdd,
      addMention,
      mentionToAdd,
      clearMentionToAdd,
    }),
    [
      isOpen,
      toggleDrawer,
      addResourceContext,
      resourceContextToAdd,
      clearResourceContextToAdd,
      addStructuredContent,
      structuredContentToAdd,
      clearStructuredContentToAdd,
      addMention,
      mentionToAdd,
      clearMentionToAdd,
    ],
  );
  return <DrawerContext.Provider value={value}>{children}</DrawerContext.Provider>;
}

export function useDrawer(): DrawerValue {
  const value = useContext(DrawerContext);
  if (!value) throw new Error('useDrawer must be used inside DrawerProvider');
  return value;
}
