// The Helm screens: charts and releases.
import type { FeatureRoute } from '@/shared/routes';

export const routes: FeatureRoute[] = [
  { section: 'dashboard', path: 'explore/charts', title: ['Helm Charts'] },
  { section: 'dashboard', path: 'explore/charts/:repo/:name', title: ({ name }) => ['Helm Charts', name ?? ''] },
  { section: 'dashboard', path: 'explore/releases', title: ['Helm Releases'] },
];
