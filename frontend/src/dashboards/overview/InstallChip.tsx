// The overview's mark that the metrics server is missing.
export function InstallChip() {
  return (
    <span data-testid="metrics-server-chip" className="inline-flex items-center gap-1 rounded-full border border-yellow-500/50 bg-yellow-500/10 px-2 py-0.5 text-xs">
      Metrics Server
    </span>
  );
}
