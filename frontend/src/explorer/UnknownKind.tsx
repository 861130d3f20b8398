// The explore address of a kind the explorer has no screen for: says so
// instead of leaving the page empty.
import { Link, useParams } from 'react-router-dom';

export function UnknownKind() {
  const { plural = '' } = useParams();
  return (
    <div className="p-6" data-screen="unknown-kind">
      <div role="alert" className="rounded-lg border border-red-500/50 bg-red-500/10 p-4">
        <p className="font-semibold">Unknown resource kind: {plural}</p>
        <p className="text-sm text-muted-foreground">
          There is no screen for this kind. Custom kinds are listed under <Link to="/dashboard/explore/customresources" className="text-primary hover:underline">Custom Resources</Link>.
        </p>
      </div>
    </div>
  );
}
