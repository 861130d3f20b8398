// What the operator report pages show while the operator is missing: the page filled with a
// fixed sample, a banner, and the install dialog.
import { useState, type ReactNode } from 'react';
import type { ConfigAuditReport, VulnerabilityReport } from '@/service';
import { Button } from '@/ui/dialog';
import { ReportHeader } from './ReportHeader';
import { TrivyInstallDialog } from './TrivyInstallDialog';

export function SampleView({ title, subtitle, banner, onInstalled, children }: { title: string; subtitle: string; banner: string; onInstalled(): void; children: ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="space-y-4 p-4 text-sm">
      <ReportHeader title={title} subtitle={subtitle}>
        <Button variant="primary" onClick={() => setOpen(true)}>
          Install Trivy
        </Button>
      </ReportHeader>
      <div role="note" className="rounded-md border border-amber-500/60 bg-amber-500/10 px-3 py-2 text-amber-700 dark:text-amber-300">
        {banner}
      </div>
      <div aria-label="Sample data" className="pointer-events-none select-none opacity-60">
        {children}
      </div>
      <TrivyInstallDialog
        open={open}
        onOpenChange={setOpen}
        onInstalled={() => {
          setOpen(false);
          onInstalled();
        }}
      />
    </div>
  );
}

// One workload's report, as the operator would write it.
export const SAMPLE_VULNERABILITY_REPORTS: VulnerabilityReport[] = [
  {
    name: 'replicaset-web-7d9c6b5f4-web',
    namespace: 'default',
    creationTimestamp: '2024-05-14T09:30:00Z',
    summary: { critical: 2, high: 9, medium: 14, low: 21, unknown: 1 },
    owner: { name: 'web-7d9c6b5f4', kind: 'ReplicaSet' },
  },
];

export const SAMPLE_AUDIT_REPORTS: ConfigAuditReport[] = [
  {
    metadata: {
      name: 'replicaset-web-7d9c6b5f4',
      namespace: 'default',
      labels: {
        'trivy-operator.resource.name': 'web-7d9c6b5f4',
        'trivy-operator.resource.kind': 'ReplicaSet',
        'trivy-operator.resource.namespace': 'default',
      },
    },
    report: {
      summary: { criticalCount: 0, highCount: 2, mediumCount: 3, lowCount: 5 },
      checks: [
        {
          checkID: 'KSV014',
          title: 'Root file system is not read-only',
          description: 'An immutable root file system keeps an attacker from writing to it.',
          severity: 'HIGH',
          success: false,
          category: 'Kubernetes Security Check',
          messages: ["Container 'web' should set 'securityContext.readOnlyRootFilesystem' to true"],
        },
      ],
    },
  },
];
