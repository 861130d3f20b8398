// The security screens and the cluster report.
import type { FeatureRoute } from '@/shared/routes';

export const routes: FeatureRoute[] = [
  { section: 'dashboard', path: 'security/image-security', title: ['Image Security'], screen: () => import('./ImageSecurityPage').then((m) => m.default) },
  { section: 'dashboard', path: 'security/vulnerability-report', title: ['Vulnerability Report'], screen: () => import('./VulnerabilityReportPage').then((m) => m.default) },
  { section: 'dashboard', path: 'security/audit-report', title: ['Audit Report'], screen: () => import('./AuditReportPage').then((m) => m.default) },
  { section: 'dashboard', path: 'cluster-report', title: ['Cluster Report'], screen: () => import('./ClusterReportPage').then((m) => m.default) },
];
