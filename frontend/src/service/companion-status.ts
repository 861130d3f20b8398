// What the desktop application reports about its companions: its service
// ended, was started again, or could not be. Sockets to the service open only
// while no end is reported since its last start.
import { listen } from '@/desktop';

export type CompanionState = 'ended' | 'restarted' | 'failed';

export interface CompanionReport {
  companion: string;
  state: CompanionState;
  reason: string;
}

let serviceDown = false;
const followers = new Set<(report: CompanionReport) => void>();
let listening: Promise<void> | null = null;

function take(report: CompanionReport | null | undefined): void {
  if (!report || typeof report.state !== 'string') return;
  if (report.companion === 'operator') serviceDown = report.state !== 'restarted';
  for (const follower of followers) follower(report);
}

function startListening(): Promise<void> {
  if (!listening) {
    listening = listen<CompanionReport>('companion-status-changed', take).then(
      () => undefined,
      (error: unknown) => {
        listening = null;
        console.error('Failed to follow the companions:', error);
      },
    );
  }
  return listening;
}

// False from a reported end of the service until it is reported running again.
export function serviceAvailable(): boolean {
  void startListening();
  return !serviceDown;
}

// Calls `follower` with every report from now on; returns its removal.
export function followCompanions(follower: (report: CompanionReport) => void): () => void {
  followers.add(follower);
  void startListening();
  return () => {
    followers.delete(follower);
  };
}

// For tests: forget what was reported.
export function resetCompanionStatus(): void {
  serviceDown = false;
  followers.clear();
  listening = null;
}
