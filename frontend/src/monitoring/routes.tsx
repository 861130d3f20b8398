// The monitoring and cost screens.
import type { FeatureRoute } from '@/shared/routes';

export const routes: FeatureRoute[] = [
  { section: 'dashboard', path: 'monitoring', title: ['Monitoring'] },
  { section: 'dashboard', path: 'monitoring/drilldown', title: ['Monitoring', 'Drill Down'] },
  { section: 'dashboard', path: 'cost', title: ['Cost Overview'] },
];
