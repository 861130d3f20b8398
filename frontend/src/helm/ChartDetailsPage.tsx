// One hub package: its README (through the one safe Markdown view), installation, security and links.
import { useEffect, useState } from 'react';
import { useParams } from 'react-router-dom';
import { getHubPackage, hubLogoUrl, hubPackagePage, openExternalUrl, type HubPackage } from '@/service';
import { Button } from '@/ui/dialog';
import { Markdown } from '@/ui/Markdown';
import { commandLine, messageOf } from './format';

type Tab = 'readme' | 'installation' | 'security' | 'links';

export function ChartDetailsPage() {
  const { repo = '', name = '' } = useParams();
  const [pkg, setPkg] = useState<HubPackage | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [tab, setTab] = useState<Tab>('readme');
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    let live = true;
    setLoading(true);
    getHubPackage(repo, name)
      .then((p) => live && setPkg(p))
      .catch((e: unknown) => live && setError(messageOf(e, 'Failed to fetch chart details')))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [repo, name]);

  if (loading) return <div role="status" className="p-6">Loading...</div>;
  if (error) return <div role="alert" className="p-6 text-destructive">{error}</div>;
  if (!pkg) return <div className="p-6">Chart not found.</div>;

  const commands = [
    commandLine(['helm', 'repo', 'add', pkg.repository.name, pkg.repository.url]),
    commandLine(['helm', 'install', pkg.name, `${pkg.repository.name}/${pkg.name}`]),
  ];
  const open = (url: string) => void openExternalUrl(url).catch(() => window.open(url, '_blank', 'noopener'));
  const summary = pkg.security_report_summary;

  return (
    <div className="space-y-4 p-6 text-sm">
      <header className="flex items-start gap-4">
        {pkg.logo_image_id && <img src={hubLogoUrl(pkg.logo_image_id)} alt="" className="h-12 w-12" />}
        <div className="space-y-1">
          <h1 className="flex items-center gap-2 text-2xl font-semibold">
            {pkg.display_name || pkg.name}
            {pkg.repository.verified_publisher && <span className="rounded bg-blue-600/20 px-1 text-xs text-blue-500">Verified</span>}
            {pkg.repository.official && <span className="rounded bg-green-600/20 px-1 text-xs text-green-500">Official</span>}
          </h1>
          <p>Repository: {pkg.repository.display_name || pkg.repository.name}</p>
          <p>★ {pkg.stars ?? 0}</p>
          <p className="text-muted-foreground">{pkg.description}</p>
        </div>
      </header>
      <section>
        <h2 className="font-semibold">Installation</h2>
        {commands.map((c) => (
          <pre key={c} className="overflow-x-auto rounded bg-muted p-2 text-xs">
            $ {c}
          </pre>
        ))}
        <Button
          small
          onClick={() => {
            void navigator.clipboard?.writeText(commands.join('\n')).catch(() => {});
            setCopied(true);
            setTimeout(() => setCopied(false), 2000);
          }}
        >
          {copied ? 'Copied' : 'Copy'}
        </Button>
      </section>
      <dl className="grid grid-cols-2 gap-1">
        <dt>Version</dt>
        <dd>{pkg.version}</dd>
        <dt>App Version</dt>
        <dd>{pkg.app_version || 'N/A'}</dd>
        <dt>License</dt>
        <dd>{pkg.license || 'N/A'}</dd>
        {(pkg.containers_images?.length ?? 0) > 0 && (
          <>
            <dt>Images</dt>
            <dd>{pkg.containers_images?.length}</dd>
          </>
        )}
      </dl>
      <Button onClick={() => open(hubPackagePage(pkg.repository.name, pkg.name))}>View on Artifact Hub</Button>
      <div role="tablist" className="flex gap-2 border-b border-border">
        {(
          [
            ['readme', 'README'],
            ['installation', 'Installation'],
            ['security', 'Security'],
            ['links', 'Links'],
          ] as const
        ).map(([id, label]) => (
          <button key={id} role="tab" aria-selected={tab === id} className={`px-3 py-1 ${tab === id ? 'border-b-2 border-primary' : ''}`} onClick={() => setTab(id)}>
            {label}
          </button>
        ))}
      </div>
      {tab === 'readme' &&
        (pkg.readme ? (
          <div data-testid="chart-readme" className="prose prose-sm max-w-none dark:prose-invert">
            <Markdown source={pkg.readme} onOpenLink={open} />
          </div>
        ) : (
          <p>No README information available for this chart.</p>
        ))}
      {tab === 'installation' && (
        <div className="space-y-2">
          <h3 className="font-semibold">Installation Instructions</h3>
          <p>1. Add Helm Repository</p>
          <pre className="rounded bg-muted p-2 text-xs">{commands[0]}</pre>
          <p>2. Update Helm Repositories</p>
          <pre className="rounded bg-muted p-2 text-xs">{commandLine(['helm', 'repo', 'update'])}</pre>
          <p>3. Install Chart</p>
          <pre className="rounded bg-muted p-2 text-xs">{commands[1]}</pre>
          <p>4. Install with Custom Values (Optional)</p>
          <pre className="rounded bg-muted p-2 text-xs">
            {commandLine(['helm', 'install', pkg.name, `${pkg.repository.name}/${pkg.name}`, '--values', 'custom-values.yaml'])}
          </pre>
        </div>
      )}
      {tab === 'security' &&
        (summary ? (
          <div className="space-y-2">
            <h3 className="font-semibold">Security Information</h3>
            <ul className="flex gap-3">
              {(['critical', 'high', 'medium', 'low', 'unknown'] as const).map((k) => (
                <li key={k}>
                  {k}: {summary[k] ?? 0}
                </li>
              ))}
            </ul>
            <h4 className="font-semibold">Images</h4>
            {(pkg.containers_images?.length ?? 0) > 0 ? (
              <ul>
                {pkg.containers_images?.map((i) => (
                  <li key={i.image}>{i.image}</li>
                ))}
              </ul>
            ) : (
              <p>No container images information available.</p>
            )}
            <h4 className="font-semibold">Signed Chart</h4>
            <p>{pkg.signed ? 'Chart is signed' : 'Chart is not signed'}</p>
          </div>
        ) : (
          <p>No security information available for this chart.</p>
        ))}
      {tab === 'links' && (
        <div className="space-y-2">
          <h3 className="font-semibold">Related Links</h3>
          {(pkg.links?.length ?? 0) > 0 ? (
            <ul>
              {pkg.links?.map((l) => (
                <li key={l.url}>
                  <a href={l.url} target="_blank" rel="noopener noreferrer" onClick={(e) => { e.preventDefault(); open(l.url); }}>
                    {l.name}
                  </a>
                </li>
              ))}
            </ul>
          ) : (
            <p>No links available for this chart.</p>
          )}
          <h4 className="font-semibold">Repository</h4>
          <p>{pkg.repository.url}</p>
          <h4 className="font-semibold">Maintainers</h4>
          <ul>
            {pkg.maintainers?.map((m) => (
              <li key={m.name}>{m.email ? <a href={`mailto:${m.email}`}>{m.name}</a> : m.name}</li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
