// The node list: the shared list screen inside the node view, where a row
// click picks the node of the summary cards and the name opens its page.
import { useMemo } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { nameOf } from './format';
import { nodes } from './kinds/cluster';
import { NodeViewProvider, useNodeView } from './kinds/NodeView';
import { ListScreen } from './ListScreen';
import type { KindDefinition } from './types';

function NodeTable() {
  const view = useNodeView();
  const { currentContext } = useCluster();
  const select = view?.select;
  const hasCluster = currentContext !== null;
  const def = useMemo<KindDefinition>(
    () => ({
      ...nodes,
      ...(hasCluster ? {} : { emptyText: { cluster: 'No cluster context available' } }),
      ...(select ? { rowClick: (object) => select(nameOf(object)) } : {}),
    }),
    [select, hasCluster],
  );
  return <ListScreen def={def} />;
}

export function NodeList() {
  return (
    <NodeViewProvider>
      <NodeTable />
    </NodeViewProvider>
  );
}
