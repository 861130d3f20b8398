// A cluster's health and version, read through the service's proxy route on
// the bridged fetch.
import { isRecord } from './failures';
import { clusterProxyUrl } from './paths';
import { readJsonBody, send } from './request';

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
    const body = await readJsonBody(response);
    if (!isRecord(body)) return undefined;
    if (typeof body.gitVersion === 'string' && body.gitVersion !== '') return body.gitVersion;
    return `${String(body.major ?? '')}.${String(body.minor ?? '')}`;
  } catch {
    return undefined;
  }
}
