export { ResourceGraphView } from './ResourceGraphView';
export type { GraphResource, ResourceGraphViewProps } from './ResourceGraphView';
