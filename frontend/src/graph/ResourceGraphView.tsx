// The "canvas" tab of the detail screens: the relationship graph of one object.
// The graph itself is drawn by the graph view's own module as it lands; until
// then the tab holds this frame, so the detail screens can mount it.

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

export function ResourceGraphView({ resource }: ResourceGraphViewProps) {
  return <div data-testid="resource-graph" data-resource={`${resource.resourceType}/${resource.resourceName}`} />;
}
