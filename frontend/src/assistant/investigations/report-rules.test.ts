import { describe, expect, it } from 'vitest';
import { handOver, initialReport, needsTitle, reduceLive, reportFromTask, type ReportState } from './report-rules';

const NOW = Date.UTC(2026, 0, 1);
const feed = (events: Record<string, unknown>[], from: ReportState = initialReport('t-1')) => reduceLive(from, events, NOW);
const titles = (s: ReportState) => s.analysisSteps.map((x) => x.title);

describe('live report rules', () => {
  it('takes each event type to its step and state', () => {
    const s = feed([
      { type: 'investigation_started', task_id: 't-1', title: 'Pods crash' },
      { type: 'investigation_plan', plan: [{ description: 'look' }, { description: 'fix' }] },
      { type: 'tool_call', tool_name: 'kubectl', arguments: { content: 'get pods' }, timestamp: 'a' },
      { type: 'agent_phase_complete', sub_task: { _agent_type: 'logging', subject: 'Logs read', status: 2 } },
      { type: 'pattern_confidence', confidence: 80, matched_pattern: 'OOM' },
      { type: 'impact_analysis', impact_duration: 30, service_affected: 2, impacted_since: 100 },
      { type: 'task_duration', duration: 42 },
      { type: 'investigation_summary', summary: 'x'.repeat(120) },
      { type: 'investigation_remediation', remediation: '**fix**' },
      { type: 'confidence_complete', confidence: 90, services_affected: 3, impact_severity: 'high' },
      { type: 'strange' },
      { type: 'investigation_complete' },
    ]);
    expect(s.analysisSteps.map((x) => [x.title, x.detail])).toEqual([
      ['Investigation Started', 'Pods crash'],
      ['Investigation Plan Created', '2 steps planned'],
      ['Tool: kubectl', 'get pods'],
      ['Log Investigation Complete', 'Logs read'],
      ['Pattern Matched: OOM', 'Confidence: 80%'],
      ['Impact Analysis Complete', '2 service(s) affected, impacted for 30s'],
      ['Duration Recorded', 'Investigation took 42s'],
      ['Summary Generated', `${'x'.repeat(100)}...`],
      ['Remediation Suggested', 'Remediation steps are now available'],
      ['Confidence: 90%', '3 service(s) affected | high severity'],
      ['strange', 'Event received'],
      ['Investigation Complete', 'All analysis phases finished'],
    ]);
    expect(s).toMatchObject({ status: 'completed', isComplete: true, title: 'Pods crash', planSteps: ['look', 'fix'], duration: 42, patternConfidence: 90 });
    expect(s.impact.services_affected).toBe(3);
    expect(s.subTasks).toHaveLength(1);
    expect(s.events).toHaveLength(12);
  });

  it('skips replays and repeats', () => {
    const start = { type: 'investigation_started', task_id: 't-1' };
    const tool = { type: 'tool_call', tool_name: 'kubectl', timestamp: 'a' };
    const phase = { type: 'agent_phase_complete', agent: 'discovery', sub_task: { subject: 's' } };
    const s = feed([start, tool, phase, { type: 'task_duration', duration: 1 }, start, tool, phase, { type: 'task_duration', duration: 2 }]);
    expect(titles(s)).toEqual(['Investigation Started', 'Tool: kubectl', 'Resource Discovery Complete', 'Duration Recorded']);
    expect(s.duration).toBe(2);
    // Spread over two batches the index still holds.
    expect(titles(feed([start], s))).toEqual(titles(s));
  });

  it('makes one to-do per content and completes open ones at the end', () => {
    const todo = (content: string, extra = {}) => ({ type: 'tool_call', tool_name: 'create_todo', arguments: JSON.stringify({ content, ...extra }) });
    const s = feed([todo('check dns', { priority: 'high', assigned_to: 'net' }), todo('check dns'), todo('')]);
    expect(s.todos.map((t) => [t.content, t.priority, t.status])).toEqual([
      ['check dns', 'high', 'in_progress'],
      ['Unknown task', 'medium', 'in_progress'],
    ]);
    expect(s.analysisSteps[0]).toMatchObject({ title: 'Todo: check dns', detail: 'Priority: high, Assigned: net' });
    expect(feed([{ type: 'investigation_complete' }], s).todos.every((t) => t.status === 'completed')).toBe(true);
  });

  it('keeps an error through the end of the stream and streams the title', () => {
    const s = feed([{ type: 'error', error: 'boom' }, { type: 'done' }, { type: 'title_token', token: 'Crash ' }, { type: 'title_token', token: 'loop' }]);
    expect(s).toMatchObject({ status: 'error', error: 'boom', isComplete: true, streamingTitle: 'Crash loop', isTitleStreaming: true });
    expect(feed([{ type: 'title_complete' }], s)).toMatchObject({ title: 'Crash loop', isTitleStreaming: false });
    expect(feed([{ type: 'error' }]).analysisSteps[0]).toMatchObject({ detail: 'Unknown error occurred', status: 'error' });
  });

  it('leaves the given state untouched, and a state fed again sees none of the later keys', () => {
    const before = feed([{ type: 'investigation_started', task_id: 't-1' }]);
    const later = feed([{ type: 'task_duration', duration: 3 }], before);
    expect(titles(before)).toEqual(['Investigation Started']);
    expect(before.events).toHaveLength(1);
    // Fed from the older state, the duration is new there.
    expect(titles(feed([{ type: 'task_duration', duration: 4 }], before))).toEqual(['Investigation Started', 'Duration Recorded']);
    expect(titles(feed([{ type: 'task_duration', duration: 5 }], later))).toEqual(['Investigation Started', 'Duration Recorded']);
  });
});

describe('stored report rules', () => {
  const task = (extra: Record<string, unknown>) => ({ task_id: 't-9', title: 'Old', created_at: '2026-01-01T00:00:00Z', ...extra });

  it.each([
    ['completed', 'completed'],
    ['cancelled', 'error'],
    ['processed', 'streaming'],
  ])('a %s task shows as %s', (status, shown) => {
    expect(reportFromTask(task({ status })).status).toBe(shown);
  });

  it('builds steps, to-dos and figures from the stored events', () => {
    const s = reportFromTask(
      task({
        status: 'completed',
        impact: { impact_duration: 5, service_affected: 0 },
        events: [
          { type: 'tool_call', tool_name: 'create_todo', arguments: '{"content":"a"}' },
          { type: 'tool_call', tool_name: 'create_todo', arguments: 'not json' },
          { type: 'investigation_summary', summary: 's', is_draft: true },
          { type: 'investigation_summary', summary: 's' },
          { type: 'critique_complete', approved: false },
          { type: 'confidence_started' },
          { type: 'confidence_complete', confidence: 70, services_affected: 4, matched_pattern: 'P', impacted_since: '2026-01-01T00:00:00Z' },
          { type: 'mystery', detail: 'd' },
          { no: 'type' },
        ],
      }),
    );
    expect(s.analysisSteps.map((x) => [x.title, x.status])).toEqual([
      ['Todo: a', 'completed'],
      ['Draft Summary', 'completed'],
      ['Final Summary Generated', 'completed'],
      ['Refinement Needed', 'completed'],
      ['Calculating Confidence', 'in_progress'],
      ['Confidence: 70%', 'completed'],
      ['mystery', 'completed'],
    ]);
    expect(s.todos).toEqual([expect.objectContaining({ id: 'todo-0', content: 'a', status: 'completed', priority: 'medium' })]);
    expect(s).toMatchObject({ patternConfidence: 70, matchedPattern: 'P' });
    expect(s.impact).toEqual({ duration: 5, services_affected: 4, impacted_since: Date.UTC(2026, 0, 1) / 1000 });
    expect(s.analysisSteps[0]?.timestamp).toBe('2026-01-01T00:00:00Z');
  });
});

describe('title and hand-over', () => {
  const done = (extra: Partial<ReportState>) => ({ ...initialReport('t-1'), isComplete: true, summary: 'root cause', ...extra });

  it.each([
    ['', true],
    ['short', true],
    ['New Investigation', true],
    ['check my pods please', true],
    ['A long enough title', false],
  ])('title %j wants generating: %s', (title, wanted) => {
    expect(needsTitle(done({ title, userPrompt: 'check my pods please' }))).toBe(wanted);
  });

  it('writes the task severity when it has one', () => {
    const s = done({ title: 'Pod crash loop in prod', severity: 'critical', status: 'completed', remediation: '' });
    const { title, text } = handOver(s, '1m 5s', '2h ago');
    expect(title).toBe('Task: Pod crash loop ...');
    expect(text).toBe(
      '**Pod crash loop in prod**\n\nSeverity: Critical\nStatus: completed\n\n**Summary:**\nroot cause\n\n**Remediation:**\nNo specific remediation provided\n\n**Task ID:** t-1\n**Duration:** 1m 5s\n**Services Affected:** 0\n**Impacted Since:** 2h ago',
    );
    expect(handOver(done({ patternConfidence: 10 }), '', '').text).toContain('Severity: High');
    expect(handOver(done({}), '', '').text).toContain('Severity: Unknown');
  });
});
