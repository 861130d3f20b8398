// The graph view has no address of its own: it is the detail screens' canvas
// tab. The browser-test build adds a page that mounts it for the object named
// in the address, so that its flows and benchmark run without the detail screens.
import type { FeatureRoute } from '@/shared/routes';

export const routes: FeatureRoute[] =
  import.meta.env.MODE === 'browser-test'
    ? [{ section: 'dashboard', path: 'graph-view', title: ['Resource Graph'], screen: () => import('./GraphTestPage').then((m) => m.default) }]
    : [];
