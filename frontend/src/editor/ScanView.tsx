// The configuration scan view (editor screen and YAML tab): the scan through
// the remote service, asked once before the first manifest leaves the page
// with Secret values replaced by "<redacted>" (a text that cannot be read for
// them is not sent), the report with its severity summary and filter, and the
// remediation stream per finding.
import { useRef, useState } from 'react';
import { redactSecretText } from '@/explorer/resource-context';
import { getAgentModel, securityRemediation } from '@/orchestrator';
import { CONFIG_SCAN_HOST, openExternalUrl, scanConfiguration, type Misconfiguration, type ScanReport } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { Button, Dialog } from '@/ui/dialog';
import { Markdown } from '@/ui/Markdown';

const CONSENT_KEY = 'config_scan_consent';
const SEVERITIES = ['CRITICAL', 'HIGH', 'MEDIUM', 'LOW'] as const;

// "Learn More" opens web addresses only.
export function isWebAddress(address: string | undefined): boolean {
  if (!address) return false;
  try {
    const url = new URL(address);
    return url.protocol === 'https:' || url.protocol === 'http:';
  } catch {
    return false;
  }
}

// The answer's text before the first fence and its first YAML block.
export function splitSuggestion(answer: string): { intro: string; yaml: string } | null {
  const match = /```yaml\n([\s\S]*?)(?:```|$)/.exec(answer);
  if (!match) return null;
  return { intro: answer.slice(0, match.index).trim(), yaml: match[1] ?? '' };
}

function Remediation({ finding, manifest }: { finding: Misconfiguration; manifest: string }) {
  const [answer, setAnswer] = useState('');
  const [state, setState] = useState<'idle' | 'running' | 'done' | 'failed' | 'refused'>('idle');
  const [refusal, setRefusal] = useState('');
  const [open, setOpen] = useState(false);
  const run = async () => {
    setOpen(true);
    const shared = redactSecretText(manifest);
    if (!shared.ok) {
      setRefusal(shared.reason);
      setState('refused');
      return;
    }
    setState('running');
    const lines = finding.CauseMetadata?.Code?.Lines ?? [];
    const model = await getAgentModel('securityRemediator');
    let failed = false;
    await securityRemediation(
      {
        message: 'Provide only the YAML to add to fix this security issue',
        manifest_content: shared.text,
        vulnerability_context: { severity: finding.Severity, description: finding.Description, code_snippet: lines.map((l) => l.Content).join('\n') },
        model,
      },
      {
        onToken: (piece) => setAnswer((a) => a + piece),
        onError: () => {
          failed = true;
          setState('failed');
        },
      },
    );
    if (!failed) setState('done');
  };
  const split = splitSuggestion(answer);
  return (
    <div className="mt-2">
      <Button small onClick={() => (state === 'idle' || state === 'refused' ? void run() : setOpen((v) => !v))}>
        View Remediation
      </Button>
      {open && (
        <div className="mt-2 rounded border border-border p-2 text-xs" data-remediation>
          {state === 'idle' && <p>Click to generate remediation suggestions.</p>}
          {state === 'running' && !answer && <p>Generating suggestions...</p>}
          {state === 'failed' && <p className="text-red-600">Failed to generate security suggestions. Please try again.</p>}
          {state === 'refused' && (
            <p role="alert" className="text-red-600">
              {refusal}
            </p>
          )}
          {split ? (
            <>
              {split.intro && <Markdown source={split.intro} />}
              <pre className="mt-1 overflow-x-auto rounded bg-muted p-2">{split.yaml}</pre>
            </>
          ) : (
            answer && <Markdown source={answer} />
          )}
        </div>
      )}
    </div>
  );
}

function Report({ report, manifest }: { report: ScanReport; manifest: string }) {
  const [shown, setShown] = useState<Set<string>>(new Set(SEVERITIES));
  const result = report.Results?.[0];
  const findings = result?.Misconfigurations ?? [];
  const passed = result?.MisconfSummary?.Successes ?? 0;
  const failed = result?.MisconfSummary?.Failures ?? findings.length;
  const tests = passed + failed;
  const pct = (n: number, of: number) => (of ? Math.round((n / of) * 100) : 0);
  const counts = SEVERITIES.map((s) => [s, findings.filter((f) => f.Severity === s).length] as const);
  return (
    <div className="space-y-3 text-sm" data-scan-report>
      <div className="rounded border border-border p-3">
        <p className="text-xs font-semibold">TOTAL VULNERABILITIES</p>
        <p className="text-2xl font-bold">{findings.length}</p>
        <div className="mt-1 flex flex-wrap gap-3 text-xs">
          {counts.map(([s, n]) => (
            <span key={s}>
              {s}: {n} ({pct(n, findings.length)}%)
            </span>
          ))}
        </div>
        <p className="mt-2 text-xs">
          {tests} Tests · {passed} Passed ({pct(passed, tests)}%) · {failed} Failed ({pct(failed, tests)}%)
        </p>
      </div>
      <fieldset className="flex flex-wrap gap-2 text-xs">
        <legend className="mb-1 font-medium">Filter Severity</legend>
        {SEVERITIES.map((s) => (
          <label key={s} className="flex items-center gap-1">
            <input
              type="checkbox"
              checked={shown.has(s)}
              onChange={() =>
                setShown((set) => {
                  const next = new Set(set);
                  if (next.has(s)) next.delete(s);
                  else next.add(s);
                  return next;
                })
              }
            />
            {s}
          </label>
        ))}
      </fieldset>
      {findings
        .filter((f) => shown.has(String(f.Severity)))
        .map((f, i) => (
          <article key={i} className="rounded border border-border p-3" data-finding={f.Title}>
            <div className="flex items-center gap-2">
              <h4 className="flex-1 font-semibold">{f.Title}</h4>
              <span className="text-xs font-medium">{f.Severity}</span>
            </div>
            <p className="text-xs text-muted-foreground">{f.Description}</p>
            {(f.CauseMetadata?.Code?.Lines ?? []).length > 0 && (
              <pre className="mt-1 overflow-x-auto rounded bg-muted p-2 text-xs">
                {(f.CauseMetadata?.Code?.Lines ?? []).map((l) => (
                  <div key={l.Number} className={l.IsCause ? 'bg-red-500/20' : ''}>
                    {l.Number} {l.Content}
                  </div>
                ))}
              </pre>
            )}
            {isWebAddress(f.PrimaryURL) && (
              <Button small className="mt-2" onClick={() => void openExternalUrl(f.PrimaryURL!).catch(() => {})}>
                Learn More
              </Button>
            )}
            <Remediation finding={f} manifest={manifest} />
          </article>
        ))}
    </div>
  );
}

export function ScanView({ manifest }: { manifest: string }) {
  const [report, setReport] = useState<ScanReport | null>(null);
  const [scanning, setScanning] = useState(false);
  const [asking, setAsking] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  const scanned = useRef(manifest);

  const scan = async () => {
    if (!manifest.trim()) {
      toast({ title: 'Error', description: 'No YAML content to scan', variant: 'destructive' });
      return;
    }
    const shared = redactSecretText(manifest);
    setRefusal(shared.ok ? null : shared.reason);
    if (!shared.ok) return;
    if (window.localStorage.getItem(CONSENT_KEY) !== 'true') {
      setAsking(true);
      return;
    }
    setScanning(true);
    try {
      scanned.current = manifest;
      setReport(await scanConfiguration(shared.text));
    } catch (error) {
      console.error('Failed to scan configuration:', error);
      toast({ title: 'Error', description: 'Failed to scan configuration', variant: 'destructive' });
    } finally {
      setScanning(false);
    }
  };

  return (
    <div className="space-y-3 p-3">
      <Button variant="primary" small disabled={scanning} onClick={() => void scan()}>
        {scanning ? 'Scanning...' : report ? 'Re-Run Scan' : 'Scan'}
      </Button>
      {refusal && (
        <p role="alert" className="text-sm text-red-600">
          {refusal}
        </p>
      )}
      {report ? (
        <Report report={report} manifest={scanned.current} />
      ) : (
        <p className="text-sm text-muted-foreground">
          Scan to check view vulnerabilities
          <br /> in configurations.
        </p>
      )}
      <Dialog open={asking} onOpenChange={setAsking} title="Send this manifest for scanning?">
        <div className="dialog-root space-y-3 text-sm">
          <p>
            The configuration scan sends the manifest to {CONFIG_SCAN_HOST}. Secret values are replaced by "&lt;redacted&gt;" before it leaves.
          </p>
          <div className="flex justify-end gap-2">
            <Button onClick={() => setAsking(false)}>Cancel</Button>
            <Button
              variant="primary"
              onClick={() => {
                window.localStorage.setItem(CONSENT_KEY, 'true');
                setAsking(false);
                void scan();
              }}
            >
              Scan
            </Button>
          </div>
        </div>
      </Dialog>
    </div>
  );
}
