// The event watcher's configuration (watcher.yaml) as the service reads and patches it.
import { errorMemberOrStatus } from './failures';
import { serviceUrl } from './paths';
import { send } from './request';

export async function getWatcherConfig(): Promise<Record<string, unknown>> {
  const response = await send('bridge', serviceUrl('/watcher/config'), { headers: { Accept: 'application/json' } });
  if (!response.ok) throw await errorMemberOrStatus(response, 'Failed to load watcher config');
  return (await response.json()) as Record<string, unknown>;
}

export async function patchWatcherConfig(patch: Record<string, unknown>): Promise<void> {
  const response = await send('bridge', serviceUrl('/watcher/config'), { method: 'PATCH', headers: { Accept: 'application/json' }, json: patch });
  if (!response.ok) throw await errorMemberOrStatus(response, 'Failed to save watcher config');
}
