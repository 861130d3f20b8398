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

// A PATCH of the given patch type through the proxy route on the HTTP plugin
// road (the revision rollback). Fails with the reply's text after `prefix`.
export async function kubeProxyPatch(cluster: string, kubePath: string, patch: unknown, contentType: string, prefix: string): Promise<unknown> {
  const response = await send('plugin', clusterProxyUrl(cluster, kubePath), {
    method: 'PATCH',
    headers: { 'Content-Type': contentType, Accept: 'application/json' },
    body: JSON.stringify(patch),
  });
  if (!response.ok) throw await replyTextFailure(prefix, response);
  return readJsonOrText(response);
}
