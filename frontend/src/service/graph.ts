// The service's relationship graph of one object, on the bridged fetch.
import { isRecord, parseJson } from './failures';
import { path, serviceUrl } from './paths';
import { send } from './request';

// The object whose graph is asked for, in the service's own member names.
export interface CanvasRequest {
  namespace: string;
  group: string;
  version: string;
  resource_type: string;
  resource_name: string;
}

export interface CanvasNode {
  id: string;
  type: string;
  data: Record<string, unknown>;
}

export interface CanvasEdge {
  id: string;
  source: string;
  target: string;
  type?: string;
  label?: string;
}

export interface CanvasGraph {
  nodes: CanvasNode[];
  edges: CanvasEdge[];
}

// The reply's own "error"; for JSON without one the status text; otherwise the body.
async function canvasFailure(response: Response): Promise<Error> {
  const text = await response.text().catch(() => '');
  const parsed = parseJson(text);
  const prefix = `Failed to get canvas data (${response.status}): `;
  if (parsed.ok && isRecord(parsed.value)) {
    const error = parsed.value.error;
    if (typeof error === 'string' && error !== '') return new Error(error);
    return new Error(prefix + response.statusText);
  }
  return new Error(prefix + text);
}

// A reply with missing or malformed members gives what it can: entries without
// an id (or an edge without both ends) are dropped here.
function readGraph(body: unknown): CanvasGraph {
  const record = isRecord(body) ? body : {};
  const nodes = (Array.isArray(record.nodes) ? record.nodes : []).flatMap((n): CanvasNode[] =>
    isRecord(n) && typeof n.id === 'string' && n.id !== ''
      ? [{ id: n.id, type: typeof n.type === 'string' ? n.type : '', data: isRecord(n.data) ? n.data : {} }]
      : [],
  );
  const edges = (Array.isArray(record.edges) ? record.edges : []).flatMap((e): CanvasEdge[] =>
    isRecord(e) && typeof e.source === 'string' && typeof e.target === 'string'
      ? [
          {
            id: typeof e.id === 'string' ? e.id : '',
            source: e.source,
            target: e.target,
            ...(typeof e.type === 'string' ? { type: e.type } : {}),
            ...(typeof e.label === 'string' ? { label: e.label } : {}),
          },
        ]
      : [],
  );
  return { nodes, edges };
}

export async function getCanvasGraph(cluster: string, object: CanvasRequest, attackPath: boolean, signal?: AbortSignal): Promise<CanvasGraph> {
  const query = attackPath ? '?query=attack-path' : '';
  const response = await send('bridge', serviceUrl(path`/cluster/${cluster}/canvas` + query), {
    method: 'POST',
    headers: { Accept: 'application/json' },
    json: object,
    ...(signal ? { signal } : {}),
  });
  if (!response.ok) throw await canvasFailure(response);
  const parsed = parseJson(await response.text());
  return readGraph(parsed.ok ? parsed.value : undefined);
}
