// The "general" screen's fields and the patch that "Save Changes" writes.
import { section } from './controls';

export interface GeneralFields {
  language: string;
  autoUpdate?: boolean;
  // As the document holds it; absent means on.
  usageAnalytics?: boolean;
  startOnLogin?: boolean;
  excludeNamespaces?: string[];
  kubectlPath: string;
  configPath: string;
}

export function readGeneral(doc: Record<string, unknown>): GeneralFields {
  const general = section(doc, 'general');
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  const flag = (v: unknown) => (typeof v === 'boolean' ? v : undefined);
  return {
    language: text(general.language) || 'en',
    autoUpdate: flag(general.autoUpdate),
    usageAnalytics: flag(general.usageAnalytics),
    excludeNamespaces: Array.isArray(general.excludeNamespaces) ? general.excludeNamespaces.filter((n): n is string => typeof n === 'string') : undefined,
    kubectlPath: text(general.kubectlPath),
    configPath: text(section(doc, 'zephranoxconfig').path),
  };
}

// Only the fields that have a value; an empty patch writes nothing.
export function generalPatch(f: GeneralFields): Record<string, unknown> {
  const general: Record<string, unknown> = {};
  if (f.language) general.language = f.language;
  if (f.autoUpdate !== undefined) general.autoUpdate = f.autoUpdate;
  if (f.usageAnalytics !== undefined) general.usageAnalytics = f.usageAnalytics;
  if (f.startOnLogin !== undefined) general.startOnLogin = f.startOnLogin;
  if (f.excludeNamespaces !== undefined) general.excludeNamespaces = f.excludeNamespaces;
  if (f.kubectlPath) general.kubectlPath = f.kubectlPath;
  const patch: Record<string, unknown> = {};
  if (Object.keys(general).length > 0) patch.general = general;
  if (f.configPath) patch.zephranoxconfig = { path: f.configPath };
  return patch;
}
