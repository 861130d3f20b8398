// The manifest editor screen.
import type { FeatureRoute } from '@/shared/routes';

export const routes: FeatureRoute[] = [
  { section: 'dashboard', path: 'editor', title: ['AI Resource Editor'], screen: () => import('./EditorScreen').then((m) => m.EditorScreen) },
];
