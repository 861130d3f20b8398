// The investigation screens: investigations, their task reports, runbooks and
// the model comparison.
import type { FeatureRoute } from '@/shared/routes';

export const routes: FeatureRoute[] = [
  { section: 'dashboard', path: 'investigations', title: ['Investigations'], screen: async () => (await import('@/assistant/investigations/TasksScreen')).TasksScreen },
  { section: 'dashboard', path: 'tasks/report/:taskId', title: ['Dashboard'], screen: async () => (await import('@/assistant/investigations/ReportScreen')).ReportScreen },
  { section: 'dashboard', path: 'runbooks', title: ['Runbooks'], screen: async () => (await import('@/assistant/investigations/RunbooksScreen')).RunbooksScreen },
  { section: 'dashboard', path: 'llm-comparison', title: ['LLM Comparison'], screen: async () => (await import('@/assistant/catalogue/CatalogueScreen')).CatalogueScreen },
  { section: 'dashboard', path: 'llm-comparison/compare', title: ['LLM Comparison', 'Compare'], screen: async () => (await import('@/assistant/catalogue/CompareScreen')).CompareScreen },
];
