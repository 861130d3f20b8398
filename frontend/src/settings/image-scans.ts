// The "imageScans" member of the settings document, and its merge patch. The service reads each
// excluded label as a list of values ({"tier": ["infra", "ops"]}); a single text, as older
// documents may hold, is read as a list of one.
import { section } from './controls';

export interface ImageScans {
  enable: boolean;
  exclusions: { namespaces: string[]; labels: Record<string, string[]> };
}

export function readImageScans(doc: Record<string, unknown>): ImageScans {
  const member = section(doc, 'imageScans');
  const exclusions = section(member, 'exclusions');
  const labels: Record<string, string[]> = {};
  for (const [k, v] of Object.entries(section(exclusions, 'labels'))) {
    const values = typeof v === 'string' ? [v] : Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
    if (values.length > 0) labels[k] = values;
  }
  return {
    enable: member.enable === true,
    exclusions: {
      namespaces: Array.isArray(exclusions.namespaces) ? exclusions.namespaces.filter((n): n is string => typeof n === 'string') : [],
      labels,
    },
  };
}

// The patch of "imageScans": a label that was loaded and is gone is sent as null, so
// that the merge takes it out of the document.
export function imageScansPatch(loaded: ImageScans, edited: ImageScans): Record<string, unknown> {
  const labels: Record<string, string[] | null> = { ...edited.exclusions.labels };
  for (const key of Object.keys(loaded.exclusions.labels)) if (!(key in edited.exclusions.labels)) labels[key] = null;
  return { imageScans: { enable: edited.enable, exclusions: { namespaces: edited.exclusions.namespaces, labels } } };
}
