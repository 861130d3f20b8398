// The security screens.
import type { FeatureRoute } from '@/shared/routes';

export const routes: FeatureRoute[] = [
  { section: 'dashboard', path: 'security/image-security', title: ['Image Security'], screen: () => import('./ImageSecurityPage').then((m) => m.default) },
  { section: 'dashboard', path: 'security/vulnerability-report', title: ['Vulnerability Report'] },
  { section: 'dashboard', path: 'security/audit-report', title: ['Audit Report'] },
];
