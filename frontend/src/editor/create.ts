// The create rule shared by the editor screen's "Create Resource" and the
// floating editor's "Apply Changes": checks in a fixed order, the namespace
// from the document or the first selected namespace, then a POST into the
// kind's collection. The plural and the scope come from the kind resolver
// (the cluster's discovery), so kinds whose English plural differs from the
// simple rule ("priorityclasses", "runtimeclasses", "gateways") land where
// the cluster serves them.
import { parse } from 'yaml';
import { fromYaml, multiDocumentRefusal } from '@/explorer/details/rules';
import { resolveKind, splitApiVersion, type ResolvedKind } from '@/explorer/kind-resolver';
import { kubeProxyRequest, resourcePath } from '@/service';

export interface CreateInput {
  content: string;
  cluster: string | undefined;
  selectedNamespaces: readonly string[];
  reconMode: boolean;
}

export type CreateCheck = { ok: true; object: Record<string, unknown>; kind: string; apiVersion: string; name: string } | { ok: false; title: string; description: string };

const refuse = (description: string, title = 'Error'): CreateCheck => ({ ok: false, title, description });

export const RECON_TEXT = "This action can't be performed while recon mode is on. Disable recon mode to proceed.";

// The checks before discovery is asked: mode, cluster, text, fields.
export function checkCreate({ content, cluster, reconMode }: CreateInput): CreateCheck {
  if (reconMode) return refuse(RECON_TEXT, 'Recon Mode');
  if (!cluster) return refuse('No cluster context selected');
  if (!content.trim()) return refuse('Resource definition is empty');
  const several = multiDocumentRefusal(content);
  if (several) return refuse(several);
  let object: unknown;
  try {
    object = fromYaml(content);
  } catch {
    return refuse('Invalid YAML content');
  }
  if (!object || typeof object !== 'object' || Array.isArray(object)) return refuse('Invalid YAML content');
  const doc = object as { kind?: unknown; apiVersion?: unknown; metadata?: { name?: unknown } };
  if (typeof doc.kind !== 'string' || !doc.kind || typeof doc.apiVersion !== 'string' || !doc.apiVersion) {
    return refuse("Resource must have 'kind' and 'apiVersion' fields");
  }
  if (typeof doc.metadata?.name !== 'string' || !doc.metadata.name) return refuse("Resource must have 'metadata.name' field");
  return { ok: true, object: object as Record<string, unknown>, kind: doc.kind, apiVersion: doc.apiVersion, name: doc.metadata.name };
}

export const NAMESPACE_REQUIRED = 'Namespace required for this resource type. Please select a namespace or specify it in YAML.';

// The collection path of the new object, or the namespace refusal.
export function createPath(kind: ResolvedKind, object: Record<string, unknown>, selectedNamespaces: readonly string[]): string | { refusal: string } {
  const apiVersion = kind.version;
  const where = { apiVersion, ...(kind.group ? { apiGroup: kind.group } : {}) };
  if (!kind.namespaced) return resourcePath(kind.plural, where);
  const metadata = (object.metadata ?? {}) as { namespace?: unknown };
  const namespace = typeof metadata.namespace === 'string' && metadata.namespace ? metadata.namespace : selectedNamespaces[0];
  if (!namespace) return { refusal: NAMESPACE_REQUIRED };
  return resourcePath(kind.plural, { ...where, namespace });
}

// Runs the rule; answers the notice to show.
export async function createFromYaml(input: CreateInput): Promise<{ title: string; description: string; variant: 'success' | 'destructive' | 'recon' }> {
  const checked = checkCreate(input);
  if (!checked.ok) return { title: checked.title, description: checked.description, variant: checked.title === 'Recon Mode' ? 'recon' : 'destructive' };
  const cluster = input.cluster!;
  const [group, version] = splitApiVersion(checked.apiVersion);
  const kind = await resolveKind(cluster, checked.kind, checked.apiVersion);
  const path = createPath({ ...kind, group, version }, checked.object, input.selectedNamespaces);
  if (typeof path !== 'string') return { title: 'Error', description: path.refusal, variant: 'destructive' };
  try {
    await kubeProxyRequest(cluster, path, 'POST', checked.object);
    return { title: 'Success', description: 'Resource created successfully', variant: 'success' };
  } catch (error) {
    return { title: 'Error', description: error instanceof Error && error.message ? error.message : 'Failed to create resource', variant: 'destructive' };
  }
}

// The editor tab's derived metadata of a text; empty when it does not parse.
export function derivedMetadata(content: string): { apiGroup: string; apiVersion: string; kind: string; name: string } {
  const empty = { apiGroup: '', apiVersion: '', kind: '', name: '' };
  if (!content.trim()) return empty;
  try {
    const doc = parse(content) as { apiVersion?: unknown; kind?: unknown; metadata?: { name?: unknown } } | null;
    if (!doc || typeof doc !== 'object') return empty;
    const [apiGroup, apiVersion] = typeof doc.apiVersion === 'string' ? splitApiVersion(doc.apiVersion) : ['', ''];
    return {
      apiGroup,
      apiVersion,
      kind: typeof doc.kind === 'string' ? doc.kind : '',
      name: typeof doc.metadata?.name === 'string' ? doc.metadata.name : '',
    };
  } catch {
    return empty;
  }
}
