// The pod and node detail screens' shell buttons.
import { useCallback } from 'react';
import { RECON_REFUSAL, useReconMode } from '@/app/recon/ReconModeProvider';
import { runExternalCommand } from '@/service';
import { toast } from '@/shared/notices/use-toast';
import { useTerminal } from '@/terminal/TerminalProvider';
import { nodeShellCommand, podShellCommand } from './shell';

// Opens "Shell: <pod>" in the terminal panel with a kubectl exec into the
// pod's first container.
export function usePodShell() {
  const { isReconMode } = useReconMode();
  const { openTerminalWithCommand } = useTerminal();
  return useCallback(
    (cluster: string | null | undefined, namespace: string | undefined, pod: string | undefined, firstContainer: string | undefined) => {
      if (isReconMode) {
        toast(RECON_REFUSAL);
        return;
      }
      if (!cluster || !namespace || !pod) return;
      openTerminalWithCommand(podShellCommand(namespace, pod, firstContainer), `Shell: ${pod}`, true);
    },
    [isReconMode, openTerminalWithCommand],
  );
}

// Asks the service for a node shell in a desktop terminal window. Answers the
// failure text for the node screen's error view, or null.
export function useNodeShell() {
  const { isReconMode } = useReconMode();
  return useCallback(
    async (cluster: string | null | undefined, node: string): Promise<string | null> => {
      if (isReconMode) {
        toast(RECON_REFUSAL);
        return null;
      }
      const command = nodeShellCommand(node);
      if (!cluster || !command) return 'Failed to open shell';
      try {
        await runExternalCommand(cluster, command);
        return null;
      } catch (error) {
        return error instanceof Error && error.message ? error.message : 'Failed to open shell';
      }
    },
    [isReconMode],
  );
}
