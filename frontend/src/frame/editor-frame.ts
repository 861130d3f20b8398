// Rules of the floating resource editor's frame.
export const MIN_EDITOR_HEIGHT = 200;
export const DEFAULT_EDITOR_HEIGHT = 384;

// Dragging the top edge: the window height minus 96 pixels minus the
// pointer's vertical position, between 200 pixels and 80 % of the window.
export function editorHeight(windowHeight: number, pointerY: number): number {
  const wanted = windowHeight - 96 - pointerY;
  return Math.round(Math.min(windowHeight * 0.8, Math.max(MIN_EDITOR_HEIGHT, wanted)));
}

export interface EditorTab {
  id: number;
  name: string;
  content: string;
}

export function newTabName(tabs: readonly EditorTab[]): string {
  return `resource${tabs.length + 1}.yaml`;
}

// Editing a "resource..." tab names it after the document's metadata.name.
export function renamedTab(tab: EditorTab, content: string): EditorTab {
  if (!tab.name.startsWith('resource')) return { ...tab, content };
  const match = /^metadata:\s*\n(?:[ \t]+.*\n)*?[ \t]+name:[ \t]*["']?([A-Za-z0-9._-]+)["']?/m.exec(content);
  return { ...tab, content, name: match ? `${match[1]}.yaml` : tab.name };
}

// Closing a tab selects its neighbour.
export function afterClose(tabs: readonly EditorTab[], id: number, current: number): { tabs: EditorTab[]; current: number } {
  const at = tabs.findIndex((t) => t.id === id);
  const rest = tabs.filter((t) => t.id !== id);
  if (current !== id) return { tabs: rest, current };
  const next = rest[Math.min(at, rest.length - 1)];
  return { tabs: rest, current: next ? next.id : -1 };
}

// "Create <kind in the singular>" for the kind of a resource path.
export function createTooltip(path: string): string {
  const match = /^\/dashboard\/explore\/([a-z]+)/.exec(path);
  const kind = match?.[1];
  if (!kind || ['charts', 'releases', 'portforwards', 'customresources'].includes(kind)) return 'Create Resource';
  const singular = kind.endsWith('ies') ? `${kind.slice(0, -3)}y` : kind.endsWith('sses') ? kind.slice(0, -2) : kind.endsWith('s') ? kind.slice(0, -1) : kind;
  return `Create ${singular}`;
}
