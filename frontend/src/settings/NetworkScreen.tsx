// "Network Diagnostics": checks the service, the orchestrator and the outside network in turn.
import { useState } from 'react';
import { openExternalUrl } from '@/service';
import { probe } from '@/service/diagnostics';
import { INFO_EMAIL } from '@/shared/addresses';
import { Button } from '@/ui/dialog';
import { Card, ScreenHeading } from './controls';
import { diagnosisMailto, initialChecks, runChecks, STATUS_LABEL, type DiagnosticCheck } from './diagnostics';

const DOT: Record<DiagnosticCheck['status'], string> = {
  pending: 'bg-muted-foreground/40',
  checking: 'bg-blue-500 animate-pulse',
  success: 'bg-green-500',
  failed: 'bg-red-500',
};

export function NetworkScreen() {
  const [checks, setChecks] = useState(initialChecks);
  const [running, setRunning] = useState(false);
  const [ended, setEnded] = useState(false);

  const run = async () => {
    setRunning(true);
    setEnded(false);
    try {
      await runChecks(checks, (url) => probe(url, 5000), setChecks);
      setEnded(true);
    } finally {
      setRunning(false);
    }
  };
  const reset = () => {
    setChecks(initialChecks());
    setEnded(false);
  };
  const send = () => {
    openExternalUrl(diagnosisMailto(INFO_EMAIL, checks, new Date())).catch((error: unknown) => console.error('Failed to open email client:', error));
  };
  const healthy = checks.filter((c) => c.status === 'success').length;

  return (
    <div className="mx-auto max-w-3xl space-y-4 p-6">
      <ScreenHeading title="Network Diagnostics" />
      <Card title="System Diagnosis" description="Check network connectivity to backend AI services">
        <ol className="space-y-0" data-testid="diagnostic-steps">
          {checks.map((c, i) => (
            <li key={c.id} data-testid={`check-${c.id}`} className="flex gap-3">
              <div className="flex flex-col items-center">
                <span className={`mt-1 h-3 w-3 rounded-full ${DOT[c.status]}`} />
                {i < checks.length - 1 && <span className="w-px flex-1 bg-border" />}
              </div>
              <div className="pb-4">
                <p className="text-sm font-medium">{c.title}</p>
                <p className="text-xs text-muted-foreground" data-testid="check-status">
                  {STATUS_LABEL[c.status]}
                </p>
              </div>
            </li>
          ))}
        </ol>
        <div className="flex gap-2">
          <Button variant="primary" disabled={running} onClick={() => void run()}>
            {running ? 'Running...' : 'Run Diagnostic'}
          </Button>
          <Button disabled={running} onClick={reset}>
            Reset
          </Button>
        </div>
        {ended && !running && (
          <div className="flex items-center justify-between rounded border border-border p-3 text-sm">
            <span>{`Diagnosis completed. ${healthy}/${checks.length} services healthy`}</span>
            <Button onClick={send}>Send Diagnosis</Button>
          </div>
        )}
      </Card>
    </div>
  );
}
