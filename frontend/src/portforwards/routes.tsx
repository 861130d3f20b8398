// The port forwards screen.
import type { FeatureRoute } from '@/shared/routes';

export const routes: FeatureRoute[] = [
  {
    section: 'dashboard',
    path: 'explore/portforwards',
    title: ['Port Forwards'],
    screen: async () => (await import('./PortForwardsScreen')).PortForwardsScreen,
  },
];
