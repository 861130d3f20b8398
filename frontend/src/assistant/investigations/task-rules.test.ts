import { describe, expect, it } from 'vitest';
import {
  counters,
  createdAgo,
  filterTasks,
  nextSort,
  pageButtons,
  relativeAge,
  reportDuration,
  showingText,
  sortTasks,
  tabCounts,
  tableDuration,
  type TaskRow,
} from './task-rules';

const NOW = Date.UTC(2026, 5, 15, 12, 0, 0);
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const H = 3_600_000;
const D = 24 * H;

const tasks: TaskRow[] = [
  { task_id: 'a1', title: 'Beta crash', status: 'completed', severity: 'low', tags: ['pods', 'prod', 'x'], duration: 30, created_at: ago(H) },
  { task_id: 'b2', title: 'alpha dns', status: 'processed', severity: 'critical', tags: [], duration: 90, created_at: ago(8 * D) },
  { task_id: 'c3', title: 'Gamma', status: 'cancelled', severity: 'weird', duration: 5, created_at: ago(2 * D) },
  { task_id: 'd4', title: 'delta', status: 'completed', severity: 'high', duration: 600, created_at: ago(10 * D) },
];

describe('tasks page rules', () => {
  it('counts the week, the finished and the running', () => {
    expect(counters(tasks, NOW)).toEqual({ pastWeek: 2, completed: 2, ongoing: 1 });
    expect(tabCounts(tasks)).toEqual({ all: 4, completed: 2, ongoing: 1, stopped: 1 });
  });

  it.each([
    ['all', '', ['a1', 'b2', 'c3', 'd4']],
    ['completed', '', ['a1', 'd4']],
    ['stopped', '', ['c3']],
    ['all', 'PROD', ['a1']],
    ['all', 'critical', ['b2']],
    ['all', 'processed', ['b2']],
    ['all', 'D4', ['d4']],
    ['ongoing', 'crash', []],
  ] as const)('tab %s, search %j', (tab, search, ids) => {
    expect(filterTasks(tasks, tab, search).map((t) => t.task_id)).toEqual(ids);
  });

  it.each([
    ['title', 'asc', ['b2', 'a1', 'd4', 'c3']],
    ['severity', 'asc', ['b2', 'd4', 'a1', 'c3']],
    ['status', 'desc', ['c3', 'a1', 'd4', 'b2']],
    ['duration', 'desc', ['d4', 'b2', 'a1', 'c3']],
    ['created', 'asc', ['d4', 'b2', 'c3', 'a1']],
  ] as const)('sorts by %s %s', (key, dir, ids) => {
    expect(sortTasks(tasks, { key, dir }).map((t) => t.task_id)).toEqual(ids);
  });

  it('cycles a header through ascending, descending and unsorted', () => {
    const first = nextSort(null, 'title');
    const second = nextSort(first, 'title');
    expect([first, second, nextSort(second, 'title'), nextSort(second, 'duration')]).toEqual([
      { key: 'title', dir: 'asc' },
      { key: 'title', dir: 'desc' },
      null,
      { key: 'duration', dir: 'asc' },
    ]);
  });

  it.each([
    [1, 2, [1, 2]],
    [3, 5, [1, 2, 3, 4, 5]],
    [3, 10, [1, 2, 3, 4, '...', 10]],
    [8, 10, [1, '...', 7, 8, 9, 10]],
    [5, 10, [1, '...', 4, 5, 6, '...', 10]],
  ])('page %i of %i', (page, pages, buttons) => {
    expect(pageButtons(page, pages)).toEqual(buttons);
  });

  it('says which rows show', () => {
    expect([showingText(1, 11), showingText(2, 11), showingText(1, 0)]).toEqual([
      'Showing 1 to 9 of 11 tasks',
      'Showing 10 to 11 of 11 tasks',
      'Showing 0 to 0 of 0 tasks',
    ]);
  });
});

describe('time texts on a frozen clock', () => {
  it.each([
    [0, '0s', '0s'],
    [45, '45s', '45s'],
    [60, '1m', '1m 0s'],
    [125, '2m 5s', '2m 5s'],
  ])('%i seconds', (seconds, table, report) => {
    expect([tableDuration(seconds), reportDuration(seconds)]).toEqual([table, report]);
  });

  it.each([
    [ago(30_000), 'Just now'],
    [ago(5 * 60_000), '5m ago'],
    [ago(3 * H), '3h ago'],
    [ago(2 * D), '2d ago'],
    [(NOW - 3 * H) / 1000, '3h ago'],
  ])('created %j', (created, text) => {
    expect(createdAgo(created, NOW)).toBe(text);
  });

  it.each([
    [undefined, 'Unknown'],
    ['not a date', 'Invalid date'],
    [(NOW + 60_000) / 1000, 'Just now'],
    [(NOW - 5_000) / 1000, 'Just now'],
    [(NOW - 30_000) / 1000, '30s ago'],
    [NOW - 30_000, '30s ago'],
    [ago(90 * 60_000), '1h ago'],
    [ago(D), '1d ago'],
    [ago(8 * D), '1w ago'],
    [ago(40 * D), '1 month ago'],
    [ago(70 * D), '2 months ago'],
    [ago(400 * D), '1 year ago'],
    [ago(800 * D), '2 years ago'],
  ])('impacted since %j', (value, text) => {
    expect(relativeAge(value, NOW)).toBe(text);
  });
});
