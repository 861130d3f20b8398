// The notification centre: at most 10 records, newest first, kept in local
// storage and announced to the page by window events.

export const NOTIFICATIONS_KEY = 'zephranox_notifications';
export const MAX_NOTIFICATIONS = 10;

export type NotificationType = 'investigation' | 'update' | 'warning' | 'success' | 'error' | 'info';

export interface NotificationRecord {
  id: string;
  type: NotificationType;
  title: string;
  message: string;
  timestamp: string;
  read: boolean;
  taskId?: string;
}

const TYPES: readonly string[] = ['investigation', 'update', 'warning', 'success', 'error', 'info'];

export function displayType(type: string): NotificationType {
  return (TYPES.includes(type) ? type : 'info') as NotificationType;
}

export function list(): NotificationRecord[] {
  try {
    const parsed: unknown = JSON.parse(window.localStorage.getItem(NOTIFICATIONS_KEY) ?? '[]');
    return Array.isArray(parsed) ? (parsed as NotificationRecord[]) : [];
  } catch {
    return [];
  }
}

function store(records: NotificationRecord[]): void {
  try {
    window.localStorage.setItem(NOTIFICATIONS_KEY, JSON.stringify(records));
  } catch (error) {
    console.error('Failed to store notifications:', error);
  }
}

function announceUpdate(): void {
  window.dispatchEvent(new Event('notifications-updated'));
}

function randomPart(): string {
  let out = '';
  while (out.length < 9) out += Math.random().toString(36).slice(2);
  return out.slice(0, 9);
}

export function add(type: NotificationType, title: string, message: string, taskId?: string): NotificationRecord {
  const now = new Date();
  const record: NotificationRecord = {
    id: `notif-${now.getTime()}-${randomPart()}`,
    type,
    title,
    message,
    timestamp: now.toISOString(),
    read: false,
    ...(taskId !== undefined ? { taskId } : {}),
  };
  store([record, ...list()].slice(0, MAX_NOTIFICATIONS));
  window.dispatchEvent(new CustomEvent('notification-added', { detail: record }));
  return record;
}

export function markRead(id: string): void {
  store(list().map((r) => (r.id === id ? { ...r, read: true } : r)));
  announceUpdate();
}

export function markAllRead(): void {
  store(list().map((r) => ({ ...r, read: true })));
  announceUpdate();
}

export function remove(id: string): void {
  store(list().filter((r) => r.id !== id));
  announceUpdate();
}

export function clearAll(): void {
  store([]);
  announceUpdate();
}

export function unreadCount(records: readonly NotificationRecord[]): number {
  return records.filter((r) => !r.read).length;
}

// "just now", "<n> minutes ago", "<n> hours ago", "<n> days ago", else the local date.
export function formatAge(timestamp: string, now: Date = new Date()): string {
  const then = new Date(timestamp);
  const seconds = Math.floor((now.getTime() - then.getTime()) / 1000);
  const plural = (n: number, unit: string) => `${n} ${unit}${n === 1 ? '' : 's'} ago`;
  if (seconds < 60) return 'just now';
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return plural(minutes, 'minute');
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return plural(hours, 'hour');
  const days = Math.floor(hours / 24);
  if (days < 7) return plural(days, 'day');
  return then.toLocaleDateString();
}
