// The title bar's own list of visited paths and its index.
export interface VisitHistory {
  entries: string[];
  index: number;
}

export function visit(history: VisitHistory, path: string): VisitHistory {
  const at = history.entries.indexOf(path);
  if (at !== -1) return { entries: history.entries, index: at };
  const entries = [...history.entries.slice(0, history.index + 1), path];
  return { entries, index: entries.length - 1 };
}
