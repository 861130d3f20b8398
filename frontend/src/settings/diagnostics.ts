// Network diagnostics: the checks, their run one after the other, and the report.
import { CONFIG_SCAN_BASE_URL, DNS_URL, ECHO_URL } from '@/shared/addresses';

export type CheckStatus = 'pending' | 'checking' | 'success' | 'failed';

export interface DiagnosticCheck {
  id: string;
  title: string;
  endpoint: string;
  status: CheckStatus;
}

export const CHECK_GAP_MS = 500;

export function initialChecks(): DiagnosticCheck[] {
  const scan = new URL(CONFIG_SCAN_BASE_URL);
  return [
    { id: 'proxy', title: 'Proxy Service', endpoint: 'http://127.0.0.1:4688/ping' },
    { id: 'agent', title: 'Agent Service', endpoint: 'http://127.0.0.1:4689/health' },
    { id: 'auth', title: 'Authentication Service', endpoint: 'http://127.0.0.1:4689/orchestrator/api/auth/user' },
    { id: 'scan', title: 'Security Scan Service', endpoint: `${scan.origin}/health` },
    { id: 'internet', title: 'Internet Connectivity', endpoint: ECHO_URL },
    { id: 'dns', title: 'DNS Resolution', endpoint: DNS_URL },
  ].map((c) => ({ ...c, status: 'pending' as const }));
}

// Runs every check in turn, reporting each change; a failed check never stops the run.
export async function runChecks(
  checks: DiagnosticCheck[],
  probe: (url: string) => Promise<boolean>,
  onChange: (checks: DiagnosticCheck[]) => void,
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): Promise<DiagnosticCheck[]> {
  let current = checks.map((c) => ({ ...c, status: 'pending' as CheckStatus }));
  onChange(current);
  for (let i = 0; i < current.length; i++) {
    const mark = (status: CheckStatus) => {
      current = current.map((c, j) => (j === i ? { ...c, status } : c));
      onChange(current);
    };
    mark('checking');
    let ok = false;
    try {
      ok = await probe(current[i]?.endpoint ?? '');
    } catch {
      ok = false;
    }
    mark(ok ? 'success' : 'failed');
    if (i < current.length - 1) await sleep(CHECK_GAP_MS);
  }
  return current;
}

export const STATUS_LABEL: Record<CheckStatus, string> = { pending: 'Pending', checking: 'Checking...', success: 'Healthy', failed: 'Failed' };

export const DESKTOP_PLATFORM = 'Zephranox Desktop';

// The e-mail link of "Send Diagnosis".
export function diagnosisMailto(address: string, checks: DiagnosticCheck[], now: Date): string {
  const healthy = checks.filter((c) => c.status === 'success').length;
  const total = checks.length;
  const lines = [
    'Network Diagnosis Report',
    `Generated: ${now.toISOString()}`,
    `Status: ${healthy}/${total} services healthy`,
    '',
    'Service Details:',
    ...checks.map((c) => `• ${c.title}: ${c.status.toUpperCase()}`),
    '',
    `Environment: ${DESKTOP_PLATFORM}`,
  ];
  const subject = `Network Diagnosis Report - ${healthy}/${total} Services Healthy`;
  const body = lines.map((l) => `${l}\n`).join('');
  return `mailto:${address}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}
