// The service's image scanner and the cluster's images, on the bridged fetch.
import { errorMemberOrStatus, isRecord, replyTextFailure } from './failures';
import { path, serviceUrl } from './paths';
import { kubeProxyRequest } from './proxy';
import { readJsonBody, send } from './request';

export interface ImageRecord {
  name: string;
  namespace: string;
  podName: string;
  container: string;
  labels: Record<string, string> | null;
  annotations: Record<string, string> | null;
  image: string;
  imageId: string;
}

export interface ScanSummary {
  critical: number;
  high: number;
  medium: number;
  low: number;
  unknown: number;
  total: number;
}

export interface ImageVulnerability {
  id: string;
  severity: string;
  packageName: string;
  version: string;
  fixVersion: string;
  packageType: string;
  dataSource?: string;
  description?: string;
  publishedDate?: string;
  lastModifiedDate?: string;
  cvssScore?: number;
  cvssVector?: string;
  namespace?: string;
  purl?: string;
  urls?: string[];
  locations?: { path: string; layerID?: string }[];
  relatedVulnerabilities?: { id: string; namespace?: string }[];
}

// "queued" and "in_progress" while the scan has not ended, "completed" or "failed" (with
// "error") once it has, "not_found" for an image never scanned. "scanTime" is when the scan
// ended; "digest" and "databaseBuilt" say what the findings were made from.
export interface ScanResult {
  image: string;
  vulnerabilities?: ImageVulnerability[];
  summary: ScanSummary;
  scanTime: string;
  status: string;
  error?: string;
  digest?: string;
  databaseBuilt?: string;
}

// The scanner's state: "initialized" once its vulnerability database is loaded; "error" says
// why it is not.
export interface ScannerStatus {
  available: boolean;
  initialized: boolean;
  error?: string;
}

export interface WorkloadRecord {
  name: string;
  namespace: string;
  kind: string;
  labels?: Record<string, string>;
  annotations?: Record<string, string>;
  containers: { name: string; image: string; imageId?: string }[];
  createdAt?: string;
  status?: string;
}

const JSON_OPTIONS = { headers: { Accept: 'application/json', 'Content-Type': 'application/json' } };

// The images the screens scan: the service leaves out those of pods that the scan settings
// exclude.
export async function getClusterImages(cluster: string, namespace?: string): Promise<ImageRecord[]> {
  const query = `?skipExcluded=true${namespace ? `&namespace=${encodeURIComponent(namespace)}` : ''}`;
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/images` + query), JSON_OPTIONS);
  if (!response.ok) throw await errorMemberOrStatus(response, 'Failed to get cluster images');
  const body = await readJsonBody(response);
  return isRecord(body) && Array.isArray(body.images) ? (body.images as ImageRecord[]) : [];
}

export interface ScanReply {
  success: boolean;
  message: string;
  results: ScanResult[];
}

// A 503 (no scanner in the service's settings) answers "available" false; other failures throw.
export async function getScannerStatus(): Promise<ScannerStatus> {
  const response = await send('bridge', serviceUrl('/vulnerability/status'), JSON_OPTIONS);
  const body = await readJsonBody(response);
  const status = isRecord(body) && isRecord(body.status) ? body.status : null;
  if (!response.ok && !(response.status === 503 && status)) {
    const error = isRecord(body) && typeof body.error === 'string' && body.error ? body.error : `Failed to get scanner status (${response.status})`;
    throw new Error(error);
  }
  return {
    available: status?.available === true,
    initialized: status?.initialized === true,
    ...(typeof status?.error === 'string' ? { error: status.error } : {}),
  };
}

// `rescan`: the user asked (a button, not a poll): failed images are scanned again at once and
// the tags of scanned ones are resolved again.
export async function scanImages(images: string[], options: { rescan?: boolean } = {}): Promise<ScanReply> {
  const json = options.rescan ? { images, rescan: true } : { images };
  const response = await send('bridge', serviceUrl('/vulnerability/scan'), { ...JSON_OPTIONS, method: 'POST', json });
  if (!response.ok) throw await errorMemberOrStatus(response, 'Failed to scan images');
  const body = await readJsonBody(response);
  if (!isRecord(body)) return { success: false, message: '', results: [] };
  return {
    success: body.success === true,
    message: typeof body.message === 'string' ? body.message : '',
    results: Array.isArray(body.results) ? (body.results as ScanResult[]) : [],
  };
}

export async function getScanResult(image: string): Promise<ScanResult> {
  const response = await send('bridge', serviceUrl(`/vulnerability/results?image=${encodeURIComponent(image)}`), JSON_OPTIONS);
  if (!response.ok) throw await errorMemberOrStatus(response, 'Failed to get scan results');
  return (await readJsonBody(response)) as ScanResult;
}

export async function getWorkloadsByImage(cluster: string, image: string): Promise<{ workloads: WorkloadRecord[]; count: number }> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/vulnerability/workloads`), {
    ...JSON_OPTIONS,
    method: 'POST',
    json: { image },
  });
  if (!response.ok) throw await errorMemberOrStatus(response, 'Failed to get workloads by image');
  const body = await readJsonBody(response);
  const workloads = isRecord(body) && Array.isArray(body.workloads) ? (body.workloads as WorkloadRecord[]) : [];
  return { workloads, count: isRecord(body) && typeof body.count === 'number' ? body.count : workloads.length };
}

// The security operator in the cluster (status and vulnerability reports, on the bridged fetch;
// config audit reports through the proxy) and the cluster lint report (HTTP plugin road).

export interface SeverityCounts {
  critical: number;
  high: number;
  medium: number;
  low: number;
  unknown: number;
}

export interface VulnerabilityReport {
  name: string;
  namespace: string;
  age?: string;
  creationTimestamp: string;
  group?: string;
  version?: string;
  summary: SeverityCounts;
  owner: { name: string; kind: string; apiVersion?: string };
}

export interface ConfigAuditCheck {
  checkID?: string;
  id?: string;
  title?: string;
  description?: string;
  severity?: string;
  success?: boolean;
  category?: string;
  messages?: string[];
}

export interface ConfigAuditReport {
  metadata: { name: string; namespace?: string; labels?: Record<string, string>; creationTimestamp?: string };
  report?: {
    summary?: { criticalCount?: number; highCount?: number; mediumCount?: number; lowCount?: number };
    checks?: ConfigAuditCheck[];
  };
}

export interface LintIssue {
  group: string;
  gvr: string;
  level: number;
  message: string;
}

export interface LintTally {
  ok: number;
  info: number;
  warning: number;
  error: number;
  score: number;
}

export interface LintSection {
  linter: string;
  gvr: string;
  tally: LintTally;
  // Resource path ("<namespace>/<name>" or "<name>") to its issues.
  issues: Record<string, LintIssue[]>;
}

export interface ClusterLintReport {
  // unread: the kinds that could not be read, not graded (their reasons under errors).
  popeye: { report_time: string; score: number; grade: string; sections: LintSection[]; unread: string[]; errors: Record<string, unknown> };
  ClusterName: string;
  ContextName: string;
}

const AUDIT_REPORTS = 'apis/aquasecurity.github.io/v1alpha1';

export async function getTrivyStatus(cluster: string): Promise<boolean> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/trivy/status`), JSON_OPTIONS);
  if (!response.ok) throw new Error(`Failed to fetch Trivy status: ${response.statusText}`);
  const body = await readJsonBody(response);
  return isRecord(body) && body.installed === true;
}

// The reports, or none when the reply holds no "reports" list.
export async function getTrivyVulnerabilityReports(cluster: string): Promise<VulnerabilityReport[]> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/trivy/vulnerabilities`), JSON_OPTIONS);
  if (!response.ok) throw new Error(`Failed to fetch vulnerability reports: ${response.statusText}`);
  const body = await readJsonBody(response);
  return isRecord(body) && Array.isArray(body.reports) ? (body.reports as VulnerabilityReport[]) : [];
}

// Every namespace's config audit reports; fails with "Invalid data format received from API"
// when the reply is not a list.
export async function listConfigAuditReports(cluster: string): Promise<ConfigAuditReport[]> {
  const body = await kubeProxyRequest(cluster, `${AUDIT_REPORTS}/configauditreports`);
  if (!isRecord(body) || !Array.isArray(body.items)) throw new Error('Invalid data format received from API');
  return body.items as ConfigAuditReport[];
}

export async function getConfigAuditReport(cluster: string, namespace: string, name: string): Promise<ConfigAuditReport> {
  return (await kubeProxyRequest(cluster, `${AUDIT_REPORTS}` + path`/namespaces/${namespace}/configauditreports/${name}`)) as ConfigAuditReport;
}

// The service lints the cluster on every call.
export async function getClusterReport(cluster: string): Promise<ClusterLintReport | null> {
  const response = await send('plugin', serviceUrl(path`/cluster/${cluster}/report`), { headers: { 'Content-Type': 'application/json' } });
  if (!response.ok) throw await replyTextFailure('Failed to get cluster report: ', response);
  return readLintReport(await readJsonBody(response));
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// The report as the screens use it: a member that is missing or of another type reads as an
// empty value or zero; null when the reply holds no report at all.
export function readLintReport(body: unknown): ClusterLintReport | null {
  if (!isRecord(body) || !isRecord(body.popeye)) return null;
  const p = body.popeye;
  const sections = (Array.isArray(p.sections) ? p.sections : []).filter(isRecord).map((s): LintSection => {
    const t = isRecord(s.tally) ? s.tally : {};
    const issues: Record<string, LintIssue[]> = {};
    for (const [where, list] of Object.entries(isRecord(s.issues) ? s.issues : {})) {
      if (!Array.isArray(list)) continue;
      issues[where] = list.filter(isRecord).map((i) => ({ group: text(i.group), gvr: text(i.gvr), level: count(i.level), message: text(i.message) }));
    }
    return {
      linter: text(s.linter),
      gvr: text(s.gvr),
      tally: { ok: count(t.ok), info: count(t.info), warning: count(t.warning), error: count(t.error), score: count(t.score) },
      issues,
    };
  });
  return {
    popeye: {
      report_time: text(p.report_time),
      score: count(p.score),
      grade: text(p.grade),
      sections,
      unread: Array.isArray(p.unread) ? p.unread.filter((k): k is string => typeof k === 'string') : [],
      errors: isRecord(p.errors) ? p.errors : {},
    },
    ClusterName: text(body.ClusterName),
    ContextName: text(body.ContextName),
  };
}
