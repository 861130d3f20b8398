// One Argo CD application in a side drawer: status, source, destination, resources, policy, last operation.
import * as DialogPrimitive from '@radix-ui/react-dialog';
import type { ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import { openExternalUrl } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { resourceLink, syncLabel, usDateTime, type ArgoApp } from './argo';
import { HealthBadge, SyncIcon } from './badges';

function Block({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="space-y-2 rounded border border-border p-3">
      <h3 className="text-sm font-semibold">{title}</h3>
      {children}
    </section>
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex justify-between gap-4 text-sm">
      <span className="text-muted-foreground">{label}</span>
      <span className="min-w-0 break-all text-right">{children}</span>
    </div>
  );
}

const PHASE: Record<string, string> = { Succeeded: 'bg-green-500/15 text-green-500', Failed: 'bg-red-500/15 text-red-500' };

export function ArgoApplicationDrawer({ app, onClose }: { app: ArgoApp | null; onClose(): void }) {
  const navigate = useNavigate();
  const openRepo = async (url: string) => {
    try {
      await openExternalUrl(url);
      toast({ title: 'Repository Opened', description: 'Repository URL opened in external browser' });
    } catch {
      toast({ title: 'Error', description: 'Failed to open repository URL', variant: 'destructive' });
    }
  };
  return (
    <DialogPrimitive.Root open={app !== null} onOpenChange={(o) => !o && onClose()}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <DialogPrimitive.Content aria-describedby={undefined} className="fixed right-0 top-0 z-50 h-full w-[min(640px,96vw)] space-y-3 overflow-y-auto border-l border-border bg-background p-5 text-foreground shadow-xl">
          {app && (
            <>
              <div className="flex items-center gap-2">
                <SyncIcon sync={app.sync} />
                <DialogPrimitive.Title className="text-lg font-semibold">{app.name}</DialogPrimitive.Title>
                <span className="text-sm text-muted-foreground">{app.project}</span>
                <DialogPrimitive.Close aria-label="Close drawer" className="ml-auto text-muted-foreground hover:text-foreground">
                  ×
                </DialogPrimitive.Close>
              </div>
              <Block title="Status Overview">
                <Row label="Sync Status">{syncLabel(app.sync)}</Row>
                <Row label="Health Status">
                  <HealthBadge health={app.health} />
                </Row>
                {app.automated && <Row label="Sync Policy">Automated</Row>}
                <Row label="Last Reconciled">{usDateTime(app.reconciledAt)}</Row>
                {app.healthMessage && <Row label="Health Message">{app.healthMessage}</Row>}
              </Block>
              <Block title="Source Configuration">
                <Row label="Repository URL">
                  <button type="button" className="text-left text-primary underline" onClick={() => void openRepo(app.repoURL)}>
                    {app.repoURL}
                  </button>
                </Row>
                <Row label="Target Revision">{app.targetRevision}</Row>
                {app.path && <Row label="Path">{app.path}</Row>}
                {app.chart && <Row label="Chart">{app.chart}</Row>}
              </Block>
              <Block title="Destination">
                <Row label="Namespace">{app.destinationNamespace}</Row>
                <Row label="Server">{app.destinationServer}</Row>
              </Block>
              <Block title={`Resources (${app.resources.length})`}>
                {app.resources.length === 0 ? (
                  <p className="text-sm text-muted-foreground">No resources found</p>
                ) : (
                  <table className="w-full text-left text-xs">
                    <thead className="text-muted-foreground">
                      <tr>
                        <th className="py-1">Resource Name</th>
                        <th>Kind</th>
                        <th>Namespace</th>
                        <th>Sync Status</th>
                        <th>Health</th>
                      </tr>
                    </thead>
                    <tbody>
                      {app.resources.map((r, i) => (
                        <tr key={`${r.kind}/${r.namespace ?? ''}/${r.name}/${i}`} data-testid="argo-resource" className="cursor-pointer border-t border-border hover:bg-muted/50" onClick={() => {
                            onClose();
                            navigate(resourceLink(r));
                          }}>
                          <td className="py-1">{r.name}</td>
                          <td>
                            <span className="rounded bg-muted px-1">{r.kind}</span>
                          </td>
                          <td>
                            {r.namespace ? (
                              <button
                                type="button"
                                className="underline"
                                onClick={(e) => {
                                  e.stopPropagation();
                                  onClose();
                                  navigate(`/dashboard/explore/namespaces/${encodeURIComponent(r.namespace ?? '')}`);
                                }}
                              >
                                {r.namespace}
                              </button>
                            ) : (
                              '-'
                            )}
                          </td>
                          <td>{r.status ?? 'Unknown'}</td>
                          <td>{r.health ? <HealthBadge health={r.health} /> : '-'}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                )}
              </Block>
              {app.syncPolicy !== undefined && (
                <Block title="Sync Policy">
                  <pre className="overflow-x-auto rounded bg-muted p-2 text-xs">{JSON.stringify(app.syncPolicy, null, 2)}</pre>
                </Block>
              )}
              {app.operation && (
                <Block title="Last Operation">
                  <Row label="Phase">
                    <span className={`rounded px-1.5 py-0.5 text-xs ${PHASE[app.operation.phase ?? ''] ?? 'bg-muted'}`}>{app.operation.phase ?? ''}</span>
                  </Row>
                  <Row label="Started">{usDateTime(app.operation.startedAt)}</Row>
                  <Row label="Finished">{usDateTime(app.operation.finishedAt)}</Row>
                  {app.operation.message && <Row label="Message">{app.operation.message}</Row>}
                </Block>
              )}
            </>
          )}
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
