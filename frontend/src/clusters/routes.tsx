// The clusters' screens: the home screen and the kubeconfig settings.
import type { FeatureRoute } from '@/shared/routes';

export const routes: FeatureRoute[] = [
  { section: 'root', title: [], screen: async () => (await import('./HomeScreen')).HomeScreen },
  { section: 'settings', path: 'kubeconfig', title: ['Kubeconfig'], screen: async () => (await import('./KubeconfigSettings')).KubeconfigSettings },
];
