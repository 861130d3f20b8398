// The pod detail screen's "Shell" button.
import type { K8sObject } from '@/explorer/types';
import { Button } from '@/ui/dialog';
import { usePodShell } from './useShellHandOver';

export function PodShellButton({ cluster, pod }: { cluster: string; pod: K8sObject }) {
  const openShell = usePodShell();
  const first = ((pod.spec?.containers ?? []) as { name?: string }[])[0]?.name;
  return <Button onClick={() => openShell(cluster, pod.metadata?.namespace, pod.metadata?.name, first)}>Shell</Button>;
}
