// How an image reference is shown: the repository, and the tag (what follows a ":" after the
// last "/", "latest" when there is none) or the digest. "registry:5000/app" has the tag
// "latest"; "app@sha256:…" is shown with its digest.
export interface ShownReference {
  repository: string;
  tag: string | null;
  digest: string | null;
}

export function splitReference(reference: string): ShownReference {
  let rest = reference;
  let digest: string | null = null;
  const at = rest.indexOf('@');
  if (at >= 0) {
    digest = rest.slice(at + 1);
    rest = rest.slice(0, at);
  }
  const slash = rest.lastIndexOf('/');
  const colon = rest.lastIndexOf(':');
  let tag: string | null = null;
  if (colon > slash) {
    tag = rest.slice(colon + 1);
    rest = rest.slice(0, colon);
  }
  if (tag === null && digest === null) tag = 'latest';
  return { repository: rest, tag, digest };
}

// "Scanned", "Scanning", "Failed" or "Not Scanned" for a result's status.
export function statusLabel(status: string | undefined): string {
  if (status === 'completed') return 'Scanned';
  if (status === 'queued' || status === 'in_progress') return 'Scanning';
  if (status === 'failed') return 'Failed';
  return 'Not Scanned';
}

export function isPending(status: string | undefined): boolean {
  return status === 'queued' || status === 'in_progress';
}

// The workload's page: "/dashboard/explore/<kinds>/<namespace>/<name>".
export function workloadPath(kind: string, namespace: string, name: string): string {
  const lower = kind.toLowerCase();
  const kinds = lower.endsWith('s') ? lower : `${lower}s`;
  return `/dashboard/explore/${encodeURIComponent(kinds)}/${encodeURIComponent(namespace)}/${encodeURIComponent(name)}`;
}

// Only web addresses open; anything else (javascript:, file:) is dropped.
export function isWebAddress(address: string | undefined): address is string {
  if (!address) return false;
  try {
    const u = new URL(address);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}
