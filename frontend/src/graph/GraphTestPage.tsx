// Browser-test page: the graph view of the object in the address
// ("?resourceType=deployments&namespace=shop&name=web&group=apps&version=v1"),
// with the attack-path toggle that the detail screens put beside the tab.
import { useSearchParams } from 'react-router-dom';
import { ResourceGraphView } from './ResourceGraphView';

export default function GraphTestPage() {
  const [params, setParams] = useSearchParams();
  const attackPath = params.get('attackPath') === 'true';
  const toggle = () =>
    setParams((old) => {
      const next = new URLSearchParams(old);
      if (attackPath) next.delete('attackPath');
      else next.set('attackPath', 'true');
      return next;
    });
  const resource = {
    namespace: params.get('namespace') ?? '',
    group: params.get('group') ?? '',
    version: params.get('version') ?? 'v1',
    resourceType: params.get('resourceType') ?? '',
    resourceName: params.get('name') ?? '',
  };
  return (
    <div className="flex h-full flex-col gap-2 p-3">
      <div>
        <button type="button" aria-pressed={attackPath} className={`rounded border px-2 py-1 text-sm ${attackPath ? 'bg-indigo-600 text-white' : ''}`} onClick={toggle}>
          Attack Path
        </button>
      </div>
      <div className="h-[calc(100vh-9rem)] min-h-0">
        <ResourceGraphView resource={resource} attackPath={attackPath} />
      </div>
    </div>
  );
}
