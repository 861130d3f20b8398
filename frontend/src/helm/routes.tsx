// The Helm screens: charts and releases.
import type { FeatureRoute } from '@/shared/routes';

export const routes: FeatureRoute[] = [
  { section: 'dashboard', path: 'explore/charts', title: ['Helm Charts'], screen: async () => (await import('./ChartSearchPage')).ChartSearchPage },
  {
    section: 'dashboard',
    path: 'explore/charts/:repo/:name',
    title: ({ name }) => ['Helm Charts', name ?? ''],
    screen: async () => (await import('./ChartDetailsPage')).ChartDetailsPage,
  },
  { section: 'dashboard', path: 'explore/releases', title: ['Helm Releases'], screen: async () => (await import('./ReleasesPage')).ReleasesPage },
];
