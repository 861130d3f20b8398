// The service's image scanner and the cluster's images, on the bridged fetch.
import { errorMemberOrStatus, isRecord } from './failures';
import { path, serviceUrl } from './paths';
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
// "error") once it has, "not_found" for an image never scanned.
export interface ScanResult {
  image: string;
  vulnerabilities?: ImageVulnerability[];
  summary: ScanSummary;
  scanTime: string;
  status: string;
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

export async function getClusterImages(cluster: string, namespace?: string): Promise<ImageRecord[]> {
  const query = namespace ? `?namespace=${encodeURIComponent(namespace)}` : '';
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

export async function scanImages(images: string[]): Promise<ScanReply> {
  const response = await send('bridge', serviceUrl('/vulnerability/scan'), { ...JSON_OPTIONS, method: 'POST', json: { images } });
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

// Whether the security operator runs in the cluster.
export async function getTrivyStatus(cluster: string): Promise<{ installed: boolean; cluster: string }> {
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/trivy/status`), JSON_OPTIONS);
  if (!response.ok) throw new Error(`Failed to fetch Trivy status: ${response.statusText}`);
  const body = await readJsonBody(response);
  return { installed: isRecord(body) && body.installed === true, cluster: isRecord(body) && typeof body.cluster === 'string' ? body.cluster : cluster };
}
