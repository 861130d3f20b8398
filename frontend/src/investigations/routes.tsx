// The investigation screens: investigations, their task reports, runbooks and
// the model comparison.
import type { FeatureRoute } from '@/shared/routes';

export const routes: FeatureRoute[] = [
  { section: 'dashboard', path: 'investigations', title: ['Investigations'] },
  { section: 'dashboard', path: 'tasks/report/:taskId', title: ['Dashboard'] },
  { section: 'dashboard', path: 'runbooks', title: ['Runbooks'] },
  { section: 'dashboard', path: 'llm-comparison', title: ['LLM Comparison'] },
  { section: 'dashboard', path: 'llm-comparison/compare', title: ['LLM Comparison', 'Compare'] },
];
