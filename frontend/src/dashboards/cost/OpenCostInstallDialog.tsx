// Installs OpenCost as a Helm chart: its versions and default values come
// through the service's chart-hub relay; "Check Status" reads the install's outcome.
import { useEffect, useState } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { useNamespace } from '@/clusters/NamespaceProvider';
import { dnsName } from '@/helm/format';
import { useInstallStatus } from '@/helm/useInstallStatus';
import { ValuesActions } from '@/helm/ValuesActions';
import { getChartValues, getChartVersionFeed, parseVersionFeed, type ChartVersion } from '@/service';
import { OPENCOST_CHART_REPOSITORY_URL } from '@/shared/addresses';
import { Button, Dialog, Field, Input } from '@/ui/dialog';
import { PROMETHEUS_CONNECTION, readStoredConnection } from '../tools/connection';
import { TabStrip } from '../tools/TabStrip';
import { installValues, OPENCOST_CHART, valuesText, type CloudProvider } from './opencost-values';

type Tab = 'configuration' | 'values' | 'install';

const TABS = [
  { id: 'configuration', label: 'Configuration' },
  { id: 'values', label: 'Default Values' },
  { id: 'install', label: 'Install' },
] as const;

export function OpenCostInstallDialog({ open, onOpenChange, onInstalled }: { open: boolean; onOpenChange(open: boolean): void; onInstalled(): void }) {
  const { currentContext } = useCluster();
  const { availableNamespaces } = useNamespace();
  const cluster = currentContext?.name ?? '';
  const install = useInstallStatus();
  const [tab, setTab] = useState<Tab>('configuration');
  const [release, setRelease] = useState('opencost');
  const [namespace, setNamespace] = useState('opencost');
  const [createNamespace, setCreateNamespace] = useState(true);
  const [namespaceText, setNamespaceText] = useState('opencost');
  const [cloud, setCloud] = useState<CloudProvider>('aws');
  const [version, setVersion] = useState<string>(OPENCOST_CHART.defaultVersion);
  const [versions, setVersions] = useState<ChartVersion[]>([]);
  const [values, setValues] = useState<string>(valuesText(null, OPENCOST_CHART.defaultVersion));
  const [customOn, setCustomOn] = useState(false);
  const [custom, setCustom] = useState('');
  const [success, setSuccess] = useState('');

  // Every opening starts afresh.
  useEffect(() => {
    if (!open) return;
    setTab('configuration');
    setRelease('opencost');
    setNamespace(availableNamespaces.includes('opencost') ? 'opencost' : (availableNamespaces[0] ?? 'default'));
    setCreateNamespace(true);
    setNamespaceText('opencost');
    setCloud('aws');
    setVersion(OPENCOST_CHART.defaultVersion);
    setCustomOn(false);
    setCustom('');
    setSuccess('');
    install.reset();
    let live = true;
    getChartVersionFeed(OPENCOST_CHART.repository, OPENCOST_CHART.name)
      .then(parseVersionFeed)
      .catch(() => [] as ChartVersion[])
      .then((list) => live && setVersions(list.length > 0 ? list : [{ version: OPENCOST_CHART.defaultVersion, publishedAt: new Date().toUTCString() }]));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  useEffect(() => {
    if (!open) return;
    let live = true;
    setValues(valuesText(null, version));
    getChartValues(OPENCOST_CHART.packageId, version).then(
      (text) => live && setValues(valuesText({ ok: true, text }, version)),
      () => live && setValues(valuesText({ ok: false }, version)),
    );
    return () => {
      live = false;
    };
  }, [open, version]);

  const targetNamespace = createNamespace ? namespaceText : namespace;
  const installing = install.state === 'installing';
  const installed = install.state === 'success';

  const doInstall = () =>
    void install.install(cluster, release, targetNamespace, { name: OPENCOST_CHART.repository, url: OPENCOST_CHART_REPOSITORY_URL }, () => ({
      name: release,
      namespace: targetNamespace,
      description: 'Install opencost cost monitoring',
      chart: 'opencost/opencost',
      version,
      values: installValues({ on: customOn, text: custom }, cloud, readStoredConnection(PROMETHEUS_CONNECTION, cluster)),
      createNamespace,
      dependencyUpdate: true,
    }));

  const checkStatus = async () => {
    await install.checkStatus(cluster, release, targetNamespace);
  };

  useEffect(() => {
    if (install.state !== 'success' || success) return;
    setSuccess(`Successfully installed ${release} in namespace ${targetNamespace}!`);
    onInstalled();
  }, [install.state, success, release, targetNamespace, onInstalled]);

  const recent = versions.slice(0, 10);

  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="Install OpenCost" description="Open source cost monitoring for Kubernetes workloads" wide>
      <TabStrip<Tab> value={tab} onChange={setTab} tabs={TABS}>
        {tab === 'configuration' && (
          <div className="space-y-4 text-sm">
            <section className="rounded-md border border-border p-3">
              <h3 className="mb-2 font-semibold">Chart Information</h3>
              <h4 className="mb-1 text-xs font-semibold text-muted-foreground">Chart Details</h4>
              <dl className="grid grid-cols-[max-content_1fr] gap-x-3 gap-y-1">
                <dt className="text-muted-foreground">Chart:</dt>
                <dd>{OPENCOST_CHART.name}</dd>
                <dt className="text-muted-foreground">Version:</dt>
                <dd>
                  <select aria-label="Version" className="rounded border border-border bg-background px-1 py-0.5" value={version} onChange={(e) => setVersion(e.target.value)}>
                    {(versions.length ? versions : [{ version, publishedAt: '' }]).map((v) => (
                      <option key={v.version} value={v.version}>
                        {v.version}
                      </option>
                    ))}
                  </select>
                </dd>
                <dt className="text-muted-foreground">Repository:</dt>
                <dd className="break-all">{OPENCOST_CHART_REPOSITORY_URL}</dd>
                <dt className="text-muted-foreground">Description:</dt>
                <dd>{OPENCOST_CHART.description}</dd>
              </dl>
            </section>
            <section className="rounded-md border border-border p-3">
              <h3 className="mb-2 font-semibold">Recent Versions</h3>
              {recent.length <= 1 ? (
                <p className="text-muted-foreground">{`Currently showing version ${version}.`}</p>
              ) : (
                <ul className="space-y-0.5">
                  {recent.map((v) => (
                    <li key={v.version} className={`flex justify-between ${v.version === version ? 'font-semibold text-primary' : ''}`}>
                      <span>{v.version}</span>
                      <span className="text-muted-foreground">{new Date(v.publishedAt).toLocaleDateString()}</span>
                    </li>
                  ))}
                </ul>
              )}
            </section>
          </div>
        )}
        {tab === 'values' && (
          <div className="space-y-2 text-sm">
            <ValuesActions text={values} fileName={`opencost-${version}-values.yaml`} className="flex justify-end gap-2" />
            <textarea aria-label="Default Values" readOnly spellCheck={false} className="h-72 w-full rounded-md border border-border bg-muted/40 p-2 font-mono text-xs" value={values} />
            <p className="text-xs text-muted-foreground">{`These are the default values for the opencost chart (version ${version}).`}</p>
          </div>
        )}
        {tab === 'install' && (
          <div className="space-y-3 text-sm">
            <h3 className="font-semibold">Installation Configuration</h3>
            <Field label="Release Name *" htmlFor="oc-release">
              <Input id="oc-release" placeholder="opencost" value={release} onChange={(e) => setRelease(dnsName(e.target.value))} />
            </Field>
            <label className="flex items-center gap-2">
              <input type="checkbox" checked={createNamespace} onChange={(e) => setCreateNamespace(e.target.checked)} />
              Create namespace if it doesn't exist
            </label>
            {createNamespace ? (
              <Field label="Namespace *" htmlFor="oc-namespace-text">
                <Input id="oc-namespace-text" placeholder="opencost" value={namespaceText} onChange={(e) => setNamespaceText(dnsName(e.target.value))} />
              </Field>
            ) : (
              <Field label="Namespace *" htmlFor="oc-namespace">
                <select id="oc-namespace" className="w-full rounded-md border border-border bg-background px-3 py-1.5" value={namespace} onChange={(e) => setNamespace(e.target.value)}>
                  <option value="" disabled>
                    Select namespace
                  </option>
                  {availableNamespaces.map((ns) => (
                    <option key={ns} value={ns}>
                      {ns}
                    </option>
                  ))}
                </select>
              </Field>
            )}
            <label className="flex items-center gap-2">
              <input
                type="checkbox"
                checked={customOn}
                onChange={(e) => {
                  setCustomOn(e.target.checked);
                  if (e.target.checked && !custom) setCustom(values);
                }}
              />
              Use custom values (pre-populated with defaults)
            </label>
            {customOn && (
              <Field label="Custom Values (YAML)" htmlFor="oc-custom">
                <textarea id="oc-custom" spellCheck={false} className="h-48 w-full rounded-md border border-border bg-background p-2 font-mono text-xs" value={custom} onChange={(e) => setCustom(e.target.value)} />
              </Field>
            )}
            <Field label="Cloud Provider *" htmlFor="oc-cloud">
              <select id="oc-cloud" className="w-full rounded-md border border-border bg-background px-3 py-1.5" value={cloud} onChange={(e) => setCloud(e.target.value as CloudProvider)}>
                <option value="aws">AWS</option>
                <option value="gcp">Google Cloud</option>
                <option value="azure">Azure</option>
              </select>
            </Field>
            {installing && (
              <div className="flex items-center justify-between gap-2 rounded-md border border-blue-500/40 bg-blue-500/5 p-3">
                <span>{`Installing ${release}... This may take a few minutes.`}</span>
                <Button small onClick={() => void checkStatus()}>
                  Check Status
                </Button>
              </div>
            )}
            {success && <p className="rounded-md border border-green-500/40 bg-green-500/5 p-3 text-green-700 dark:text-green-400">{success}</p>}
            {install.error && (
              <p role="alert" className="text-red-600 dark:text-red-400">
                {install.state === 'error' && install.error !== 'Installation failed' && !install.error.startsWith('Please') && !install.error.startsWith('Failed to check') ? `Installation failed: ${install.error}` : install.error}
              </p>
            )}
          </div>
        )}
      </TabStrip>
      <div className="mt-6 flex justify-end gap-2">
        <Button onClick={() => onOpenChange(false)}>Close</Button>
        {tab === 'install' ? (
          <Button variant="primary" disabled={installing || installed || !cluster || !release || !targetNamespace} onClick={() => void doInstall()}>
            {installing ? 'Installing...' : installed ? 'Installed' : 'Install OpenCost'}
          </Button>
        ) : (
          <Button variant="primary" onClick={() => setTab('install')}>
            Install
          </Button>
        )}
      </div>
    </Dialog>
  );
}
