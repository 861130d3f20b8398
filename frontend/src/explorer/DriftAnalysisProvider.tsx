// The drift check's page-wide state: a baseline reference
// "<namespace>/<Kind>/<name>", the references compared with it, and whether
// the drift panel is open.
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';

export interface DriftAnalysisValue {
  baselineResource: string;
  comparedResources: string[];
  isOpen: boolean;
  addToDriftCheck(reference: string): void;
  removeFromDriftCheck(reference: string): void;
  clearDriftCheck(): void;
  openDriftAnalysis(): void;
  closeDriftAnalysis(): void;
  setBaselineResource(reference: string): void;
  setComparedResources(references: string[]): void;
}

interface DriftState {
  baseline: string;
  compared: string[];
}

// The first reference becomes the baseline; later ones join the compared
// list unless present already or equal to the baseline.
export function addReference(state: DriftState, reference: string): DriftState {
  if (!state.baseline) return { baseline: reference, compared: state.compared };
  if (reference === state.baseline || state.compared.includes(reference)) return state;
  return { baseline: state.baseline, compared: [...state.compared, reference] };
}

// Removing the baseline promotes the first compared reference.
export function removeReference(state: DriftState, reference: string): DriftState {
  if (reference === state.baseline) return { baseline: state.compared[0] ?? '', compared: state.compared.slice(1) };
  return { baseline: state.baseline, compared: state.compared.filter((r) => r !== reference) };
}

const DriftContext = createContext<DriftAnalysisValue | null>(null);

export function DriftAnalysisProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<DriftState>({ baseline: '', compared: [] });
  const [isOpen, setIsOpen] = useState(false);

  const addToDriftCheck = useCallback((reference: string) => setState((s) => addReference(s, reference)), []);
  const removeFromDriftCheck = useCallback((reference: string) => setState((s) => removeReference(s, reference)), []);
  const clearDriftCheck = useCallback(() => setState({ baseline: '', compared: [] }), []);
  const openDriftAnalysis = useCallback(() => setIsOpen(true), []);
  const closeDriftAnalysis = useCallback(() => setIsOpen(false), []);
  const setBaselineResource = useCallback((reference: string) => setState((s) => ({ ...s, baseline: reference })), []);
  const setComparedResources = useCallback((references: string[]) => setState((s) => ({ ...s, compared: [...references] })), []);

  const value = useMemo<DriftAnalysisValue>(
    () => ({
      baselineResource: state.baseline,
      comparedResources: state.compared,
      isOpen,
      addToDriftCheck,
      removeFromDriftCheck,
      clearDriftCheck,
      openDriftAnalysis,
      closeDriftAnalysis,
      setBaselineResource,
      setComparedResources,
    }),
    [state, isOpen, addToDriftCheck, removeFromDriftCheck, clearDriftCheck, openDriftAnalysis, closeDriftAnalysis, setBaselineResource, setComparedResources],
  );
  return <DriftContext.Provider value={value}>{children}</DriftContext.Provider>;
}

export function useDriftAnalysis(): DriftAnalysisValue {
  const value = useContext(DriftContext);
  if (!value) throw new Error('useDriftAnalysis must be used inside DriftAnalysisProvider');
  return value;
}
