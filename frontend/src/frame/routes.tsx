// The dashboard frame's own addresses: the overview and the integrations.
import type { FeatureRoute } from '@/shared/routes';

export const routes: FeatureRoute[] = [
  { section: 'dashboard', title: ['Overview'] },
  { section: 'dashboard', path: 'integrations/argo', title: ['Dashboard'] },
];
