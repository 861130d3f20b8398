// The assistant's screens: the cluster chat.
import type { FeatureRoute } from '@/shared/routes';

export const routes: FeatureRoute[] = [
  { section: 'dashboard', path: 'talk2cluster', title: ['Talk to Cluster'] },
  { section: 'dashboard', path: 'talk2cluster/:sessionId', title: ({ sessionId }) => ['Talk to Cluster', `Session ${sessionId ?? ''}`] },
];
