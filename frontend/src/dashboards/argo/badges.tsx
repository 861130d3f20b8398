// The sync mark and health badge of an Argo CD application or resource.
import { healthLabel, syncLabel } from './argo';

const SYNC_COLOUR: Record<string, string> = { Synced: 'text-green-500', OutOfSync: 'text-orange-500' };
const HEALTH_COLOUR: Record<string, string> = {
  Healthy: 'bg-green-500/15 text-green-500',
  Progressing: 'bg-blue-500/15 text-blue-500',
  Degraded: 'bg-red-500/15 text-red-500',
  Suspended: 'bg-yellow-500/15 text-yellow-500',
};

export function SyncIcon({ sync }: { sync?: string }) {
  const label = syncLabel(sync);
  return (
    <span aria-label={label} title={label} className={SYNC_COLOUR[label] ?? 'text-gray-500'}>
      {label === 'Synced' ? '✔' : label === 'OutOfSync' ? '⟳' : '?'}
    </span>
  );
}

export function SyncBadge({ sync }: { sync?: string }) {
  const label = syncLabel(sync);
  return <span className={`inline-flex items-center gap-1 text-xs ${SYNC_COLOUR[label] ?? 'text-gray-500'}`}>{label}</span>;
}

export function HealthBadge({ health }: { health?: string }) {
  const label = healthLabel(health);
  return <span className={`rounded px-1.5 py-0.5 text-xs ${HEALTH_COLOUR[label] ?? 'bg-gray-500/15 text-gray-500'}`}>{label}</span>;
}
