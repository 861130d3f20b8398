// The "canvas" tab of the detail screens: the relationship graph of one object,
// its cards placed in columns by kind, a details panel for a clicked card and,
// on a Cmd or Ctrl click, the card's security drawer.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import * as service from '@/service';
import type { CanvasNode } from '@/service';
import { DetailsPanel } from './DetailsPanel';
import { GraphCanvas, type DrawnGraph } from './GraphCanvas';
import { mapLimited } from '@/shared/map-limited';
import { drawable, imageShortName, placeNodes } from './layout';
import { SecurityDrawer, type DrawerTarget } from './SecurityDrawer';

// The object whose relationships are drawn. `namespace` is empty for cluster-wide
// objects and `group` for the core group; `resourceType` is the plural kind.
export interface GraphResource {
  namespace: string;
  group: string;
  version: string;
  resourceType: string;
  resourceName: string;
}

export interface ResourceGraphViewProps {
  resource: GraphResource;
  attackPath: boolean;
}

// At most this many scan-result requests in flight for the image badges.
const COUNT_REQUESTS = 6;

const text = (v: unknown) => (typeof v === 'string' ? v : '');

// The drawer's record of a card.
export function drawerTarget(node: CanvasNode): DrawerTarget {
  const d = node.data;
  if (node.type === 'container')
    return { resourceType: 'container', resourceName: text(d.name), name: text(d.name), namespace: text(d.namespace), podName: text(d.podName), image: text(d.image) };
  if (node.type === 'image') return { resourceType: 'image', resourceName: imageShortName(text(d.image)), image: text(d.image), container: text(d.container) };
  return { ...d, resourceType: text(d.resourceType) || node.type, resourceName: text(d.resourceName) };
}

// Each distinct image once; a failed count stays 0 and is logged.
export async function imageCounts(nodes: CanvasNode[]): Promise<Map<string, number>> {
  const images = [...new Set(nodes.filter((n) => n.type === 'image' && text(n.data.image)).map((n) => text(n.data.image)))];
  const totals = await mapLimited(images, COUNT_REQUESTS, async (image) => {
    try {
      const result = await service.getScanResult(image);
      return result?.summary?.total ?? 0;
    } catch (e) {
      console.error('vulnerability count', image, e);
      return 0;
    }
  });
  const byImage = new Map(images.map((image, i) => [image, totals[i] ?? 0]));
  return new Map(nodes.filter((n) => n.type === 'image').map((n) => [n.id, byImage.get(text(n.data.image)) ?? 0]));
}

type Load = { at: 'loading' } | { at: 'failed'; message: string } | { at: 'drawn'; graph: DrawnGraph };

export function ResourceGraphView({ resource, attackPath }: ResourceGraphViewProps) {
  const { currentContext } = useCluster();
  const cluster = currentContext?.name ?? '';
  const [load, setLoad] = useState<Load>({ at: 'loading' });
  const [framed, setFramed] = useState(false);
  const [counts, setCounts] = useState<ReadonlyMap<string, number>>(new Map());
  const [panel, setPanel] = useState<CanvasNode | null>(null);
  const [drawer, setDrawer] = useState<DrawerTarget | null>(null);
  const { namespace, group, version, resourceType, resourceName } = resource;

  useEffect(() => {
    if (!cluster) return;
    const abort = new AbortController();
    setLoad({ at: 'loading' });
    setFramed(false);
    setCounts(new Map());
    setPanel(null);
    setDrawer(null);
    void (async () => {
      try {
        const reply = await service.getCanvasGraph(
          cluster,
          { namespace, group, version, resource_type: resourceType, resource_name: resourceName },
          attackPath,
          abort.signal,
        );
        if (abort.signal.aborted) return;
        const kept = drawable(reply.nodes, reply.edges);
        setLoad({ at: 'drawn', graph: { placed: placeNodes(kept.nodes), edges: kept.edges } });
        const found = await imageCounts(kept.nodes);
        if (!abort.signal.aborted && found.size > 0) setCounts(found);
      } catch (e) {
        if (abort.signal.aborted) return;
        console.error('resource graph', e);
        setLoad({ at: 'failed', message: (e instanceof Error && e.message) || 'Failed to load resource graph' });
      }
    })();
    return () => abort.abort();
  }, [cluster, namespace, group, version, resourceType, resourceName, attackPath]);

  const onNodeTap = useCallback((node: CanvasNode, modifier: boolean) => {
    if (modifier) setDrawer(drawerTarget(node));
    else setPanel(node);
  }, []);
  const onFirstFrame = useCallback(() => setFramed(true), []);
  const [panelShown, setPanelShown] = useState<HTMLElement | null>(null);
  const panelHolder = useCallback((el: HTMLDivElement | null) => setPanelShown(el?.querySelector<HTMLElement>('[data-testid="details-panel"]') ?? null), []);
  const focused = useMemo(() => (panel && panelShown ? { id: panel.id, panel: panelShown } : null), [panel, panelShown]);
  const graph = load.at === 'drawn' ? load.graph : null;
  const empty = graph !== null && graph.placed.length === 0;

  if (load.at === 'failed')
    return (
      <div data-testid="resource-graph" className="flex h-full min-h-[24rem] items-center justify-center p-4 text-sm text-red-700">
        {`Error: ${load.message}`}
      </div>
    );
  return (
    <div data-testid="resource-graph" className="relative h-full min-h-[32rem] w-full overflow-hidden rounded border border-border">
      {/* The canvas is made while the graph loads, so that the reply only fills it. */}
      <GraphCanvas graph={graph} counts={counts} onNodeTap={onNodeTap} onFirstFrame={onFirstFrame} focused={focused} />
      {(!graph || !framed) && (
        <div className="absolute inset-0 z-10 flex items-center justify-center bg-background text-sm text-muted-foreground">Loading resource graph...</div>
      )}
      {empty && framed && <div className="absolute inset-0 flex items-center justify-center text-sm text-muted-foreground">No related resources found</div>}
      {panel && (
        <div ref={panelHolder} className="contents">
          <DetailsPanel node={panel} cluster={cluster} onClose={() => setPanel(null)} />
        </div>
      )}
      <SecurityDrawer target={drawer} cluster={cluster} onClose={() => setDrawer(null)} />
    </div>
  );
}
