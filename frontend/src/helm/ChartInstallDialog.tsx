// Installs one hub package into the current cluster: its version feed and default values come
// through the service's hub relay; the install runs in the background and "Check Status" reads
// its outcome.
import { useEffect, useMemo, useState } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { useNamespace } from '@/clusters/NamespaceProvider';
import {
  encodeHelmValues,
  getChartValues,
  getChartVersionFeed,
  hubLogoUrl,
  hubPackagePage,
  openExternalUrl,
  parseVersionFeed,
  type ChartVersion,
  type HubPackage,
} from '@/service';
import { Button, Dialog, Field, Input } from '@/ui/dialog';
import { commandLine, dnsName, hubAge } from './format';
import { useInstallStatus } from './useInstallStatus';
import { ValuesActions } from './ValuesActions';

type Tab = 'details' | 'values' | 'install';

function ValuesText({ value, onChange, readOnly, label }: { value: string; onChange?: (v: string) => void; readOnly?: boolean; label: string }) {
  return (
    <textarea
      aria-label={label}
      className="h-72 w-full rounded-md border border-border bg-muted/40 p-2 font-mono text-xs"
      spellCheck={false}
      readOnly={readOnly}
      value={value}
      onChange={(e) => onChange?.(e.target.value)}
    />
  );
}

export function ChartInstallDialog({ pkg, onClose }: { pkg: HubPackage; onClose(): void }) {
  const { currentContext } = useCluster();
  const { availableNamespaces } = useNamespace();
  const cluster = currentContext?.name ?? '';
  const [tab, setTab] = useState<Tab>('details');
  const [versions, setVersions] = useState<ChartVersion[]>([]);
  const [version, setVersion] = useState(pkg.version);
  const [defaults, setDefaults] = useState('# Loading values...');
  const [release, setRelease] = useState(dnsName(pkg.name));
  const initialNamespace = availableNamespaces.includes('default') ? 'default' : (availableNamespaces[0] ?? 'default');
  const [namespace, setNamespace] = useState(initialNamespace);
  const [createNamespace, setCreateNamespace] = useState(false);
  const [customOn, setCustomOn] = useState(false);
  const [custom, setCustom] = useState('');
  const install = useInstallStatus();

  useEffect(() => {
    let live = true;
    getChartVersionFeed(pkg.repository.name, pkg.name)
      .then((xml) => parseVersionFeed(xml))
      .catch(() => [] as ChartVersion[])
      .then((list) => {
        if (!live) return;
        setVersions(list.length > 0 ? list : [{ version: pkg.version, publishedAt: new Date().toUTCString() }]);
      });
    return () => {
      live = false;
    };
  }, [pkg]);

  useEffect(() => {
    let live = true;
    setDefaults('# Loading values...');
    getChartValues(pkg.package_id, version)
      .then((text) => {
        if (!live) return;
        setDefaults(
          text.includes(':')
            ? text
            : `# Unable to fetch values for ${pkg.name} version ${version}\n# Please check the Artifact Hub website for values.yaml`,
        );
      })
      .catch(() => {
        if (live) setDefaults(`# Error fetching values for ${pkg.name} version ${version}\n# Please check the Artifact Hub website for values.yaml`);
      });
    return () => {
      live = false;
    };
  }, [pkg, version]);

  const installCommands = useMemo(
    () => [
      commandLine(['helm', 'repo', 'add', pkg.repository.name, pkg.repository.url]),
      commandLine(['helm', 'install', pkg.name, `${pkg.repository.name}/${pkg.name}`, '--version', version]),
    ],
    [pkg, version],
  );

  const busy = install.state === 'installing';
  const canInstall = !busy && install.state !== 'success' && cluster !== '' && release !== '' && namespace !== '';

  function doInstall() {
    void install.install(cluster, release, namespace, pkg.repository, () => ({
      name: release,
      namespace,
      description: `Install ${pkg.name} chart`,
      chart: `${pkg.repository.name}/${pkg.name}`,
      version,
      values: customOn && custom.trim() !== '' ? encodeHelmValues(custom) : '',
      createNamespace,
      dependencyUpdate: true,
    }));
  }

  const summary = pkg.security_report_summary;
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()} title={pkg.display_name || pkg.name} description={pkg.description ?? ''} wide>
      <div className="space-y-4">
        <div className="flex flex-wrap items-center gap-3 text-sm">
          {pkg.logo_image_id && <img src={hubLogoUrl(pkg.logo_image_id)} alt="" className="h-8 w-8" />}
          {(pkg.stars ?? 0) > 0 && <span>★ {pkg.stars}</span>}
          {pkg.repository.verified_publisher && <span className="text-blue-500">Verified Publisher</span>}
          <span>{hubAge(pkg.ts)}</span>
          <label className="ml-auto flex items-center gap-2">
            Version
            <select aria-label="Version" className="rounded border border-border bg-background p-1" value={version} onChange={(e) => setVersion(e.target.value)}>
              {(versions.length > 0 ? versions : [{ version: pkg.version, publishedAt: '' }]).map((v) => (
                <option key={v.version} value={v.version}>
                  {v.version}
                </option>
              ))}
            </select>
          </label>
        </div>
        <div role="tablist" className="flex gap-2 border-b border-border">
          {(
            [
              ['details', 'Chart Details'],
              ['values', 'Default Values'],
              ['install', 'Install'],
            ] as const
          ).map(([id, label]) => (
            <button key={id} role="tab" aria-selected={tab === id} className={`px-3 py-1 text-sm ${tab === id ? 'border-b-2 border-primary' : ''}`} onClick={() => setTab(id)}>
              {label}
            </button>
          ))}
        </div>
        {tab === 'details' && (
          <div className="space-y-3 text-sm">
            <section>
              <h3 className="font-semibold">Chart Information</h3>
              <p>Version: {version}</p>
              <p>App Version: {pkg.app_version || '-'}</p>
              <p>Repository: {pkg.repository.display_name || pkg.repository.name}</p>
              {pkg.license && <p>License: {pkg.license}</p>}
              {pkg.production_organizations_count !== undefined && <p>Production Use: {pkg.production_organizations_count} organizations</p>}
            </section>
            {summary && (
              <section>
                <h3 className="font-semibold">Security Report</h3>
                <ul className="flex gap-3">
                  {(['critical', 'high', 'medium', 'low', 'unknown'] as const).map((k) => (
                    <li key={k} className={(summary[k] ?? 0) > 0 ? 'font-semibold text-red-500' : ''}>
                      {k}: {summary[k] ?? 0}
                    </li>
                  ))}
                </ul>
              </section>
            )}
            <section>
              <h3 className="font-semibold">Installation</h3>
              {installCommands.map((c) => (
                <pre key={c} className="overflow-x-auto rounded bg-muted p-2 text-xs">
                  {c}
                </pre>
              ))}
            </section>
            <section>
              <h3 className="font-semibold">Recent Versions</h3>
              {versions.length > 1 ? (
                <ul>
                  {versions.slice(0, 10).map((v) => (
                    <li key={v.version} className={v.version === version ? 'font-semibold' : ''}>
                      {v.version} — {new Date(v.publishedAt).toLocaleDateString()}
                    </li>
                  ))}
                </ul>
              ) : (
                <p>Currently showing version {version}.</p>
              )}
            </section>
          </div>
        )}
        {tab === 'values' && (
          <div className="space-y-2 text-sm">
            <ValuesActions text={customOn ? custom : defaults} fileName={`${pkg.name}-${version}-values.yaml`} />
            <ValuesText label="Default values" value={defaults} readOnly />
            <p className="text-xs text-muted-foreground">
              These are the default values for the {pkg.name} chart (version {version}).
            </p>
          </div>
        )}
        {tab === 'install' && (
          <div className="space-y-3 text-sm">
            <h3 className="font-semibold">Installation Configuration</h3>
            {install.state === 'installing' && (
              <div role="status" className="flex items-center gap-3 rounded border border-blue-500 p-2">
                Installing {release}... This may take a few minutes.
                <Button small onClick={() => void install.checkStatus(cluster, release, namespace)}>
                  Check Status
                </Button>
              </div>
            )}
            {install.state === 'success' && (
              <div role="status" className="rounded border border-green-500 p-2">
                Successfully installed {release} in namespace {namespace}!
              </div>
            )}
            {install.state === 'error' && (
              <div role="alert" className="rounded border border-destructive p-2 text-destructive">
                Installation failed: {install.error}
              </div>
            )}
            {install.state !== 'error' && install.error && <p className="text-destructive">{install.error}</p>}
            <Field label="Release Name *" htmlFor="helm-release">
              <Input id="helm-release" placeholder="my-release" value={release} onChange={(e) => setRelease(dnsName(e.target.value))} />
            </Field>
            <Field label="Namespace *" htmlFor="helm-namespace">
              {createNamespace ? (
                <Input id="helm-namespace" placeholder="my-namespace" value={namespace} onChange={(e) => setNamespace(dnsName(e.target.value))} />
              ) : (
                <select id="helm-namespace" aria-label="Select namespace" className="w-full rounded border border-border bg-background p-1.5" value={namespace} onChange={(e) => setNamespace(e.target.value)}>
                  {(availableNamespaces.length > 0 ? availableNamespaces : ['default']).map((n) => (
                    <option key={n} value={n}>
                      {n}
                    </option>
                  ))}
                </select>
              )}
            </Field>
            <label className="flex items-center gap-2">
              <input type="checkbox" checked={createNamespace} onChange={(e) => setCreateNamespace(e.target.checked)} />
              Create namespace if it doesn&apos;t exist
            </label>
            <label className="flex items-center gap-2">
              <input
                type="checkbox"
                checked={customOn}
                onChange={(e) => {
                  setCustomOn(e.target.checked);
                  if (e.target.checked && custom === '') setCustom(defaults);
                }}
              />
              Use custom values (pre-populated with defaults)
            </label>
            {customOn && <ValuesText label="Custom Values (YAML)" value={custom} onChange={setCustom} />}
          </div>
        )}
        <div className="flex justify-end gap-2 border-t border-border pt-3">
          {tab === 'install' ? (
            <Button variant="primary" disabled={!canInstall} onClick={() => void doInstall()}>
              {busy ? 'Installing...' : install.state === 'success' ? 'Installed' : 'Install Chart'}
            </Button>
          ) : (
            <Button variant="primary" onClick={() => setTab('install')}>
              Install
            </Button>
          )}
          <Button onClick={() => void openExternalUrl(hubPackagePage(pkg.repository.name, pkg.name)).catch(() => {})}>View on Artifact Hub</Button>
          <Button onClick={onClose}>Close</Button>
        </div>
      </div>
    </Dialog>
  );
}
