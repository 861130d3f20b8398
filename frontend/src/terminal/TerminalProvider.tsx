// The terminal panel's shared state: whether the drawer is shown, the tab
// row, the active tab, the requests other screens make (a terminal with a
// command, a browser tab, an editor, a log query) and the content getters
// that terminal views register.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type Dispatch, type ReactNode, type SetStateAction } from 'react';
import type { PanelTab } from './rules';

export interface TerminalRequest {
  command: string;
  name?: string;
  autoExecute: boolean;
}

export interface BrowserRequest {
  url?: string;
  name?: string;
}

export interface EditorRequest {
  filePath: string;
  name?: string;
  content?: string;
}

export interface LoggingRequest {
  query?: string;
  name?: string;
}

export interface TerminalValue {
  isTerminalOpen: boolean;
  openTerminal(): void;
  closeTerminal(): void;
  toggleTerminal(): void;
  pendingRequest: TerminalRequest | null;
  pendingBrowserRequest: BrowserRequest | null;
  pendingEditorRequest: EditorRequest | null;
  pendingLoggingRequest: LoggingRequest | null;
  openTerminalWithCommand(command: string, name?: string, autoExecute?: boolean): void;
  openBrowserWithUrl(url?: string, name?: string): void;
  openEditorWithFile(filePath: string, name?: string, content?: string): void;
  openLoggingWithQuery(query?: string, name?: string): void;
  clearPendingRequest(): void;
  clearPendingBrowserRequest(): void;
  clearPendingEditorRequest(): void;
  clearPendingLoggingRequest(): void;
  sessions: PanelTab[];
  setSessions: Dispatch<SetStateAction<PanelTab[]>>;
  activeSessionId: string | null;
  setActiveSessionId: Dispatch<SetStateAction<string | null>>;
  updateSessionLastCommand(id: string, command: string): void;
  registerTerminalInstance(id: string, getter: () => string): void;
  unregisterTerminalInstance(id: string): void;
  getTerminalContent(id: string): string;
}

declare global {
  interface Window {
    // The panel's operations, for browser tests of screens not built yet.
    __ZX_TERMINAL__?: TerminalValue;
  }
}

const TerminalContext = createContext<TerminalValue | null>(null);

export function TerminalProvider({ children }: { children: ReactNode }) {
  const [isTerminalOpen, setOpen] = useState(false);
  const [pendingRequest, setPendingRequest] = useState<TerminalRequest | null>(null);
  const [pendingBrowserRequest, setPendingBrowserRequest] = useState<BrowserRequest | null>(null);
  const [pendingEditorRequest, setPendingEditorRequest] = useState<EditorRequest | null>(null);
  const [pendingLoggingRequest, setPendingLoggingRequest] = useState<LoggingRequest | null>(null);
  const [sessions, setSessions] = useState<PanelTab[]>([]);
  const [activeSessionId, setActiveSessionId] = useState<string | null>(null);
  const getters = useRef(new Map<string, () => string>());

  const openTerminal = useCallback(() => setOpen(true), []);
  const closeTerminal = useCallback(() => setOpen(false), []);
  const toggleTerminal = useCallback(() => setOpen((open) => !open), []);
  const openTerminalWithCommand = useCallback((command: string, name?: string, autoExecute = true) => {
    setPendingRequest({ command, name, autoExecute });
    setOpen(true);
  }, []);
  const openBrowserWithUrl = useCallback((url?: string, name?: string) => {
    setPendingBrowserRequest({ url, name });
    setOpen(true);
  }, []);
  const openEditorWithFile = useCallback((filePath: string, name?: string, content?: string) => {
    setPendingEditorRequest({ filePath, name, content });
    setOpen(true);
  }, []);
  const openLoggingWithQuery = useCallback((query?: string, name?: string) => {
    setPendingLoggingRequest({ query, name });
    setOpen(true);
  }, []);
  const clearPendingRequest = useCallback(() => setPendingRequest(null), []);
  const clearPendingBrowserRequest = useCallback(() => setPendingBrowserRequest(null), []);
  const clearPendingEditorRequest = useCallback(() => setPendingEditorRequest(null), []);
  const clearPendingLoggingRequest = useCallback(() => setPendingLoggingRequest(null), []);
  const updateSessionLastCommand = useCallback((id: string, command: string) => {
    setSessions((tabs) => tabs.map((t) => (t.type === 'terminal' && t.data.id === id ? { ...t, data: { ...t.data, last_command: command } } : t)));
  }, []);
  const registerTerminalInstance = useCallback((id: string, getter: () => string) => {
    getters.current.set(id, getter);
  }, []);
  const unregisterTerminalInstance = useCallback((id: string) => {
    getters.current.delete(id);
  }, []);
  const getTerminalContent = useCallback((id: string) => getters.current.get(id)?.() ?? '', []);

  const value = useMemo<TerminalValue>(
    () => ({
      isTerminalOpen,
      openTerminal,
      closeTerminal,
      toggleTerminal,
      pendingRequest,
      pendingBrowserRequest,
      pendingEditorRequest,
      pendingLoggingRequest,
      openTerminalWithCommand,
      openBrowserWithUrl,
      openEditorWithFile,
      openLoggingWithQuery,
      clearPendingRequest,
      clearPendingBrowserRequest,
      clearPendingEditorRequest,
      clearPendingLoggingRequest,
      sessions,
      setSessions,
      activeSessionId,
      setActiveSessionId,
      updateSessionLastCommand,
      registerTerminalInstance,
      unregisterTerminalInstance,
      getTerminalContent,
    }),
    [
      isTerminalOpen,
      openTerminal,
      closeTerminal,
      toggleTerminal,
      pendingRequest,
      pendingBrowserRequest,
      pendingEditorRequest,
      pendingLoggingRequest,
      openTerminalWithCommand,
      openBrowserWithUrl,
      openEditorWithFile,
      openLoggingWithQuery,
      clearPendingRequest,
      clearPendingBrowserRequest,
      clearPendingEditorRequest,
      clearPendingLoggingRequest,
      sessions,
      activeSessionId,
      updateSessionLastCommand,
      registerTerminalInstance,
      unregisterTerminalInstance,
      getTerminalContent,
    ],
  );
  useEffect(() => {
    if (import.meta.env.MODE === 'browser-test') window.__ZX_TERMINAL__ = value;
  }, [value]);
  return <TerminalContext.Provider value={value}>{children}</TerminalContext.Provider>;
}

export function useTerminal(): TerminalValue {
  const value = useContext(TerminalContext);
  if (!value) throw new Error('useTerminal must be used within a TerminalProvider');
  return value;
}
