import { beforeEach, describe, expect, it, vi } from 'vitest';
import * as centre from './notification-center';

beforeEach(() => window.localStorage.clear());

describe('notification centre', () => {
  it('keeps the newest 10 records and announces each addition', () => {
    const added = vi.fn();
    window.addEventListener('notification-added', added);
    for (let i = 1; i <= 12; i++) centre.add('investigation', `Investigation t-${i}`, 'Investigation has completed', `t-${i}`);
    window.removeEventListener('notification-added', added);
    const records = centre.list();
    expect(records).toHaveLength(10);
    expect(records[0]).toMatchObject({ title: 'Investigation t-12', read: false, taskId: 't-12', type: 'investigation' });
    expect(records.at(-1)?.title).toBe('Investigation t-3');
    expect(records[0]!.id).toMatch(/^notif-\d+-[0-9a-z]{9}$/);
    expect(added).toHaveBeenCalledTimes(12);
    expect((added.mock.calls[11]![0] as CustomEvent).detail).toEqual(records[0]);
  });

  it('marks, removes and clears, announcing each change', () => {
    const updated = vi.fn();
    window.addEventListener('notifications-updated', updated);
    const a = centre.add('info', 'A', 'a');
    const b = centre.add('error', 'B', 'b');
    centre.markRead(a.id);
    expect(centre.unreadCount(centre.list())).toBe(1);
    centre.markAllRead();
    expect(centre.unreadCount(centre.list())).toBe(0);
    centre.remove(b.id);
    expect(centre.list().map((r) => r.title)).toEqual(['A']);
    centre.clearAll();
    expect(centre.list()).toEqual([]);
    window.removeEventListener('notifications-updated', updated);
    expect(updated).toHaveBeenCalledTimes(4);
  });

  it('reads a stored list that is not valid JSON as empty', () => {
    window.localStorage.setItem('zephranox_notifications', '{oops');
    expect(centre.list()).toEqual([]);
    expect(centre.displayType('mystery')).toBe('info');
  });

  it.each([
    [59, 'just now'],
    [60, '1 minute ago'],
    [59 * 60, '59 minutes ago'],
    [3600, '1 hour ago'],
    [23 * 3600, '23 hours ago'],
    [24 * 3600, '1 day ago'],
    [6 * 86400, '6 days ago'],
  ])('shows an age of %i s as %j', (seconds, text) => {
    const now = new Date('2026-12-18T12:00:00Z');
    expect(centre.formatAge(new Date(now.getTime() - seconds * 1000).toISOString(), now)).toBe(text);
  });

  it('shows the local date from 7 days on', () => {
    const now = new Date('2026-12-18T12:00:00Z');
    const then = new Date(now.getTime() - 7 * 86400 * 1000);
    expect(centre.formatAge(then.toISOString(), now)).toBe(then.toLocaleDateString());
  });
});

describe('useNotifications', () => {
  it('follows additions and changes', async () => {
    const { renderHook, act } = await import('@testing-library/react');
    const { useNotifications } = await import('./useNotifications');
    const { result } = renderHook(() => useNotifications());
    expect(result.current).toEqual([]);
    let id = '';
    act(() => {
      id = centre.add('success', 'Done', 'all good').id;
    });
    expect(result.current.map((r) => r.title)).toEqual(['Done']);
    act(() => centre.markRead(id));
    expect(result.current[0]?.read).toBe(true);
  });
});
