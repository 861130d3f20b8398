import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { flushSync } from 'react-dom';
import { getReconFlag, setReconFlag } from '@/orchestrator';
import { toast } from '@/shared/notices/use-toast';

interface ReconModeValue {
  isReconMode: boolean;
  isLoading: boolean;
  // Why the setting is not known from the orchestrator, while no read has succeeded; the mode
  // is then the last one known on this machine, or on.
  readError: string | null;
  setReconMode(on: boolean): Promise<void>;
}

export const RECON_REFUSAL = {
  title: 'Recon Mode',
  description: "This action can't be performed while recon mode is on. Disable recon mode to proceed.",
  variant: 'recon',
} as const;

export const RECON_UNREAD = 'The recon mode setting could not be read, so recon mode stays on until it can be.';

// The last mode read from or written to the orchestrator, kept so that a failed read at the next
// start keeps it rather than guessing.
export const RECON_STORAGE_KEY = 'recon-mode';

// A read that gets no answer counts as failed after this long; failed reads are tried again
// after 2 s, doubling up to 30 s, until one succeeds.
export const READ_TIMEOUT_MS = 10_000;
const RETRY_FIRST_MS = 2_000;
const RETRY_LAST_MS = 30_000;

const ReconModeContext = createContext<ReconModeValue | null>(null);

const modeOf = (value: string | null): boolean | null => (value === 'true' ? true : value === 'false' ? false : null);

function storedMode(): boolean | null {
  try {
    return modeOf(window.localStorage.getItem(RECON_STORAGE_KEY));
  } catch {
    return null;
  }
}

function storeMode(on: boolean): void {
  try {
    window.localStorage.setItem(RECON_STORAGE_KEY, String(on));
  } catch {
    // Storage refused: the mode in memory still holds for this page.
  }
}

// The setting as the orchestrator has it; throws when it cannot be read in time.
async function readFlag(): Promise<boolean> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer within ${READ_TIMEOUT_MS / 1000} s`)), READ_TIMEOUT_MS);
  });
  try {
    return await Promise.race([getReconFlag(), late]);
  } finally {
    clearTimeout(timer);
  }
}

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function ReconModeProvider({ children }: { children: ReactNode }) {
  // On unless this machine last knew it off: a mode that cannot be read never opens the app.
  const [isReconMode, setIsReconMode] = useState(() => storedMode() ?? true);
  const [isLoading, setIsLoading] = useState(true);
  const [readError, setReadError] = useState<string | null>(null);
  const inFlight = useRef(false);
  // A mode written, read after a failed write, or stored by another window wins over a read
  // made before it that comes back after it.
  const switched = useRef(false);

  useEffect(() => {
    let live = true;
    let retry: ReturnType<typeof setTimeout> | undefined;
    let delay = RETRY_FIRST_MS;
    let told = false;
    const attempt = () => {
      readFlag().then(
        (on) => {
          if (!live) return;
          if (!switched.current) {
            setIsReconMode(on);
            storeMode(on);
          }
          setReadError(null);
          setIsLoading(false);
        },
        (error: unknown) => {
          if (!live) return;
          console.error('Failed to read the recon mode setting:', error);
          setReadError(`${RECON_UNREAD} (${message(error)})`);
          setIsLoading(false);
          // Said once per start, and only when no mode is known here: a known one stays in force.
          if (!told && !switched.current && storedMode() === null) {
            told = true;
            toast({ title: 'Recon Mode', description: RECON_UNREAD, variant: 'recon' });
          }
          retry = setTimeout(attempt, delay);
          delay = Math.min(delay * 2, RETRY_LAST_MS);
        },
      );
    };
    attempt();
    // Another window of the app stores the mode only once it has read or written it: that
    // mode is known, and newer than this window's.
    const onStorage = (event: StorageEvent) => {
      const known = event.key === RECON_STORAGE_KEY ? modeOf(event.newValue) : null;
      if (known === null) return;
      switched.current = true;
      setIsReconMode(known);
      setReadError(null);
    };
    window.addEventListener('storage', onStorage);
    return () => {
      live = false;
      clearTimeout(retry);
      window.removeEventListener('storage', onStorage);
    };
  }, []);

  const setReconMode = useCallback(async (on: boolean) => {
    if (inFlight.current) return;
    inFlight.current = true;
    try {
      await setReconFlag(on);
      // Only a write that is known to have been made wins over a read still to come: after a
      // failed one, the orchestrator may hold either mode.
      switched.current = true;
      storeMode(on);
      // Committed before the in-flight flag drops, so that the next switch
      // starts from the mode just written.
      flushSync(() => {
        setIsReconMode(on);
        setReadError(null);
      });
      toast(
        on
          ? { title: 'Recon Mode Enabled', description: 'All modifications blocked, read-only access only.', variant: 'recon' }
          : { title: 'Recon Mode Disabled', description: 'All operations are now allowed. Full access restored.', variant: 'success' },
      );
    } catch (error) {
      toast({ title: 'Error', description: 'Failed to update recon mode setting', variant: 'destructive' });
      try {
        const read = await readFlag();
        switched.current = true;
        setIsReconMode(read);
        storeMode(read);
        setReadError(null);
      } catch (readError) {
        // Keep the last known value rather than showing the mode as off.
        console.error('Failed to read the recon mode setting:', readError);
      }
      throw error;
    } finally {
      inFlight.current = false;
    }
  }, []);

  const value = useMemo(() => ({ isReconMode, isLoading, readError, setReconMode }), [isReconMode, isLoading, readError, setReconMode]);
  return <ReconModeContext.Provider value={value}>{children}</ReconModeContext.Provider>;
}

export function useReconMode(): ReconModeValue {
  const value = useContext(ReconModeContext);
  if (!value) throw new Error('useReconMode must be used within a ReconModeProvider');
  return value;
}
