import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { flushSync } from 'react-dom';
import { getReconFlag, setReconFlag } from '@/orchestrator';
import { toast } from '@/shared/notices/use-toast';

interface ReconModeValue {
  isReconMode: boolean;
  isLoading: boolean;
  setReconMode(on: boolean): Promise<void>;
}

export const RECON_REFUSAL = {
  title: 'Recon Mode',
  description: "This action can't be performed while recon mode is on. Disable recon mode to proceed.",
  variant: 'recon',
} as const;

const ReconModeContext = createContext<ReconModeValue | null>(null);

async function readFlag(): Promise<boolean> {
  try {
    return await getReconFlag();
  } catch (error) {
    console.error('Failed to read the recon mode setting:', error);
    return false;
  }
}

export function ReconModeProvider({ children }: { children: ReactNode }) {
  const [isReconMode, setIsReconMode] = useState(false);
  const [isLoading, setIsLoading] = useState(true);
  const inFlight = useRef(false);
  // A switch made before the first read came back wins over that read.
  const switched = useRef(false);

  useEffect(() => {
    let live = true;
    void readFlag().then((on) => {
      if (!live) return;
      if (!switched.current) setIsReconMode(on);
      setIsLoading(false);
    });
    return () => {
      live = false;
    };
  }, []);

  const setReconMode = useCallback(async (on: boolean) => {
    if (inFlight.current) return;
    inFlight.current = true;
    switched.current = true;
    try {
      await setReconFlag(on);
      // Committed before the in-flight flag drops, so that the next switch
      // starts from the mode just written.
      flushSync(() => setIsReconMode(on));
      toast(
        on
          ? { title: 'Recon Mode Enabled', description: 'All modifications blocked, read-only access only.', variant: 'recon' }
          : { title: 'Recon Mode Disabled', description: 'All operations are now allowed. Full access restored.', variant: 'success' },
      );
    } catch (error) {
      toast({ title: 'Error', description: 'Failed to update recon mode setting', variant: 'destructive' });
      try {
        setIsReconMode(await getReconFlag());
      } catch (readError) {
        // Keep the last known value rather than showing the mode as off.
        console.error('Failed to read the recon mode setting:', readError);
      }
      throw error;
    } finally {
      inFlight.current = false;
    }
  }, []);

  const value = useMemo(() => ({ isReconMode, isLoading, setReconMode }), [isReconMode, isLoading, setReconMode]);
  return <ReconModeContext.Provider value={value}>{children}</ReconModeContext.Provider>;
}

export function useReconMode(): ReconModeValue {
  const value = useContext(ReconModeContext);
  if (!value) throw new Error('useReconMode must be used within a ReconModeProvider');
  return value;
}
