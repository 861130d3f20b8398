// The service's context list and kubeconfig files, on the HTTP plugin road.
import { isRecord, jsonMemberFailure, replyTextFailure } from './failures';
import { path, serviceUrl } from './paths';
import { readJsonBody, send } from './request';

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

export interface UploadReply {
  success?: boolean;
  message?: string;
  contextsAdded?: string[];
  errors?: string[];
  filePath?: string;
}

export async function listContexts(): Promise<ContextRecord[]> {
  const response = await send('plugin', serviceUrl('/contexts'));
  if (!response.ok) throw new Error('Failed to get cluster contexts');
  const body = await readJsonBody(response);
  return Array.isArray(body) ? (body as ContextRecord[]) : [];
}

// A refused upload throws the service's reason (its reply's "message").
export async function uploadKubeconfigFile(file: File, sourceName: string, ttl = 0): Promise<UploadReply> {
  const form = new FormData();
  form.append('file', file, file.name);
  form.append('sourceName', sourceName);
  if (ttl !== 0) form.append('ttl', String(ttl));
  const response = await send('plugin', serviceUrl('/kubeconfig/upload-file'), { method: 'POST', body: form });
  if (!response.ok) throw await jsonMemberFailure(response, 'message', 'Upload failed');
  return ((await readJsonBody(response)) ?? {}) as UploadReply;
}

export async function uploadKubeconfigContent(content: string, sourceName: string): Promise<UploadReply> {
  const response = await send('plugin', serviceUrl('/kubeconfig/upload-content'), {
    method: 'POST',
    json: { content, sourceName, ttl: 0 },
  });
  if (!response.ok) throw await jsonMemberFailure(response, 'message', 'Upload failed');
  return ((await readJsonBody(response)) ?? {}) as UploadReply;
}

export async function listUploadedContexts(): Promise<{ name: string }[]> {
  const response = await send('plugin', serviceUrl('/kubeconfig/uploaded-contexts'));
  if (!response.ok) throw new Error('Failed to get uploaded contexts');
  const body = await readJsonBody(response);
  return isRecord(body) && Array.isArray(body.contexts) ? (body.contexts as { name: string }[]) : [];
}

export async function deleteContext(name: string, allowSystemKubeconfigDeletion: boolean): Promise<{ message?: string }> {
  const response = await send('plugin', serviceUrl(path`/kubeconfig/contexts/${name}`), {
    method: 'DELETE',
    json: { allowSystemKubeconfigDeletion },
  });
  if (!response.ok) throw await replyTextFailure('Failed to delete context: ', response);
  return ((await readJsonBody(response)) ?? {}) as { message?: string };
}

export async function renameContext(name: string, newName: string): Promise<{ message?: string }> {
  const response = await send('plugin', serviceUrl(path`/kubeconfig/contexts/${name}`), {
    method: 'PATCH',
    json: { name: newName },
  });
  if (!response.ok) throw await replyTextFailure('Failed to rename context: ', response);
  return ((await readJsonBody(response)) ?? {}) as { message?: string };
}

export async function validateKubeconfigPath(kubeconfigPath: string): Promise<{ contextCount?: number; message?: string }> {
  const response = await send('plugin', serviceUrl('/kubeconfig/validate-path'), { method: 'POST', json: { path: kubeconfigPath } });
  const body = await readJsonBody(response);
  if (!response.ok) {
    const error = isRecord(body) ? body.error : undefined;
    throw new Error(typeof error === 'string' && error !== '' ? error : 'Failed to validate path');
  }
  return (isRecord(body) ? body : {}) as { contextCount?: number };
}
