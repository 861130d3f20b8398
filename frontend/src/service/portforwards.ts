// The service's port forwards, on the bridged fetch.
import { replyTextFailure } from './failures';
import { serviceUrl } from './paths';
import { readJsonBody, send } from './request';

export interface PortForwardRecord {
  id: string;
  pod: string;
  service: string;
  serviceNamespace: string;
  namespace: string;
  cluster: string;
  port: string;
  targetPort: string;
  status: string;
  error: string;
  // Why the last connection through a running forward failed; empty once one goes through.
  lastError?: string;
}

export interface PortForwardStart {
  namespace: string;
  pod: string;
  service: string;
  serviceNamespace: string;
  targetPort: string;
  cluster: string;
  // Left out: the service picks a free local port.
  port?: string;
}

export interface PortForwardStop {
  id: string;
  cluster: string;
  stopOrDelete: boolean;
}

const OPTIONS = { headers: { 'Content-Type': 'application/json' }, credentials: 'include' as const };

async function failed(prefix: string, response: Response): Promise<Error> {
  const error = await replyTextFailure(prefix, response);
  console.error(error.message);
  return error;
}

export async function fetchPortForwards(cluster: string, signal?: AbortSignal): Promise<PortForwardRecord[]> {
  const response = await send('bridge', serviceUrl(`/portforward/?cluster=${encodeURIComponent(cluster)}`), { ...OPTIONS, ...(signal ? { signal } : {}) });
  if (!response.ok) throw await failed('Failed to get port forwards: ', response);
  const body = await readJsonBody(response);
  return Array.isArray(body) ? (body as PortForwardRecord[]) : [];
}

export async function beginPortForward(request: PortForwardStart): Promise<PortForwardRecord> {
  const response = await send('bridge', serviceUrl('/portforward/start'), { ...OPTIONS, method: 'POST', json: request });
  if (!response.ok) throw await failed('Failed to start port forward: ', response);
  return (await readJsonBody(response)) as PortForwardRecord;
}

export async function endPortForward(request: PortForwardStop): Promise<void> {
  const response = await send('bridge', serviceUrl('/portforward/stop'), { ...OPTIONS, method: 'POST', json: request });
  if (!response.ok) throw await failed('Failed to stop port forward: ', response);
}

// "http://localhost:<port>", https for 443, and the path with a leading "/".
export function localForwardAddress(port: string | number, path = ''): string {
  const scheme = String(port) === '443' ? 'https' : 'http';
  const tail = path && !path.startsWith('/') ? `/${path}` : path;
  return `${scheme}://localhost:${port}${tail}`;
}
