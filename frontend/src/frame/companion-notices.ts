// The notices of the desktop application's reports about its companions.
import { useEffect } from 'react';
import { followCompanions, type CompanionReport } from '@/service/companion-status';
import { toast } from '@/shared/notices/use-toast';

const TITLES: Record<CompanionReport['state'], string> = {
  ended: "Zephranox's service ended",
  restarted: "Zephranox's service restarted",
  failed: "Zephranox's service could not be restarted",
};

export function showCompanionReport(report: CompanionReport): void {
  if (report.companion === 'orchestrator' && report.state === 'ended') {
    toast({ title: "The assistant's backend ended", description: report.reason, variant: 'destructive' });
    return;
  }
  if (report.companion !== 'operator') return;
  const title = TITLES[report.state];
  if (!title) return;
  toast({ title, description: report.reason, variant: report.state === 'restarted' ? 'default' : 'destructive' });
}

export function useCompanionNotices(): void {
  useEffect(() => followCompanions(showCompanionReport), []);
}
