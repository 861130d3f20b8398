// The remote configuration scan: one manifest in, the scanner's report out,
// through the fetch bridge.
import { CONFIG_SCAN_BASE_URL } from '@/shared/addresses';
import { send } from './request';

export interface ScanLine {
  Number: number;
  Content: string;
  IsCause?: boolean;
}

export interface Misconfiguration {
  Title?: string;
  Severity?: 'CRITICAL' | 'HIGH' | 'MEDIUM' | 'LOW' | string;
  Description?: string;
  PrimaryURL?: string;
  CauseMetadata?: { StartLine?: number; Code?: { Lines?: ScanLine[] } };
}

export interface ScanReport {
  Results?: { MisconfSummary?: { Successes?: number; Failures?: number }; Misconfigurations?: Misconfiguration[] }[];
}

export const CONFIG_SCAN_HOST = new URL(CONFIG_SCAN_BASE_URL).host;

export async function scanConfiguration(manifest: string): Promise<ScanReport> {
  const response = await send('bridge', `${CONFIG_SCAN_BASE_URL}/scan/config`, { method: 'POST', headers: { Accept: 'application/json' }, json: { manifest } });
  if (!response.ok) throw new Error(`Failed to scan configuration: ${response.statusText}`);
  return (await response.json()) as ScanReport;
}
