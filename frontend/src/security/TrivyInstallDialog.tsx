// Installs the security operator's chart into the current cluster; the install runs in the
// background and "Check Status" reads its outcome.
import { useEffect, useRef, useState } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { useNamespace } from '@/clusters/NamespaceProvider';
import { dnsName } from '@/helm/format';
import { useInstallStatus } from '@/helm/useInstallStatus';
import { TRIVY_CHART_REPO_URL } from '@/shared/addresses';
import { Button, Dialog, Field, Input } from '@/ui/dialog';

export const TRIVY_CHART = { repository: 'aqua', name: 'trivy-operator', version: '0.13.0', description: 'Kubernetes-native security toolkit' } as const;

export function TrivyInstallDialog({ open, onOpenChange, onInstalled }: { open: boolean; onOpenChange(open: boolean): void; onInstalled(): void }) {
  const { currentContext } = useCluster();
  const { availableNamespaces } = useNamespace();
  const cluster = currentContext?.name ?? '';
  const [release, setRelease] = useState('trivy-operator');
  const [createNamespace, setCreateNamespace] = useState(true);
  const [namespaceText, setNamespaceText] = useState('trivy-system');
  const [namespacePick, setNamespacePick] = useState('default');
  const install = useInstallStatus();
  const { reset } = install;

  useEffect(() => {
    if (!open) return;
    setRelease('trivy-operator');
    setCreateNamespace(true);
    setNamespaceText('trivy-system');
    setNamespacePick(availableNamespaces.includes('trivy-system') ? 'trivy-system' : (availableNamespaces[0] ?? 'default'));
    reset();
    // Each opening starts afresh; a namespace list that changes meanwhile keeps the choice.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, reset]);

  const namespace = createNamespace ? namespaceText : namespacePick;
  const busy = install.state === 'installing';
  const done = install.state === 'success';

  // The page hears of a success once.
  const told = useRef(false);
  useEffect(() => {
    if (!done) {
      told.current = false;
    } else if (!told.current) {
      told.current = true;
      onInstalled();
    }
  }, [done, onInstalled]);

  function doInstall() {
    void install.install(cluster, release, namespace, { name: TRIVY_CHART.repository, url: TRIVY_CHART_REPO_URL }, () => ({
      name: release,
      namespace,
      description: 'Install trivy-operator security scanner',
      chart: `${TRIVY_CHART.repository}/${TRIVY_CHART.name}`,
      version: TRIVY_CHART.version,
      values: '',
      createNamespace,
      dependencyUpdate: true,
    }));
  }

  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="Install Trivy Operator" description="Kubernetes-native security toolkit for vulnerability scanning and compliance">
      <div className="space-y-4 text-sm">
        {busy && (
          <div role="status" className="flex items-center gap-3 rounded border border-blue-500 p-2">
            <span className="h-4 w-4 shrink-0 animate-spin rounded-full border-2 border-blue-500 border-t-transparent" />
            <span className="flex-1">Installing {release}... This may take a few minutes.</span>
            <Button small onClick={() => void install.checkStatus(cluster, release, namespace)}>
              Check Status
            </Button>
          </div>
        )}
        {done && (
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
        <Field label="Release Name *" htmlFor="trivy-release">
          <Input id="trivy-release" placeholder="trivy-operator" value={release} onChange={(e) => setRelease(e.target.value)} />
        </Field>
        {createNamespace ? (
          <Field label="Namespace *" htmlFor="trivy-namespace">
            <Input id="trivy-namespace" placeholder="trivy-system" value={namespaceText} onChange={(e) => setNamespaceText(dnsName(e.target.value))} />
          </Field>
        ) : (
          <Field label="Namespace *" htmlFor="trivy-namespace-pick">
            <select
              id="trivy-namespace-pick"
              className="w-full rounded border border-border bg-background p-1.5"
              value={namespacePick}
              onChange={(e) => setNamespacePick(e.target.value)}
            >
              {(availableNamespaces.length > 0 ? availableNamespaces : ['default']).map((ns) => (
                <option key={ns} value={ns}>
                  {ns}
                </option>
              ))}
            </select>
          </Field>
        )}
        <label className="flex items-center gap-2">
          <input type="checkbox" checked={createNamespace} onChange={(e) => setCreateNamespace(e.target.checked)} />
          Create namespace if it doesn&apos;t exist
        </label>
        <section className="rounded border border-border p-3">
          <h3 className="mb-1 font-semibold">Chart Information</h3>
          <p>
            <span className="text-muted-foreground">Chart:</span> {TRIVY_CHART.name}
          </p>
          <p>
            <span className="text-muted-foreground">Version:</span> {TRIVY_CHART.version}
          </p>
          <p>
            <span className="text-muted-foreground">Repository:</span> {TRIVY_CHART.repository}
          </p>
          <p className="mt-1 text-xs text-muted-foreground">{TRIVY_CHART.description}</p>
        </section>
        <div className="flex justify-end gap-2 border-t border-border pt-3">
          <Button onClick={() => onOpenChange(false)}>Close</Button>
          <Button variant="primary" disabled={busy || done || !cluster || !release || !namespace} onClick={() => void doInstall()}>
            {busy ? 'Installing...' : done ? 'Installed' : 'Install Trivy Operator'}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
