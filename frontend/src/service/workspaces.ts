// The service's workspaces, on the bridged fetch.
import { isRecord, jsonMemberFailure } from './failures';
import { path, serviceUrl } from './paths';
import { readJsonBody, send } from './request';

export interface WorkspaceCluster {
  name: string;
  context: string;
  server: string;
}

export interface Workspace {
  name: string;
  description?: string;
  clusters: WorkspaceCluster[];
}

const WORKSPACE_OPTIONS = {
  headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
  credentials: 'include' as const,
};

export async function listWorkspaces(): Promise<Workspace[]> {
  const response = await send('bridge', serviceUrl('/workspaces'), WORKSPACE_OPTIONS);
  if (!response.ok) throw await jsonMemberFailure(response, 'error', 'Failed to list workspaces');
  const body = await readJsonBody(response);
  return isRecord(body) && Array.isArray(body.workspaces) ? (body.workspaces as Workspace[]) : [];
}

export async function createWorkspace(workspace: Workspace): Promise<Workspace> {
  const response = await send('bridge', serviceUrl('/workspaces'), { ...WORKSPACE_OPTIONS, method: 'POST', json: workspace });
  if (!response.ok) throw await jsonMemberFailure(response, 'error', 'Failed to create workspace');
  const body = await readJsonBody(response);
  return (isRecord(body) ? body.workspace : workspace) as Workspace;
}

export async function updateWorkspace(name: string, workspace: Workspace): Promise<Workspace> {
  const response = await send('bridge', serviceUrl(path`/workspaces/${name}`), { ...WORKSPACE_OPTIONS, method: 'PATCH', json: workspace });
  if (!response.ok) throw await jsonMemberFailure(response, 'error', 'Failed to update workspace');
  const body = await readJsonBody(response);
  return (isRecord(body) ? body.workspace : workspace) as Workspace;
}

export async function deleteWorkspace(name: string): Promise<void> {
  const response = await send('bridge', serviceUrl(path`/workspaces/${name}`), { ...WORKSPACE_OPTIONS, method: 'DELETE' });
  if (!response.ok) throw await jsonMemberFailure(response, 'error', 'Failed to delete workspace');
}
