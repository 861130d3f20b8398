// The workspaces and the selected one ("home" stands for all contexts).
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { toast } from '@/shared/notices/use-toast';
import * as service from '@/service';
import type { Workspace } from '@/service';
import { HOME_WORKSPACE, readJson, SELECTED_WORKSPACE_KEY, WORKSPACE_CACHE_KEY, writeJson } from './storage';

export interface WorkspaceValue {
  selectedWorkspace: string;
  workspaces: Workspace[];
  loading: boolean;
  error: string | null;
  selectWorkspace(name: string): void;
  refreshWorkspaces(): Promise<void>;
  createWorkspace(workspace: Workspace): Promise<void>;
  updateWorkspace(name: string, workspace: Workspace): Promise<void>;
  deleteWorkspace(name: string): Promise<void>;
  getCurrentWorkspace(): Workspace | undefined;
}

const WorkspaceContext = createContext<WorkspaceValue | null>(null);

function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

export function WorkspaceProvider({ children }: { children: ReactNode }) {
  const [selectedWorkspace, setSelected] = useState(() => window.localStorage.getItem(SELECTED_WORKSPACE_KEY) || HOME_WORKSPACE);
  const [workspaces, setWorkspaces] = useState<Workspace[]>(() => {
    const cached = readJson<unknown>(WORKSPACE_CACHE_KEY, []);
    return Array.isArray(cached) ? (cached as Workspace[]) : [];
  });
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);

  const refreshWorkspaces = useCallback(async () => {
    setLoading(true);
    try {
      const list = await service.listWorkspaces();
      setWorkspaces(list);
      writeJson(WORKSPACE_CACHE_KEY, list);
      setError(null);
    } catch (e) {
      console.error('Failed to fetch workspaces:', e);
      setError(messageOf(e, 'Failed to fetch workspaces'));
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void refreshWorkspaces();
  }, [refreshWorkspaces]);

  const selectWorkspace = useCallback((name: string) => {
    window.localStorage.setItem(SELECTED_WORKSPACE_KEY, name);
    setSelected(name);
  }, []);

  const change = useCallback(
    async (run: () => Promise<unknown>, name: string, done: string, fallback: string) => {
      try {
        await run();
        await refreshWorkspaces();
        toast({ title: 'Success', description: `Workspace "${name}" ${done} successfully` });
      } catch (e) {
        const message = messageOf(e, fallback);
        setError(message);
        toast({ title: 'Error', description: message, variant: 'destructive' });
        throw e;
      }
    },
    [refreshWorkspaces],
  );

  const createWorkspace = useCallback(
    (workspace: Workspace) => change(() => service.createWorkspace(workspace), workspace.name, 'created', 'Failed to create workspace'),
    [change],
  );
  const updateWorkspace = useCallback(
    (name: string, workspace: Workspace) =>
      change(() => service.updateWorkspace(name, workspace), workspace.name || name, 'updated', 'Failed to update workspace'),
    [change],
  );
  const deleteWorkspace = useCallback(
    (name: string) =>
      change(
        async () => {
          if (name === selectedWorkspace) selectWorkspace(HOME_WORKSPACE);
          await service.deleteWorkspace(name);
        },
        name,
        'deleted',
        'Failed to delete workspace',
      ),
    [change, selectedWorkspace, selectWorkspace],
  );

  const getCurrentWorkspace = useCallback(
    () => (selectedWorkspace === HOME_WORKSPACE ? undefined : workspaces.find((w) => w.name === selectedWorkspace)),
    [selectedWorkspace, workspaces],
  );

  const value = useMemo<WorkspaceValue>(
    () => ({
      selectedWorkspace,
      workspaces,
      loading,
      error,
      selectWorkspace,
      refreshWorkspaces,
      createWorkspace,
      updateWorkspace,
      deleteWorkspace,
      getCurrentWorkspace,
    }),
    [selectedWorkspace, workspaces, loading, error, selectWorkspace, refreshWorkspaces, createWorkspace, updateWorkspace, deleteWorkspace, getCurrentWorkspace],
  );
  return <WorkspaceContext.Provider value={value}>{children}</WorkspaceContext.Provider>;
}

export function useWorkspace(): WorkspaceValue {
  const value = useContext(WorkspaceContext);
  if (!value) throw new Error('useWorkspace must be used within a WorkspaceProvider');
  return value;
}
