// "Image Scans": the image scanner's switch and its namespace and label exclusions,
// kept in the settings document's "imageScans" member. Until a read of the document has
// succeeded nothing can be saved: a save would write defaults over the stored settings.
import { useCallback, useEffect, useRef, useState } from 'react';
import { getConfig, patchConfig } from '@/orchestrator';
import { toast } from '@/shared/notices/use-toast';
import { Button, Input } from '@/ui/dialog';
import { Card, ScreenHeading, SwitchRow } from './controls';
import { imageScansPatch, readImageScans, type ImageScans } from './image-scans';

const EMPTY: ImageScans = { enable: false, exclusions: { namespaces: [], labels: {} } };

export function ImageScansScreen() {
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [loadedOnce, setLoadedOnce] = useState(false);
  const [value, setValue] = useState<ImageScans>(EMPTY);
  const loaded = useRef<ImageScans>(EMPTY);
  const [namespace, setNamespace] = useState('');
  const [labelKey, setLabelKey] = useState('');
  const [labelValue, setLabelValue] = useState('');
  const [saving, setSaving] = useState(false);

  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  const load = useCallback(() => {
    setLoading(true);
    setLoadError(null);
    getConfig()
      .then((doc) => {
        if (!live.current) return;
        loaded.current = readImageScans(doc);
        setValue(loaded.current);
        setLoadedOnce(true);
      })
      .catch((e: unknown) => {
        console.error('Failed to load image scan settings:', e);
        if (live.current) setLoadError(e instanceof Error && e.message ? e.message : 'The settings could not be read');
      })
      .finally(() => live.current && setLoading(false));
  }, []);
  useEffect(load, [load]);

  if (loading && !loadedOnce) return <p className="p-6 text-sm text-muted-foreground">Loading image scan settings...</p>;
  if (!loadedOnce)
    return (
      <div className="mx-auto max-w-3xl space-y-4 p-6">
        <ScreenHeading title="Image Scans" description="Configure container image vulnerability scanning" />
        <div role="alert" className="rounded border border-red-500/40 bg-red-500/10 p-3 text-sm">
          <p className="font-medium">Failed to load image scan settings</p>
          <p className="text-muted-foreground">{loadError}</p>
          <p className="text-muted-foreground">Nothing can be saved until the stored settings have been read.</p>
        </div>
        <div className="flex justify-end gap-2">
          <Button onClick={load}>Retry</Button>
          <Button variant="primary" disabled>
            Save Changes
          </Button>
        </div>
      </div>
    );
  const { namespaces, labels } = value.exclusions;
  const setExclusions = (patch: Partial<ImageScans['exclusions']>) => setValue((v) => ({ ...v, exclusions: { ...v.exclusions, ...patch } }));
  const addNamespace = () => {
    const name = namespace.trim();
    if (!name || namespaces.includes(name)) return;
    setExclusions({ namespaces: [...namespaces, name] });
    setNamespace('');
  };
  const addLabel = () => {
    const k = labelKey.trim();
    const v = labelValue.trim();
    if (!k || !v) return;
    const values = labels[k] ?? [];
    if (!values.includes(v)) setExclusions({ labels: { ...labels, [k]: [...values, v] } });
    setLabelKey('');
    setLabelValue('');
  };
  const removeLabel = (key: string, value: string) => {
    const next = { ...labels };
    const values = (next[key] ?? []).filter((x) => x !== value);
    if (values.length > 0) next[key] = values;
    else delete next[key];
    setExclusions({ labels: next });
  };
  const save = async () => {
    setSaving(true);
    try {
      await patchConfig(imageScansPatch(loaded.current, value));
      loaded.current = value;
      toast({ title: 'Settings saved', description: 'Your image scan settings have been updated successfully.' });
    } catch {
      toast({ title: 'Error saving settings', description: 'Could not save your image scan settings. Please try again.', variant: 'destructive' });
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="mx-auto max-w-3xl space-y-4 p-6">
      <ScreenHeading title="Image Scans" description="Configure container image vulnerability scanning" />
      <Card>
        <SwitchRow
          label="Enable Image Scans"
          hint="Automatically scan container images for security vulnerabilities"
          checked={value.enable}
          onChange={(enable) => setValue((v) => ({ ...v, enable }))}
        />
        <div className="rounded border border-blue-500/40 bg-blue-500/10 p-3 text-sm">
          <p className="font-medium">Security Scanning</p>
          <p className="text-muted-foreground">
            Image scanning helps identify known vulnerabilities in your container images. Configure exclusions below to skip scanning for specific namespaces or
            labeled resources.
          </p>
        </div>
      </Card>
      <Card title="Exclusions" description="Configure which resources to exclude from image scanning">
        <div className="space-y-2">
          <p className="text-sm font-medium">Excluded Namespaces</p>
          <p className="text-xs text-muted-foreground">Images in these namespaces will be excluded from scanning</p>
          <div className="flex gap-2">
            <Input placeholder="Enter namespace name" value={namespace} onChange={(e) => setNamespace(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && addNamespace()} />
            <Button aria-label="Add namespace" onClick={addNamespace}>
              +
            </Button>
          </div>
          <ul className="flex flex-wrap gap-2">
            {namespaces.map((n) => (
              <li key={n} className="flex items-center gap-1 rounded bg-muted px-2 py-0.5 text-xs">
                {n}
                <button type="button" aria-label={`Remove ${n}`} onClick={() => setExclusions({ namespaces: namespaces.filter((x) => x !== n) })}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        </div>
        <div className="space-y-2">
          <p className="text-sm font-medium">Excluded Labels</p>
          <p className="text-xs text-muted-foreground">Resources with these labels will be excluded from scanning</p>
          <div className="flex gap-2">
            <Input placeholder="Label key" value={labelKey} onChange={(e) => setLabelKey(e.target.value)} />
            <Input placeholder="Label value" value={labelValue} onChange={(e) => setLabelValue(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && addLabel()} />
            <Button aria-label="Add label" onClick={addLabel}>
              +
            </Button>
          </div>
          <ul className="flex flex-wrap gap-2">
            {Object.entries(labels).flatMap(([k, values]) =>
              values.map((v) => (
                <li key={`${k}=${v}`} className="flex items-center gap-1 rounded bg-muted px-2 py-0.5 font-mono text-xs">
                  {`${k}=${v}`}
                  <button type="button" aria-label={`Remove ${k}=${v}`} onClick={() => removeLabel(k, v)}>
                    ×
                  </button>
                </li>
              )),
            )}
          </ul>
        </div>
      </Card>
      {!value.enable && (
        <div className="rounded border border-yellow-500/40 bg-yellow-500/10 p-3 text-sm">
          <p className="font-medium">Image Scanning Disabled</p>
          <p className="text-muted-foreground">Container images will not be scanned for vulnerabilities. Enable image scanning to improve your cluster security posture.</p>
        </div>
      )}
      <div className="flex justify-end">
        <Button variant="primary" disabled={saving} onClick={() => void save()}>
          Save Changes
        </Button>
      </div>
    </div>
  );
}
