// Handing a pod or a node over to a shell.

const NAME = /^[a-z0-9]([-a-z0-9.]*[a-z0-9])?$/;

// Typed into the user's shell: `command` runs kubectl itself, whatever alias
// or function of that name the user's start-up files define.
export function podShellCommand(namespace: string, pod: string, container: string | undefined): string {
  const c = container ? ` -c ${container}` : '';
  return `command kubectl exec -i -t -n ${namespace} ${pod}${c} -- sh`;
}

// The node shell's command, or null for a name that is not a Kubernetes name
// (it would reach a shell command line).
export function nodeShellCommand(node: string): string | null {
  if (node.length > 253 || !NAME.test(node)) return null;
  return `kubectl debug node/${node} -it --image=busybox`;
}
