// The service's metrics-server status for a cluster, on the bridged fetch.
import { isRecord, jsonMemberFailure } from './failures';
import { path, serviceUrl } from './paths';
import { readJsonBody, send } from './request';

export async function getMetricsServerStatus(cluster: string): Promise<{ installed: boolean; ready: boolean }> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/metrics/server/status`), {
    headers: { Accept: 'application/json' },
  });
  if (!response.ok) throw await jsonMemberFailure(response, 'message', 'Failed to get metrics server status');
  const body = await readJsonBody(response);
  const data = isRecord(body) && isRecord(body.data) ? body.data : {};
  return { installed: data.installed === true, ready: data.ready === true };
}
