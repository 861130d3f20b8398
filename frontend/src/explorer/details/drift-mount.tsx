// The drift panel's place in the page: its code loads the first time the
// panel opens. While it is closed with a comparison kept from before, a
// small toggle at the bottom right (clear of the sidebar, left of the
// floating editor's button) brings it back.
import { lazy, Suspense } from 'react';
import { useDriftAnalysis } from '../DriftAnalysisProvider';
import { readDriftState } from './drift-rules';

const Panel = lazy(() => import('./DriftPanel').then((m) => ({ default: m.DriftPanel })));

export function DriftPanelMount() {
  const { isOpen, baselineResource, openDriftAnalysis } = useDriftAnalysis();
  if (isOpen) {
    return (
      <Suspense fallback={null}>
        <Panel />
      </Suspense>
    );
  }
  if (!baselineResource && !readDriftState()?.baselineResource) return null;
  return (
    <button type="button" onClick={openDriftAnalysis} className="fixed bottom-9 right-20 z-30 rounded-md border border-border bg-background px-2 py-1 text-xs shadow hover:bg-muted">
      Drift Analysis
    </button>
  );
}
