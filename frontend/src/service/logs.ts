// A container's log as one text reply, through the service's proxy route on
// the bridge road.
import { clusterProxyUrl, encodeSegment } from './paths';
import { send } from './request';

export async function readPodLog(cluster: string, namespace: string, pod: string, params: [string, string][], signal?: AbortSignal): Promise<string> {
  const query = new URLSearchParams(params).toString();
  const kubePath = `api/v1/namespaces/${encodeSegment(namespace)}/pods/${encodeSegment(pod)}/log${query ? `?${query}` : ''}`;
  const response = await send('bridge', clusterProxyUrl(cluster, kubePath), { headers: { 'Content-Type': 'text/plain' }, ...(signal ? { signal } : {}) });
  if (!response.ok) throw new Error(`Failed to fetch logs: ${response.statusText || response.status}`);
  return response.text();
}

// Follows a container's log: onOpen once the stream is open, then every
// piece of text as it comes, until the stream ends or the signal aborts it
// (which ends the promise quietly). The stream takes the HTTP plugin's road,
// which hands the body over piece by piece; the fetch bridge answers only
// with a whole body, which a followed log never has.
export async function followPodLog(
  cluster: string,
  namespace: string,
  pod: string,
  params: [string, string][],
  on: { onOpen(): void; onText(text: string): void },
  signal: AbortSignal,
): Promise<void> {
  const query = new URLSearchParams([...params, ['follow', 'true']]).toString();
  const kubePath = `api/v1/namespaces/${encodeSegment(namespace)}/pods/${encodeSegment(pod)}/log?${query}`;
  try {
    const response = await send('plugin', clusterProxyUrl(cluster, kubePath), { headers: { 'Content-Type': 'text/plain' }, signal });
    if (!response.ok) throw new Error(`Failed to fetch logs: ${response.statusText || response.status}`);
    on.onOpen();
    if (!response.body) {
      on.onText(await response.text());
      return;
    }
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const text = decoder.decode(value, { stream: true });
      if (text) on.onText(text);
    }
    const rest = decoder.decode();
    if (rest) on.onText(rest);
  } catch (error) {
    if (signal.aborted) return;
    throw error;
  }
}
