// The report reducer fed 5,000 live events (the whole stream, in the frame
// batches a 10 s stream gives at 60 frames a second), and a search keystroke
// over 5,000 tasks. Run: npx vitest bench --run bench/investigations.bench.ts
import { bench, describe } from 'vitest';
import { initialReport, reduceLive } from '../src/assistant/investigations/report-rules';
import { filterTasks, searchText, sortTasks, type TaskRow } from '../src/assistant/investigations/task-rules';

const EVENTS = 5_000;
const TYPES = ['tool_call', 'analysis_step', 'agent_phase_complete', 'pattern_confidence', 'investigation_summary', 'title_token'];
const events = Array.from({ length: EVENTS }, (_, i) => {
  const type = TYPES[i % TYPES.length]!;
  const timestamp = new Date(1_700_000_000_000 + i * 2).toISOString();
  if (type === 'tool_call') return { type, tool_name: i % 12 === 0 ? 'create_todo' : 'kubectl', arguments: { content: `step ${i}` }, timestamp };
  if (type === 'agent_phase_complete') return { type, sub_task: { _agent_type: 'logging', subject: `check ${i}`, status: i % 2 } };
  if (type === 'title_token') return { type, token: 'x' };
  return { type, title: `Step ${i}`, detail: 'detail', summary: 'summary', confidence: 50, timestamp };
});
const PER_FRAME = Math.ceil(EVENTS / 600);

describe(`${EVENTS} live events`, () => {
  bench('in frame batches', () => {
    let s = initialReport('t-1');
    for (let i = 0; i < EVENTS; i += PER_FRAME) s = reduceLive(s, events.slice(i, i + PER_FRAME));
  });
  bench('in one batch', () => {
    reduceLive(initialReport('t-1'), events);
  });
});

const TASKS = 5_000;
const tasks: TaskRow[] = Array.from({ length: TASKS }, (_, i) => ({
  task_id: `task-${i}`,
  title: `Investigation of deployment web-${i}`,
  status: ['completed', 'processed', 'cancelled'][i % 3]!,
  severity: ['critical', 'high', 'medium', 'low'][i % 4]!,
  tags: ['pods', `ns-${i % 40}`],
  duration: i % 600,
  created_at: new Date(1_700_000_000_000 - i * 60_000).toISOString(),
}));
const texts = new Map(tasks.map((t) => [t, searchText(t)]));

describe(`${TASKS} tasks`, () => {
  let n = 0;
  bench('a search keystroke, filtered and sorted by created', () => {
    const needle = ['w', 'we', 'web', 'web-4', 'ns-1'][n++ % 5]!;
    sortTasks(filterTasks(tasks, 'all', needle, texts), { key: 'created', dir: 'desc' }).slice(0, 9);
  });
});
