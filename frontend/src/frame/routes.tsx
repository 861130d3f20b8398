// The dashboard frame's own addresses: the overview and the integrations.
import type { FeatureRoute } from '@/shared/routes';

export const routes: FeatureRoute[] = [
  { section: 'dashboard', title: ['Overview'], screen: async () => (await import('@/dashboards/overview/DashboardOverview')).DashboardOverview },
  {
    section: 'dashboard',
    path: 'integrations/argo',
    title: ['Dashboard'],
    screen: async () => (await import('@/dashboards/argo/ArgoIntegrationPage')).ArgoIntegrationPage,
  },
];
