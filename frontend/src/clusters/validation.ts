// Checks made before anything is sent: the rename rule and the import
// dialog's reading of kubeconfig files.
import { parse as parseYaml } from 'yaml';

export function renameError(oldName: string, newName: string): string | null {
  const name = newName.trim();
  if (name === '') return 'Context name cannot be empty';
  if (name === oldName) return 'New name must be different from the current name';
  if (!/^[A-Za-z0-9._-]+$/.test(name)) return 'Context name can only contain letters, numbers, dots, hyphens, and underscores';
  return null;
}

export interface KubeconfigCheck {
  valid: boolean;
  message: string;
  contexts: string[];
}

// Whether the import dialog looks at a file at all.
export function isCandidateFile(name: string, type: string): boolean {
  const lower = name.toLowerCase();
  return (
    lower.includes('config') ||
    lower.includes('kubeconfig') ||
    ['application/x-yaml', 'text/yaml', 'application/json'].includes(type) ||
    /\.(ya?ml|json)$/.test(lower) ||
    !name.includes('.')
  );
}

function namesOf(list: unknown): string[] {
  if (!Array.isArray(list)) return [];
  return list
    .map((entry: unknown) => (typeof entry === 'object' && entry !== null ? (entry as { name?: unknown }).name : undefined))
    .filter((n): n is string => typeof n === 'string');
}

// The names of a YAML kubeconfig's cluster, context and user entries, in the
// order the file gives them, at most five; or the reason it is refused. The
// failsafe schema reads every value as a string, so "1.0" stays "1.0".
function readYamlNames(text: string): string[] | string {
  let doc: unknown;
  try {
    doc = parseYaml(text, { schema: 'failsafe' });
  } catch (error) {
    const detail = error instanceof Error ? (error.message.split('\n')[0] ?? '').replace(/:$/, '') : String(error);
    return `Invalid YAML: ${detail}`;
  }
  if (typeof doc !== 'object' || doc === null || Array.isArray(doc) || !('apiVersion' in doc)) return 'Missing apiVersion field';
  if (!('contexts' in doc) && !('clusters' in doc)) return 'No contexts or clusters found';
  const names: string[] = [];
  for (const [key, list] of Object.entries(doc)) {
    if (key === 'clusters' || key === 'contexts' || key === 'users') names.push(...namesOf(list).filter((n) => n !== ''));
  }
  return names.slice(0, 5);
}

export function checkKubeconfigText(text: string, existing: readonly string[]): KubeconfigCheck {
  let contexts: string[];
  let parsed: unknown;
  let isJson = true;
  try {
    parsed = JSON.parse(text);
  } catch {
    isJson = false;
  }
  if (isJson) {
    if (typeof parsed !== 'object' || parsed === null || !('apiVersion' in parsed)) return { valid: false, message: 'Missing apiVersion field', contexts: [] };
    const doc = parsed as { contexts?: unknown; clusters?: unknown };
    contexts = [...namesOf(doc.contexts), ...namesOf(doc.clusters)];
  } else {
    const read = readYamlNames(text);
    if (typeof read === 'string') return { valid: false, message: read, contexts: [] };
    contexts = read;
  }
  const known = new Set(existing);
  const clashes = contexts.filter((c) => known.has(c));
  const message = clashes.length
    ? `Warning: Context(s) already exist: ${clashes.join(', ')}. The upload adds its own under distinct names.`
    : 'Valid kubeconfig';
  return { valid: true, message, contexts };
}

// The source name of an upload: the file's name without a ".yaml", ".yml" or
// ".json" ending, the name the user knows the file by (a context or cluster
// name inside it is the same in many files, "kubernetes" or "default").
export function sourceNameOf(fileName: string): string {
  return fileName.replace(/\.(ya?ml|json)$/i, '');
}
