// The task report's state and the two ways it is built: live, event by event
// from the investigation stream, and at once from a finished task's stored
// events. "Once" and repeat checks go through the state's index sets, so a
// long stream costs no scans.
type Obj = Record<string, unknown>;

export type ReportStatus = 'idle' | 'loading' | 'connecting' | 'streaming' | 'completed' | 'error';
export type StepStatus = 'completed' | 'in_progress' | 'error';

export interface AnalysisStep {
  title: string;
  detail: string;
  status: StepStatus;
  timestamp: string;
  tool_name?: string;
  arguments?: unknown;
}

export interface Todo {
  id: string;
  content: string;
  status: 'completed' | 'in_progress';
  priority: string;
  assigned_to?: string;
  timestamp: string;
}

export interface SubTask {
  subject?: string;
  status?: number;
  reason?: string;
  goal?: string;
  plan?: unknown;
  discovery?: string;
  agent_type?: string;
  timestamp?: string;
  [key: string]: unknown;
}

export interface Impact {
  duration: number;
  services_affected: number;
  impacted_since: unknown;
}

// The "once" and repeat index: each key with its place in arrival order,
// one map per kind. States share the maps while each is the newest; a state
// fed again after a newer one was made copies the part it knew, so no state
// sees later keys.
type KeyKind = 'title' | 'todo' | 'tool' | 'step' | 'subtask';
const KINDS: readonly KeyKind[] = ['title', 'todo', 'tool', 'step', 'subtask'];
class KeyIndex {
  maps: Record<KeyKind, Map<string, number>> = { title: new Map(), todo: new Map(), tool: new Map(), step: new Map(), subtask: new Map() };
  top = 0;
}
export interface SeenIndex {
  index: KeyIndex;
  upto: number;
}

function seenHas(seen: SeenIndex, kind: KeyKind, key: string): boolean {
  const at = seen.index.maps[kind].get(key);
  return at !== undefined && at < seen.upto;
}

function seenAdd(seen: SeenIndex, kind: KeyKind, key: string): void {
  if (seenHas(seen, kind, key)) return;
  seen.index.maps[kind].set(key, seen.upto);
  seen.upto++;
  seen.index.top = seen.upto;
}

function ownSeen(seen: SeenIndex): SeenIndex {
  if (seen.index.top === seen.upto) return { index: seen.index, upto: seen.upto };
  const copy = new KeyIndex();
  for (const kind of KINDS) for (const [key, at] of seen.index.maps[kind]) if (at < seen.upto) copy.maps[kind].set(key, at);
  copy.top = seen.upto;
  return { index: copy, upto: seen.upto };
}

export interface ReportState {
  taskId: string;
  status: ReportStatus;
  title: string;
  streamingTitle: string;
  isTitleStreaming: boolean;
  events: Obj[];
  analysisSteps: AnalysisStep[];
  subTasks: SubTask[];
  planSteps: string[];
  todos: Todo[];
  resolved: string;
  severity: string;
  patternConfidence: number | undefined;
  matchedPattern: string;
  impact: Impact;
  summary: string;
  remediation: string;
  duration: number;
  userPrompt: string;
  error: string;
  isComplete: boolean;
  seen: SeenIndex;
}

const emptySeen = (): SeenIndex => ({ index: new KeyIndex(), upto: 0 });

export function initialReport(taskId = ''): ReportState {
  return {
    taskId,
    status: 'idle',
    title: '',
    streamingTitle: 'New Investigation',
    isTitleStreaming: false,
    events: [],
    analysisSteps: [],
    subTasks: [],
    planSteps: [],
    todos: [],
    resolved: 'no',
    severity: '',
    patternConfidence: undefined,
    matchedPattern: '',
    impact: { duration: 0, services_affected: 0, impacted_since: undefined },
    summary: '',
    remediation: '',
    duration: 0,
    userPrompt: '',
    error: '',
    isComplete: false,
    seen: emptySeen(),
  };
}

const str = (v: unknown): string => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

// A tool call's arguments: an object, or JSON text of one; anything else is null.
export function parseArguments(value: unknown): Obj | null {
  if (isObj(value)) return value;
  if (typeof value !== 'string') return null;
  try {
    const parsed: unknown = JSON.parse(value);
    return isObj(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

export function phaseTitle(agentType: string): string {
  switch (agentType) {
    case 'logging':
      return 'Log Investigation Complete';
    case 'discovery':
      return 'Resource Discovery Complete';
    case 'monitoring':
      return 'Metrics Analysis Complete';
    case 'agent':
      return 'Investigation Phase Complete';
    default:
      return `${agentType.charAt(0).toUpperCase()}${agentType.slice(1)} Complete`;
  }
}

export function confidenceDetail(e: Obj): string {
  const services = `${str(e.services_affected ?? 0)} service(s) affected`;
  if (e.matched_pattern) return `Pattern: ${str(e.matched_pattern)} | ${services}`;
  return `${services} | ${str(e.impact_severity)} severity`;
}

// A time text becomes seconds since 1970; numbers stay as they are.
export function sinceSeconds(value: unknown): unknown {
  if (typeof value !== 'string') return value;
  const ms = Date.parse(value);
  return Number.isNaN(ms) ? value : Math.floor(ms / 1000);
}

const summaryDetail = (summary: string) => (summary ? (summary.length > 100 ? `${summary.slice(0, 100)}...` : summary) : 'Summary available');
const todoTitle = (content: string) => `Todo: ${content.slice(0, 50)}`;
const todoDetail = (priority: string, who: unknown) => `Priority: ${priority}${who ? `, Assigned: ${str(who)}` : ''}`;
const num = (v: unknown): number => (typeof v === 'number' ? v : Number(v) || 0);

// A working copy, with the batch's events already in, whose arrays and index
// sets may be changed in place.
function draft(s: ReportState, batch: readonly Obj[]): ReportState {
  return {
    ...s,
    events: s.events.concat(batch),
    analysisSteps: s.analysisSteps.slice(),
    subTasks: s.subTasks.slice(),
    todos: s.todos.slice(),
    impact: { ...s.impact },
    seen: ownSeen(s.seen),
  };
}

function addStep(s: ReportState, step: AnalysisStep): void {
  s.analysisSteps.push(step);
  seenAdd(s.seen, 'title', step.title);
}

function addTodo(s: ReportState, todo: Todo): boolean {
  if (seenHas(s.seen, 'todo', todo.content)) return false;
  s.todos.push(todo);
  seenAdd(s.seen, 'todo', todo.content);
  return true;
}

function applyLive(s: ReportState, e: Obj, now: number, nowText: string): void {
  const type = str(e.type);
  const timestamp = str(e.timestamp) || nowText;
  const step = (title: string, detail: string, status: StepStatus = 'completed', extra: Partial<AnalysisStep> = {}) =>
    addStep(s, { title, detail, status, timestamp, ...extra });
  const once = (title: string, detail: string) => {
    if (!seenHas(s.seen, 'title', title)) step(title, detail);
  };
  switch (type) {
    case 'investigation_started':
      if (e.task_id !== undefined) s.taskId = str(e.task_id);
      if (seenHas(s.seen, 'title', 'Investigation Started')) return;
      s.status = 'streaming';
      if (e.title) s.title = str(e.title);
      step('Investigation Started', str(e.title) || `Task ID: ${str(e.task_id)}`);
      return;
    case 'tool_call': {
      const tool = str(e.tool_name);
      const args = parseArguments(e.arguments);
      if (tool === 'create_todo') {
        const content = str(args?.content) || 'Unknown task';
        const priority = str(args?.priority) || 'medium';
        const id = `todo-${now}-${s.todos.length}`;
        if (addTodo(s, { id, content, status: 'in_progress', priority, assigned_to: args?.assigned_to as string | undefined, timestamp }))
          step(todoTitle(content), todoDetail(priority, args?.assigned_to), 'completed', { tool_name: tool, arguments: e.arguments });
        return;
      }
      const title = str(e.title) || `Tool: ${tool}`;
      const key = `${title}\u0000${tool}\u0000${str(e.timestamp)}`;
      if (seenHas(s.seen, 'tool', key)) return;
      seenAdd(s.seen, 'tool', key);
      step(title, str(args?.content) || tool, 'completed', { tool_name: tool, arguments: e.arguments });
      return;
    }
    case 'analysis_step': {
      const tool = str(e.tool_name);
      const status = (str(e.status) || 'completed') as StepStatus;
      if (tool === 'create_todo') {
        const args = parseArguments(e.arguments) ?? e;
        const content = str(args.content) || 'Unknown task';
        const priority = str(args.priority) || 'medium';
        const id = `todo-${str(e.timestamp)}-${s.todos.length}`;
        if (addTodo(s, { id, content, status: 'in_progress', priority, assigned_to: args.assigned_to as string | undefined, timestamp }))
          step(str(e.title) || todoTitle(content), str(e.detail) || todoDetail(priority, args.assigned_to), status, { tool_name: tool });
        return;
      }
      const title = str(e.title) || tool || 'Analysis';
      const key = `${title}\u0000${str(e.timestamp)}`;
      if (seenHas(s.seen, 'step', key)) return;
      seenAdd(s.seen, 'step', key);
      step(title, str(e.detail), status, tool ? { tool_name: tool } : {});
      return;
    }
    case 'agent_phase_complete': {
      const sub = isObj(e.sub_task) ? e.sub_task : null;
      const agentType = str(sub?._agent_type) || str(e.agent_type) || str(e.agent) || 'agent';
      if (!sub) return;
      const key = `${str(sub.subject)}\u0000${agentType}`;
      if (seenHas(s.seen, 'subtask', key)) return;
      seenAdd(s.seen, 'subtask', key);
      s.subTasks.push({ ...sub, agent_type: agentType, timestamp: str(sub._timestamp) || timestamp });
      step(phaseTitle(agentType), str(sub.subject) || str(sub.reason) || 'Phase completed');
      return;
    }
    case 'investigation_plan': {
      const plan = Array.isArray(e.plan) ? e.plan.map((p) => str(isObj(p) ? p.description : p)) : Array.isArray(e.plan_steps) ? e.plan_steps.map(str) : [];
      s.planSteps = plan;
      step('Investigation Plan Created', plan.length > 0 ? `${plan.length} steps planned` : 'Plan generated');
      return;
    }
    case 'pattern_confidence':
      s.patternConfidence = num(e.confidence);
      s.matchedPattern = str(e.matched_pattern);
      step(`Pattern Matched: ${str(e.matched_pattern) || 'Unknown'}`, `Confidence: ${str(e.confidence)}%`);
      return;
    case 'impact_analysis':
      s.impact = { duration: num(e.impact_duration), services_affected: num(e.service_affected), impacted_since: e.impacted_since };
      step(
        'Impact Analysis Complete',
        e.service_affected !== undefined ? `${str(e.service_affected)} service(s) affected, impacted for ${str(e.impact_duration ?? 0)}s` : 'Impact assessed',
      );
      return;
    case 'task_duration':
      s.duration = num(e.duration);
      once('Duration Recorded', `Investigation took ${str(e.duration)}s`);
      return;
    case 'investigation_summary':
      s.summary = str(e.summary);
      once('Summary Generated', summaryDetail(s.summary));
      return;
    case 'investigation_remediation':
      s.remediation = str(e.remediation);
      once('Remediation Suggested', 'Remediation steps are now available');
      return;
    case 'investigation_complete':
      s.isComplete = true;
      s.status = 'completed';
      if (seenHas(s.seen, 'title', 'Investigation Complete')) return;
      s.todos = s.todos.map((t) => (t.status === 'in_progress' ? { ...t, status: 'completed' } : t));
      step('Investigation Complete', 'All analysis phases finished');
      return;
    case 'confidence_complete':
      s.patternConfidence = num(e.confidence);
      s.matchedPattern = str(e.matched_pattern);
      s.impact = { ...s.impact, services_affected: num(e.services_affected), impacted_since: sinceSeconds(e.impacted_since) };
      step(`Confidence: ${str(e.confidence)}%`, confidenceDetail(e));
      return;
    case 'error':
      s.status = 'error';
      s.error = str(e.error) || 'Unknown error occurred';
      step('Error', s.error, 'error');
      return;
    case 'done':
      s.isComplete = true;
      if (s.status !== 'error') s.status = 'completed';
      return;
    case 'session_title_token':
    case 'title_token':
      s.streamingTitle = (s.isTitleStreaming ? s.streamingTitle : '') + str(e.token);
      s.isTitleStreaming = true;
      return;
    case 'session_title_complete':
    case 'title_complete':
      s.title = str(e.title) || s.streamingTitle;
      s.streamingTitle = '';
      s.isTitleStreaming = false;
      return;
    default:
      step(type, 'Event received');
  }
}

// Feeds a batch of live events; the state given is left as it was.
export function reduceLive(state: ReportState, events: readonly Obj[], now = Date.now()): ReportState {
  if (events.length === 0) return state;
  const s = draft(state, events);
  const nowText = new Date(now).toISOString();
  for (const e of events) applyLive(s, e, now, nowText);
  return s;
}

const IN_PROGRESS_STORED: Record<string, [string, string]> = {
  investigation_draft: ['Draft Analysis Generated', 'Initial findings ready for review'],
  critique_started: ['Quality Review Started', 'Reviewing analysis for accuracy and completeness'],
  refinement_started: ['Refining Analysis', 'Improving based on review feedback'],
  confidence_started: ['Calculating Confidence', 'Assessing investigation quality and impact'],
};

// One stored event's step, or null when it gives none.
export function storedStep(e: unknown, createdAt: string): AnalysisStep | null {
  if (!isObj(e) || e.type === undefined) return null;
  const type = str(e.type);
  const timestamp = str(e.timestamp) || createdAt;
  const make = (title: string, detail: string, status: StepStatus = 'completed', extra: Partial<AnalysisStep> = {}): AnalysisStep => ({
    title,
    detail,
    status,
    timestamp,
    ...extra,
  });
  const inProgress = IN_PROGRESS_STORED[type];
  if (inProgress) return make(inProgress[0], inProgress[1], 'in_progress');
  switch (type) {
    case 'investigation_started':
      return make('Investigation Started', str(e.title) || `Task ID: ${str(e.task_id)}`);
    case 'tool_call': {
      const tool = str(e.tool_name);
      const args = parseArguments(e.arguments);
      if (tool === 'create_todo') {
        if (!args) return null;
        return make(todoTitle(str(args.content) || 'Unknown task'), `Priority: ${str(args.priority) || 'medium'}`, 'completed', { tool_name: tool });
      }
      return make(str(e.title) || `Tool: ${tool}`, str(args?.content) || tool, 'completed', { tool_name: tool, arguments: e.arguments });
    }
    case 'analysis_step':
      return make(str(e.title) || str(e.tool_name) || 'Analysis', str(e.detail), (str(e.status) || 'completed') as StepStatus);
    case 'agent_phase_complete': {
      const sub = isObj(e.sub_task) ? e.sub_task : {};
      const agentType = str(sub._agent_type) || str(e.agent_type) || str(e.agent) || 'agent';
      return make(phaseTitle(agentType), str(sub.subject) || str(sub.reason) || 'Phase completed');
    }
    case 'investigation_plan': {
      const n = Array.isArray(e.plan) ? e.plan.length : Array.isArray(e.plan_steps) ? e.plan_steps.length : 0;
      return make('Investigation Plan Created', n > 0 ? `${n} steps planned` : 'Plan generated');
    }
    case 'pattern_confidence':
      return make(`Pattern Matched: ${str(e.matched_pattern) || 'Unknown'}`, `Confidence: ${str(e.confidence)}%`);
    case 'impact_analysis':
      return make(
        'Impact Analysis Complete',
        e.service_affected !== undefined ? `${str(e.service_affected)} service(s) affected, impacted for ${str(e.impact_duration ?? 0)}s` : 'Impact assessed',
      );
    case 'task_duration':
      return make('Duration Recorded', `Investigation took ${str(e.duration)}s`);
    case 'investigation_summary':
      return make(e.is_draft ? 'Draft Summary' : 'Final Summary Generated', summaryDetail(str(e.summary)));
    case 'investigation_remediation':
      return make('Remediation Suggested', 'Remediation steps are now available');
    case 'investigation_complete':
      return make('Investigation Complete', 'All analysis phases finished');
    case 'confidence_complete':
      return make(`Confidence: ${str(e.confidence)}%`, confidenceDetail(e));
    case 'critique_complete':
      return make(e.approved ? 'Quality Review Passed' : 'Refinement Needed', str(e.critique_summary) || 'Review complete');
    case 'refinement_complete':
      return make('Analysis Refined', 'Improvements applied successfully');
    case 'error':
      return make('Error', str(e.error) || 'Unknown error occurred', 'error');
    default:
      return make(type, str(e.detail));
  }
}

// The report of a finished (or stopped) task, from its stored record.
export function reportFromTask(task: Obj): ReportState {
  const s = initialReport(str(task.task_id));
  const events = Array.isArray(task.events) ? (task.events as Obj[]) : [];
  const createdAt = str(task.created_at);
  const status = str(task.status);
  s.events = events.slice();
  s.title = str(task.title);
  s.severity = str(task.severity);
  s.resolved = str(task.resolved) || 'no';
  s.summary = str(task.summary);
  s.remediation = str(task.remediation);
  s.duration = num(task.duration);
  s.subTasks = Array.isArray(task.sub_tasks) ? (task.sub_tasks as SubTask[]) : [];
  let confidence: Obj | undefined;
  events.forEach((e, index) => {
    const step = storedStep(e, createdAt);
    if (step) s.analysisSteps.push(step);
    if (!isObj(e)) return;
    if (e.type === 'confidence_complete' && !confidence) confidence = e;
    if (e.type === 'tool_call' && e.tool_name === 'create_todo') {
      const args = parseArguments(e.arguments);
      if (args)
        s.todos.push({
          id: `todo-${index}`,
          content: str(args.content) || 'Unknown task',
          status: status === 'completed' ? 'completed' : 'in_progress',
          priority: str(args.priority) || 'medium',
          assigned_to: args.assigned_to as string | undefined,
          timestamp: str(e.timestamp) || createdAt,
        });
    }
  });
  s.patternConfidence = task.pattern_confidence !== undefined && task.pattern_confidence !== null ? num(task.pattern_confidence) : confidence ? num(confidence.confidence) : undefined;
  s.matchedPattern = str(task.matched_pattern) || str(confidence?.matched_pattern);
  const impact = isObj(task.impact) ? task.impact : {};
  const stored = typeof impact.service_affected === 'number' && impact.service_affected > 0 ? impact.service_affected : undefined;
  s.impact = {
    duration: num(impact.impact_duration),
    services_affected: stored ?? num(confidence?.services_affected),
    impacted_since: impact.impacted_since ?? (confidence ? sinceSeconds(confidence.impacted_since) : undefined),
  };
  s.status = status === 'cancelled' ? 'error' : status === 'completed' ? 'completed' : 'streaming';
  s.isComplete = status === 'completed' || status === 'cancelled';
  for (const step of s.analysisSteps) seenAdd(s.seen, 'title', step.title);
  return s;
}

// Whether the title is worth generating: missing, the prompt itself, the
// placeholder, or too short to say anything.
export function needsTitle(s: ReportState): boolean {
  if (!s.isComplete || !s.summary || s.isTitleStreaming) return false;
  const t = s.title;
  return !t || t === s.userPrompt || t === 'New Investigation' || t.length < 10;
}

// The text handed to the chat by "Open Chat" and "Resolve".
export function handOver(s: ReportState, durationText: string, impactedSince: string): { title: string; text: string } {
  const title = `Task: ${(s.title || 'Investigation').slice(0, 15)}...`;
  const severity = s.severity ? s.severity.charAt(0).toUpperCase() + s.severity.slice(1) : s.patternConfidence !== undefined ? 'High' : 'Unknown';
  const text = [
    `**${s.title || 'Investigation Report'}**`,
    `Severity: ${severity}\nStatus: ${s.status}`,
    `**Summary:**\n${s.summary}`,
    `**Remediation:**\n${s.remediation || 'No specific remediation provided'}`,
    `**Task ID:** ${s.taskId}\n**Duration:** ${durationText}\n**Services Affected:** ${s.impact.services_affected}\n**Impacted Since:** ${impactedSince}`,
  ].join('\n\n');
  return { title, text };
}
