// The chart hub's search: 20 charts a page, the text applied 500 ms after the last keystroke.
import { useEffect, useState } from 'react';
import { HUB_PAGE_SIZE, hubLogoUrl, hubPackagePage, openExternalUrl, searchHubCharts, type HubPackage } from '@/service';
import { Button, Input } from '@/ui/dialog';
import { ChartInstallDialog } from './ChartInstallDialog';
import { hubAge, messageOf } from './format';
import { useFindShortcut } from './useFindShortcut';

export function ChartSearchPage() {
  const [text, setText] = useState('');
  const [query, setQuery] = useState('');
  const [page, setPage] = useState(1);
  const [packages, setPackages] = useState<HubPackage[]>([]);
  const [total, setTotal] = useState(0);
  // The offset of the page whose charts are shown: the range names those, not
  // the page still loading.
  const [shownOffset, setShownOffset] = useState(0);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [chosen, setChosen] = useState<HubPackage | null>(null);
  useFindShortcut();

  useEffect(() => {
    if (text === query) return undefined;
    const timer = setTimeout(() => {
      setQuery(text);
      setPage(1);
    }, 500);
    return () => clearTimeout(timer);
    // Only a change of the text starts the wait.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [text]);

  useEffect(() => {
    let live = true;
    setLoading(true);
    setError('');
    const wanted = (page - 1) * HUB_PAGE_SIZE;
    searchHubCharts(query, wanted)
      .then((result) => {
        if (!live) return;
        setPackages(result.packages);
        setTotal(result.total);
        setShownOffset(wanted);
      })
      .catch((e: unknown) => {
        if (!live) return;
        setPackages([]);
        setError(messageOf(e, 'Failed to fetch Helm charts'));
      })
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [query, page]);

  const first = shownOffset + 1;
  const last = Math.min(first + packages.length - 1, total);
  const hasNext = packages.length === HUB_PAGE_SIZE;

  return (
    <div className="space-y-4 p-6">
      <div>
        <h1 className="text-2xl font-semibold">Helm Charts</h1>
        <p className="text-sm text-muted-foreground">Discover and install Helm charts from Artifact Hub</p>
        {packages.length > 0 && (
          <p className="text-xs text-muted-foreground" data-testid="results-range">
            Showing {first}-{last} of {total} results
          </p>
        )}
      </div>
      <Input
        aria-label="Search charts"
        placeholder="Search by name, repository, or description..."
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
      {error && (
        <div role="alert" className="rounded-md border border-destructive p-3 text-sm text-destructive">
          {error}
        </div>
      )}
      {loading ? (
        <div role="status" className="p-6 text-center text-sm text-muted-foreground">
          Loading...
        </div>
      ) : packages.length === 0 && !error ? (
        <p className="p-6 text-center text-sm text-muted-foreground">
          {query ? `No Helm charts matching "${query}"` : 'No Helm charts found'}
        </p>
      ) : (
        packages.length > 0 && (
          <table className="w-full text-sm">
            <thead className="text-left text-muted-foreground">
              <tr>
                <th>Name</th>
                <th>Repository</th>
                <th>Description</th>
                <th>Version</th>
                <th>App Version</th>
                <th>Age</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {packages.map((p) => (
                <tr key={p.package_id} className="cursor-pointer border-t border-border hover:bg-muted" onClick={() => setChosen(p)}>
                  <td className="py-2">
                    <span className="flex items-center gap-2">
                      {p.logo_image_id ? <img src={hubLogoUrl(p.logo_image_id)} alt="" className="h-5 w-5" /> : <span aria-hidden>📦</span>}
                      {p.display_name || p.name}
                      {p.repository.verified_publisher && <span className="rounded bg-blue-600/20 px-1 text-xs text-blue-500">Verified</span>}
                    </span>
                  </td>
                  <td>{p.repository.display_name || p.repository.name}</td>
                  <td className="max-w-xs truncate">{p.description}</td>
                  <td>{p.version}</td>
                  <td>{p.app_version || '-'}</td>
                  <td>{hubAge(p.ts)}</td>
                  <td>
                    <span className="flex items-center gap-2">
                      {(p.stars ?? 0) > 0 && <span>★ {p.stars}</span>}
                      <Button
                        small
                        variant="ghost"
                        aria-label={`Open ${p.name} on Artifact Hub`}
                        onClick={(e) => {
                          e.stopPropagation();
                          void openExternalUrl(hubPackagePage(p.repository.name, p.name)).catch(() => {});
                        }}
                      >
                        ↗
                      </Button>
                    </span>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )
      )}
      <div className="flex items-center gap-3 text-sm">
        <Button disabled={page === 1} onClick={() => setPage((p) => p - 1)}>
          Previous
        </Button>
        <span>
          Page {page}
          {packages.length > 0 && ` (${first}-${last} of ${total})`}
        </span>
        <Button disabled={!hasNext} onClick={() => setPage((p) => p + 1)}>
          Next
        </Button>
      </div>
      {chosen && <ChartInstallDialog pkg={chosen} onClose={() => setChosen(null)} />}
    </div>
  );
}
