import { replyTextFailure } from './failures';
import { clusterProxyUrl } from './paths';
import { readJsonOrText, send } from './request';

// A Kubernetes API request through the service's proxy route, on the HTTP
// plugin road. Answers parsed JSON for JSON replies, else the text.
export async function kubeProxyRequest(cluster: string, kubePath: string, method = 'GET', body?: unknown): Promise<unknown> {
  const response = await send('plugin', clusterProxyUrl(cluster, kubePath), {
    method,
    headers: { 'Content-Type': 'application/json' },
    ...(body !== undefined ? { json: body } : {}),
  });
  if (!response.ok) throw await replyTextFailure('Failed to proxy request: ', response);
  return readJsonOrText(response);
}
