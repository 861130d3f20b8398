// The model list of the orchestrator, for the chat's selector, the
// investigation dialog and the models screen: the enabled models loaded when
// the page starts, the full list on demand, and the chosen model.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { disableModel as disableModelCall, enableModel as enableModelCall, listAllModels, listModels, type ModelRecord } from '@/orchestrator';

export const MODELS_LOAD_FAILED = 'Failed to load models. Please try again later.';
export const MODEL_ENABLE_FAILED = 'Failed to enable model. Please try again.';
export const MODEL_DISABLE_FAILED = 'Failed to disable model. Please try again.';

export interface ModelsValue {
  models: ModelRecord[];
  enabledModels: ModelRecord[];
  allModels: ModelRecord[];
  isLoading: boolean;
  error: string | null;
  selectedModel: string;
  setSelectedModel(fullId: string): void;
  refreshModels(): Promise<void>;
  loadAllModels(): Promise<void>;
  enableModel(providerId: string, modelId: string): Promise<void>;
  disableModel(providerId: string, modelId: string): Promise<void>;
}

const ModelsContext = createContext<ModelsValue | null>(null);

// The chosen model while it is listed, else the first one.
export function chooseModel(models: readonly ModelRecord[], chosen: string | null): string {
  if (chosen && models.some((m) => m.full_id === chosen)) return chosen;
  return models[0]?.full_id ?? chosen ?? '';
}

export function ModelsProvider({ children }: { children: ReactNode }) {
  const [models, setModels] = useState<ModelRecord[]>([]);
  const [allModels, setAllModels] = useState<ModelRecord[]>([]);
  const [allLoaded, setAllLoaded] = useState(false);
  const [isLoading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const allLoadedRef = useRef(false);

  const refreshModels = useCallback(async () => {
    setLoading(true);
    try {
      const list = await listModels();
      setModels(Array.isArray(list) ? list : []);
      setError(null);
    } catch (e) {
      console.error('Failed to load models:', e);
      setError(MODELS_LOAD_FAILED);
    } finally {
      setLoading(false);
    }
  }, []);

  const loadAllModels = useCallback(async () => {
    try {
      const list = await listAllModels();
      setAllModels(Array.isArray(list) ? list : []);
      setAllLoaded(true);
      allLoadedRef.current = true;
      setError(null);
    } catch (e) {
      console.error('Failed to load all models:', e);
      setError(MODELS_LOAD_FAILED);
    }
  }, []);

  const toggle = useCallback(
    async (on: boolean, providerId: string, modelId: string) => {
      try {
        await (on ? enableModelCall : disableModelCall)(providerId, modelId);
      } catch (e) {
        console.error(e);
        setError(on ? MODEL_ENABLE_FAILED : MODEL_DISABLE_FAILED);
        return;
      }
      await refreshModels();
      if (allLoadedRef.current) await loadAllModels();
    },
    [refreshModels, loadAllModels],
  );
  const enableModel = useCallback((p: string, m: string) => toggle(true, p, m), [toggle]);
  const disableModel = useCallback((p: string, m: string) => toggle(false, p, m), [toggle]);

  useEffect(() => {
    void refreshModels();
  }, [refreshModels]);

  const selectedModel = chooseModel(models, chosen);
  const value = useMemo<ModelsValue>(
    () => ({
      models,
      enabledModels: models,
      allModels: allLoaded ? allModels : [],
      isLoading,
      error,
      selectedModel,
      setSelectedModel: setChosen,
      refreshModels,
      loadAllModels,
      enableModel,
      disableModel,
    }),
    [models, allModels, allLoaded, isLoading, error, selectedModel, refreshModels, loadAllModels, enableModel, disableModel],
  );
  return <ModelsContext.Provider value={value}>{children}</ModelsContext.Provider>;
}

export function useModels(): ModelsValue {
  const value = useContext(ModelsContext);
  if (!value) throw new Error('useModels must be used inside ModelsProvider');
  return value;
}
