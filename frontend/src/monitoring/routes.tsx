// The monitoring and cost screens.
import type { FeatureRoute } from '@/shared/routes';

export const routes: FeatureRoute[] = [
  { section: 'dashboard', path: 'monitoring', title: ['Monitoring'], screen: () => import('@/dashboards/monitoring/MonitoringPage').then((m) => m.MonitoringPage) },
  {
    section: 'dashboard',
    path: 'monitoring/drilldown',
    title: ['Monitoring', 'Drill Down'],
    screen: () => import('@/dashboards/monitoring/MonitoringDrilldownPage').then((m) => m.MonitoringDrilldownPage),
  },
  { section: 'dashboard', path: 'cost', title: ['Cost Overview'], screen: () => import('@/dashboards/cost/CostPage').then((m) => m.CostPage) },
];
