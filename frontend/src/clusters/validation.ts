// Checks made before anything is sent: the rename rule and the import
// dialog's reading of kubeconfig files.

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
    if (!text.includes('apiVersion:')) return { valid: false, message: 'Missing apiVersion field', contexts: [] };
    if (!text.includes('contexts:') && !text.includes('clusters:')) return { valid: false, message: 'No contexts or clusters found', contexts: [] };
    contexts = [];
    for (const match of text.matchAll(/- name:([^\n]*)/g)) {
      contexts.push((match[1] ?? '').trim());
      if (contexts.length === 5) break;
    }
  }
  const known = new Set(existing);
  const clashes = contexts.filter((c) => known.has(c));
  const message = clashes.length
    ? `Warning: Context(s) already exist: ${clashes.join(', ')}. Upload will overwrite existing contexts.`
    : 'Valid kubeconfig';
  return { valid: true, message, contexts };
}

// The source name of an upload: its primary context, else the file name
// without a ".yaml", ".yml" or ".json" ending.
export function sourceNameOf(fileName: string, contexts: readonly string[]): string {
  return contexts[0] || fileName.replace(/\.(ya?ml|json)$/i, '');
}
