import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { captureEvent as send, getUsageAnalyticsFlag, type CaptureResult } from '@/orchestrator';

interface UsageEventValue {
  isAnalyticsEnabled: boolean;
  captureEvent(event: string, properties?: Record<string, unknown>): Promise<CaptureResult>;
}

const UsageEventContext = createContext<UsageEventValue | null>(null);

// Usage events are on unless the user turned them off; until the settings
// document has been read (and when it cannot be read) nothing is sent, so an
// opt-out is never missed.
export function UsageEventProvider({ children }: { children: ReactNode }) {
  const [enabled, setEnabled] = useState(false);
  useEffect(() => {
    let live = true;
    getUsageAnalyticsFlag()
      .then((on) => live && setEnabled(on))
      .catch((error: unknown) => console.error('Failed to read the usage-event setting:', error));
    return () => {
      live = false;
    };
  }, []);
  const captureEvent = useCallback((event: string, properties?: Record<string, unknown>) => send(enabled, event, properties), [enabled]);
  const value = useMemo(() => ({ isAnalyticsEnabled: enabled, captureEvent }), [enabled, captureEvent]);
  return <UsageEventContext.Provider value={value}>{children}</UsageEventContext.Provider>;
}

export function useUsageEvents(): UsageEventValue {
  const value = useContext(UsageEventContext);
  if (!value) throw new Error('useUsageEvents must be used within a UsageEventProvider');
  return value;
}
