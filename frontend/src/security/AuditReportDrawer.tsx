// One audited resource: its counts and configuration checks, each of which can be handed to the
// chat. The report is read again when the drawer opens; its checks win over the list entry's.
import * as DialogPrimitive from '@radix-ui/react-dialog';
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useDrawer } from '@/assistant/DrawerProvider';
import { useCluster } from '@/clusters/ClusterProvider';
import { getConfigAuditReport, openExternalUrl, type ConfigAuditCheck } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { Markdown } from '@/ui/Markdown';
import { Spinner } from './ReportHeader';
import { checkId, markupAsText, namespacePath, resolveContent, type AuditRow } from './reports';

const SEVERITY_TONE: Record<string, string> = {
  CRITICAL: 'bg-red-600 text-white',
  HIGH: 'bg-orange-500 text-white',
  MEDIUM: 'bg-yellow-400 text-black',
  LOW: 'bg-blue-500 text-white',
};

function Check({ check, row }: { check: ConfigAuditCheck; row: AuditRow }) {
  const { addStructuredContent } = useDrawer();
  const severity = (check.severity ?? '').toUpperCase();
  return (
    <li className="space-y-2 rounded-md border border-border p-3" data-testid="audit-check">
      <div className="flex items-start gap-2">
        <div className="flex-1">
          <p className="font-medium">{check.title}</p>
          <p className="text-muted-foreground">{check.description}</p>
        </div>
        <span className={`rounded px-1.5 py-0.5 text-xs font-semibold ${SEVERITY_TONE[severity] ?? 'bg-muted'}`}>{check.severity}</span>
        <span className={`rounded px-1.5 py-0.5 text-xs font-semibold ${check.success ? 'bg-green-600 text-white' : 'bg-red-600 text-white'}`}>{check.success ? 'PASS' : 'FAIL'}</span>
      </div>
      <dl className="grid grid-cols-[8rem_1fr] gap-x-2 gap-y-1">
        <dt className="text-muted-foreground">Check ID</dt>
        <dd>{checkId(check)}</dd>
        <dt className="text-muted-foreground">Category</dt>
        <dd>{check.category}</dd>
      </dl>
      {(check.messages ?? []).length > 0 && (
        <div>
          <p className="text-muted-foreground">Messages</p>
          <ul className="space-y-1" data-testid="audit-messages">
            {(check.messages ?? []).map((m, i) => (
              <li key={i}>
                <Markdown
                  source={markupAsText(String(m))}
                  className="zx-markdown [&_a]:text-blue-500 [&_a]:underline [&_code]:rounded [&_code]:bg-muted [&_code]:px-1"
                  onOpenLink={(href) => void openExternalUrl(href).catch(() => {})}
                />
              </li>
            ))}
          </ul>
        </div>
      )}
      <button
        type="button"
        title="Ask Zephranox to Resolve"
        className="rounded-md border border-border px-2 py-1 text-xs hover:bg-muted"
        onClick={() => {
          const { text, title } = resolveContent(check, row);
          addStructuredContent(text, title);
          toast({ title: 'Added to chat', description: 'Security issue added to chat context' });
        }}
      >
        Resolve
      </button>
    </li>
  );
}

export function AuditReportDrawer({ row, onClose }: { row: AuditRow | null; onClose(): void }) {
  const { currentContext } = useCluster();
  const navigate = useNavigate();
  const cluster = currentContext?.name ?? '';
  const [detail, setDetail] = useState<{ for: AuditRow; checks: ConfigAuditCheck[] | null } | null>(null);

  useEffect(() => {
    if (!row) return;
    // Without the resource's namespace there is nothing to read again: the list entry's checks show.
    if (!cluster || row.namespace === 'N/A') {
      setDetail({ for: row, checks: null });
      return;
    }
    let live = true;
    setDetail(null);
    getConfigAuditReport(cluster, row.namespace, row.reportName)
      .then((report) => report?.report?.checks ?? null)
      .catch(() => null)
      .then((checks) => {
        if (live) setDetail({ for: row, checks });
      });
    return () => {
      live = false;
    };
  }, [row, cluster]);

  const loading = row !== null && detail?.for !== row;
  const checks = (detail?.for === row ? detail?.checks : null) ?? row?.report.report?.checks ?? [];

  return (
    <DialogPrimitive.Root open={row !== null} onOpenChange={(open) => !open && onClose()}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <DialogPrimitive.Content
          aria-describedby={undefined}
          className="fixed right-0 top-0 z-50 flex h-full w-[40rem] max-w-full flex-col gap-4 overflow-y-auto border-l border-border bg-background p-5 text-sm text-foreground shadow-xl"
        >
          {row && (
            <>
              <div>
                <p className="text-xs uppercase text-muted-foreground">{row.kind}</p>
                <DialogPrimitive.Title className="text-lg font-semibold">{row.resourceName}</DialogPrimitive.Title>
                <p className="flex gap-2">
                  <span className="text-muted-foreground">Namespace</span>
                  {row.namespace === 'N/A' ? (
                    'N/A'
                  ) : (
                    <button type="button" className="text-blue-500 hover:underline" onClick={() => navigate(namespacePath(row.namespace))}>
                      {row.namespace}
                    </button>
                  )}
                </p>
              </div>
              <div className="grid grid-cols-4 gap-2">
                {(['critical', 'high', 'medium', 'low'] as const).map((k) => (
                  <div key={k} className="rounded-md border border-border p-2">
                    <div className="text-xs capitalize text-muted-foreground">{k}</div>
                    <div className="text-lg font-semibold">{row[k]}</div>
                  </div>
                ))}
              </div>
              <h3 className="font-semibold">Configuration Checks</h3>
              {loading ? (
                <Spinner label="Loading detailed report..." />
              ) : checks.length === 0 ? (
                <div className="p-4 text-center">
                  <p className="font-medium">{`No configuration audit checks found for ${row.kind} ${row.resourceName}`}</p>
                  <p className="text-muted-foreground">Configuration checks will appear here when available</p>
                </div>
              ) : (
                <ul className="space-y-2">
                  {checks.map((c, i) => (
                    <Check key={`${checkId(c)}-${i}`} check={c} row={row} />
                  ))}
                </ul>
              )}
              <DialogPrimitive.Close aria-label="Close" className="absolute right-4 top-4 text-muted-foreground hover:text-foreground">
                ×
              </DialogPrimitive.Close>
            </>
          )}
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
