// The views that a tool call may show in place of its card. Unknown names
// and failed calls show nothing.
import { Link } from 'react-router-dom';
import { useDriftAnalysis } from '@/explorer/DriftAnalysisProvider';
import { isRecord, type ChatEvent } from './chat-rules';

type Props = Record<string, unknown>;

const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const text = (v: unknown): string => (v === undefined || v === null ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));

function VulnerabilitySummary({ props }: { props: Props }) {
  const first = list(props.results).find(isRecord);
  const summary = isRecord(first?.summary) ? first.summary : {};
  return (
    <div className="my-2 rounded-md border border-border p-2 text-xs">
      <div className="font-semibold">Image Vulnerability  Results</div>
      {first && <div className="text-muted-foreground">{text(first.image)}</div>}
      <div className="mt-1 flex gap-3">
        {(['critical', 'high', 'medium', 'low'] as const).map((k) => (
          <span key={k}>
            {k[0]!.toUpperCase() + k.slice(1)}: {text(summary[k] ?? 0)}
          </span>
        ))}
      </div>
    </div>
  );
}

function statusOf(app: Props, key: 'sync' | 'health'): string {
  const status = isRecord(app.status) ? app.status : {};
  const part = isRecord(status[key]) ? status[key] : {};
  return text(part.status ?? app[`${key}_status`] ?? 'Unknown');
}

function ArgoList({ props }: { props: Props }) {
  const apps = list(props.applications).filter(isRecord);
  return (
    <div className="my-2 rounded-md border border-border p-2 text-xs">
      <div className="font-semibold">Argo CD applications ({text(props.total_count ?? apps.length)})</div>
      <ul className="mt-1 space-y-0.5">
        {apps.map((app, i) => {
          const name = text(isRecord(app.metadata) ? app.metadata.name : app.name);
          return (
            <li key={`${name}-${i}`} className="flex gap-2">
              <Link to="/dashboard/integrations/argo" className="text-sky-400 hover:underline">
                {name}
              </Link>
              <span>{statusOf(app, 'sync')}</span>
              <span>{statusOf(app, 'health')}</span>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

function ArgoDetail({ props }: { props: Props }) {
  const app = isRecord(props.application) ? props.application : {};
  const spec = isRecord(app.spec) ? app.spec : {};
  const status = isRecord(app.status) ? app.status : {};
  return (
    <div className="my-2 space-y-1 rounded-md border border-border p-2 text-xs">
      <div className="font-semibold">{text(isRecord(app.metadata) ? app.metadata.name : app.name)}</div>
      <div>Source: {text(spec.source)}</div>
      <div>Destination: {text(spec.destination)}</div>
      <div>Sync policy: {text(spec.syncPolicy)}</div>
      <div>Resources: {list(status.resources).length}</div>
    </div>
  );
}

// A drift reference "<namespace>/<kind>/<name>" from a summary entry.
function reference(value: unknown): string {
  if (!isRecord(value)) return text(value);
  return [value.namespace, value.kind, value.name].map(text).join('/');
}

function DriftSummary({ props }: { props: Props }) {
  const { setBaselineResource, setComparedResources, openDriftAnalysis } = useDriftAnalysis();
  const summary = isRecord(props.drift_summary) ? props.drift_summary : {};
  const drifts = list(summary.drifts).filter(isRecord);
  return (
    <div className="my-2 rounded-md border border-border p-2 text-xs">
      <div className="font-semibold">Drift analysis: {text(props.resource_name)}</div>
      <div>
        {props.has_drift ? `${drifts.length} drifted` : 'No drift'} · compared {text(props.total_compared)} · failed {text(props.total_failed)}
      </div>
      <button
        type="button"
        className="mt-1 text-sky-400 hover:underline"
        onClick={() => {
          setBaselineResource(reference(summary.baseline));
          setComparedResources(drifts.map((d) => reference(d.resource ?? d)));
          openDriftAnalysis();
        }}
      >
        Open drift view
      </button>
    </div>
  );
}

export function CustomComponent({ event }: { event: ChatEvent }) {
  const props = isRecord(event.data.props) ? event.data.props : null;
  if (!props || props.success === false) return null;
  switch (event.data.component) {
    case 'image_vulnerability_summary':
      return <VulnerabilitySummary props={props} />;
    case 'argocd_applications_list':
      return <ArgoList props={props} />;
    case 'argocd_application_detail':
      return <ArgoDetail props={props} />;
    case 'drift_analysis':
      return <DriftSummary props={props} />;
    default:
      return null;
  }
}
