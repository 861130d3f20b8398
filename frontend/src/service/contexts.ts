// The service's context list, kubeconfig files and workspaces. Context and
// kubeconfig calls take the HTTP plugin road; workspaces the bridged fetch.
import { isRecord, jsonMemberFailure, parseJson, replyTextFailure } from './failures';
import { clusterProxyUrl, path, serviceUrl } from './paths';
import { send } from './request';

export interface ContextRecord {
  name: string;
  server: string;
  auth_type?: string;
  kubeContext: { cluster: string; user: string };
  meta_data?: {
    clusterID?: string;
    extensions?: Record<string, unknown>;
    namespace?: string;
    origin?: { kubeconfig?: string; dynamic?: boolean; source?: string };
    originalName?: string;
    source?: string;
  };
}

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

export interface UploadReply {
  success?: boolean;
  message?: string;
  contextsAdded?: string[];
  errors?: string[];
  filePath?: string;
}

async function jsonBody(response: Response): Promise<unknown> {
  const parsed = parseJson(await response.text().catch(() => ''));
  return parsed.ok ? parsed.value : undefined;
}

export async function listContexts(): Promise<ContextRecord[]> {
  const response = await send('plugin', serviceUrl('/contexts'));
  if (!response.ok) throw new Error('Failed to get cluster contexts');
  const body = await jsonBody(response);
  return Array.isArray(body) ? (body as ContextRecord[]) : [];
}

export async function uploadKubeconfigFile(file: File, sourceName: string, ttl = 0): Promise<UploadReply> {
  const form = new FormData();
  form.append('file', file, file.name);
  form.append('sourceName', sourceName);
  if (ttl !== 0) form.append('ttl', String(ttl));
  const response = await send('plugin', serviceUrl('/kubeconfig/upload-file'), { method: 'POST', body: form });
  if (!response.ok) throw await replyTextFailure('Upload failed: ', response);
  return ((await jsonBody(response)) ?? {}) as UploadReply;
}

export async function uploadKubeconfigContent(content: string, sourceName: string): Promise<UploadReply> {
  const response = await send('plugin', serviceUrl('/kubeconfig/upload-content'), {
    method: 'POST',
    json: { content, sourceName, ttl: 0 },
  });
  if (!response.ok) throw new Error('Failed to upload kubeconfig content');
  return ((await jsonBody(response)) ?? {}) as UploadReply;
}

export async function listUploadedContexts(): Promise<{ name: string }[]> {
  const response = await send('plugin', serviceUrl('/kubeconfig/uploaded-contexts'));
  if (!response.ok) throw new Error('Failed to get uploaded contexts');
  const body = await jsonBody(response);
  return isRecord(body) && Array.isArray(body.contexts) ? (body.contexts as { name: string }[]) : [];
}

export async function deleteContext(name: string, allowSystemKubeconfigDeletion: boolean): Promise<{ message?: string }> {
  const response = await send('plugin', serviceUrl(path`/kubeconfig/contexts/${name}`), {
    method: 'DELETE',
    json: { allowSystemKubeconfigDeletion },
  });
  if (!response.ok) throw await replyTextFailure('Failed to delete context: ', response);
  return ((await jsonBody(response)) ?? {}) as { message?: string };
}

export async function renameContext(name: string, newName: string): Promise<{ message?: string }> {
  const response = await send('plugin', serviceUrl(path`/kubeconfig/contexts/${name}`), {
    method: 'PATCH',
    json: { name: newName },
  });
  if (!response.ok) throw await replyTextFailure('Failed to rename context: ', response);
  return ((await jsonBody(response)) ?? {}) as { message?: string };
}

export async function validateKubeconfigPath(kubeconfigPath: string): Promise<{ contextCount?: number; message?: string }> {
  const response = await send('plugin', serviceUrl('/kubeconfig/validate-path'), { method: 'POST', json: { path: kubeconfigPath } });
  const body = await jsonBody(response);
  if (!response.ok) {
    const error = isRecord(body) ? body.error : undefined;
    throw new Error(typeof error === 'string' && error !== '' ? error : 'Failed to validate path');
  }
  return (isRecord(body) ? body : {}) as { contextCount?: number };
}

const WORKSPACE_OPTIONS = {
  headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
  credentials: 'include' as const,
};

export async function listWorkspaces(): Promise<Workspace[]> {
  const response = await send('bridge', serviceUrl('/workspaces'), WORKSPACE_OPTIONS);
  if (!response.ok) throw await jsonMemberFailure(response, 'error', 'Failed to list workspaces');
  const body = await jsonBody(response);
  return isRecord(body) && Array.isArray(body.workspaces) ? (body.workspaces as Workspace[]) : [];
}

export async function createWorkspace(workspace: Workspace): Promise<Workspace> {
  const response = await send('bridge', serviceUrl('/workspaces'), { ...WORKSPACE_OPTIONS, method: 'POST', json: workspace });
  if (!response.ok) throw await jsonMemberFailure(response, 'error', 'Failed to create workspace');
  const body = await jsonBody(response);
  return (isRecord(body) ? body.workspace : workspace) as Workspace;
}

export async function updateWorkspace(name: string, workspace: Workspace): Promise<Workspace> {
  const response = await send('bridge', serviceUrl(path`/workspaces/${name}`), { ...WORKSPACE_OPTIONS, method: 'PATCH', json: workspace });
  if (!response.ok) throw await jsonMemberFailure(response, 'error', 'Failed to update workspace');
  const body = await jsonBody(response);
  return (isRecord(body) ? body.workspace : workspace) as Workspace;
}

export async function deleteWorkspace(name: string): Promise<void> {
  const response = await send('bridge', serviceUrl(path`/workspaces/${name}`), { ...WORKSPACE_OPTIONS, method: 'DELETE' });
  if (!response.ok) throw await jsonMemberFailure(response, 'error', 'Failed to delete workspace');
}

export async function getMetricsServerStatus(cluster: string): Promise<{ installed: boolean; ready: boolean }> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/metrics/server/status`), {
    headers: { Accept: 'application/json' },
  });
  if (!response.ok) throw await jsonMemberFailure(response, 'message', 'Failed to get metrics server status');
  const body = await jsonBody(response);
  const data = isRecord(body) && isRecord(body.data) ? body.data : {};
  return { installed: data.installed === true, ready: data.ready === true };
}

// "ok" for a success status; "bad_gateway" for 502 or any failure.
export async function checkClusterHealth(cluster: string): Promise<'ok' | 'bad_gateway'> {
  try {
    const response = await send('bridge', clusterProxyUrl(cluster, 'healthz'));
    await response.text().catch(() => '');
    return response.ok ? 'ok' : 'bad_gateway';
  } catch {
    return 'bad_gateway';
  }
}

export async function getClusterVersion(cluster: string): Promise<string | undefined> {
  try {
    const response = await send('bridge', clusterProxyUrl(cluster, 'version'), { headers: { Accept: 'application/json' } });
    if (!response.ok) return undefined;
    const body = await jsonBody(response);
    if (!isRecord(body)) return undefined;
    if (typeof body.gitVersion === 'string' && body.gitVersion !== '') return body.gitVersion;
    return `${String(body.major ?? '')}.${String(body.minor ?? '')}`;
  } catch {
    return undefined;
  }
}
