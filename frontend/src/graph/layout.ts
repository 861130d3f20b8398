// Where the cards of a graph go, and what each card says. The service sends
// nodes without coordinates; columns are fixed by kind, rows by kind and order.
import type { CanvasEdge, CanvasNode } from '@/service';

export const COLUMN_WIDTH = 450;
// The card's drawn size; two cards of a column are at least CARD_STEP apart.
export const CARD_WIDTH = 320;
export const CARD_HEIGHT = 88;
// Below the smallest step between rows of one kind (100), so only cards of different kinds ever move.
export const CARD_STEP = CARD_HEIGHT + 8;

const LEVELS: Record<string, number> = {
  ingresses: 0,
  networkpolicies: 0,
  serviceaccounts: 0,
  services: 1,
  endpoints: 1,
  endpointslices: 1,
  configmaps: 1,
  secrets: 1,
  persistentvolumeclaims: 1,
  roles: 1,
  clusterroles: 1,
  deployments: 2,
  statefulsets: 2,
  daemonsets: 2,
  jobs: 2,
  cronjobs: 2,
  rolebindings: 2,
  clusterrolebindings: 2,
  replicasets: 3,
  controllerrevisions: 3,
  pods: 4,
  container: 5,
  image: 6,
  nodes: -1,
};

// Kinds with rows of their own: the first row and the step between rows.
const ROWS: Record<string, [number, number]> = {
  configmaps: [-300, 100],
  secrets: [-200, 100],
  serviceaccounts: [-100, 100],
  endpoints: [80, 100],
  endpointslices: [80, 100],
  networkpolicies: [300, 120],
  persistentvolumeclaims: [400, 120],
  roles: [-500, 120],
  clusterroles: [-500, 120],
  rolebindings: [-400, 120],
  clusterrolebindings: [-400, 120],
  nodes: [600, 150],
};

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

// The node's kind: the plural resource type, else the node type ("container", "image").
export function kindOf(node: CanvasNode): string {
  return text(node.data.resourceType) || node.type;
}

export function levelOf(kind: string): number {
  return LEVELS[kind] ?? 2;
}

export interface Placed {
  node: CanvasNode;
  kind: string;
  x: number;
  y: number;
}

// A column of more cards than this wraps into sub-columns inside its band.
export const WRAP_ROWS = 24;
// The step between the sub-columns of one band.
export const SUB_COLUMN_STEP = CARD_WIDTH + 40;

// The rows of a wrapped column of n cards: about as tall as the sub-columns
// are wide together, so that a large column reads as a block, not a line.
export function wrappedRows(n: number): number {
  return Math.max(WRAP_ROWS, Math.ceil(Math.sqrt((n * SUB_COLUMN_STEP) / CARD_STEP)));
}

// Levels in the order of their first node; inside a level, kinds in the order
// of their first node, each kind's rows from its own table or from the level's
// running offset. Then, column by column, a card that would cover the one above
// it moves down, keeping the order of the rows. A column taller than WRAP_ROWS
// cards wraps, in that order, into sub-columns from its first row down; its
// band widens, and the bands to its right move over by as much.
export function placeNodes(nodes: readonly CanvasNode[]): Placed[] {
  const levels = new Map<number, Map<string, CanvasNode[]>>();
  for (const node of nodes) {
    const kind = kindOf(node);
    const level = levelOf(kind);
    let kinds = levels.get(level);
    if (!kinds) levels.set(level, (kinds = new Map()));
    const group = kinds.get(kind);
    if (group) group.push(node);
    else kinds.set(kind, [node]);
  }
  const placed: Placed[] = [];
  // The extra width of each wrapped band, by level.
  const widened = new Map<number, number>();
  for (const [level, kinds] of levels) {
    const column: Placed[] = [];
    let offset = 0;
    for (const [kind, group] of kinds) {
      const [first, step] = ROWS[kind] ?? [offset, 140];
      group.forEach((node, k) => column.push({ node, kind, x: level * COLUMN_WIDTH, y: first + step * k }));
      offset += 140 * group.length + 50;
    }
    // A stable sort: equal rows keep the order in which they were placed.
    const rows = column.map((p, i) => ({ p, i })).sort((a, b) => a.p.y - b.p.y || a.i - b.i);
    for (let i = 1; i < rows.length; i++) {
      const above = rows[i - 1]!.p;
      const card = rows[i]!.p;
      if (card.y < above.y + CARD_STEP) card.y = above.y + CARD_STEP;
    }
    if (rows.length > WRAP_ROWS) {
      const height = wrappedRows(rows.length);
      const top = rows[0]!.p.y;
      rows.forEach(({ p }, i) => {
        p.x += Math.floor(i / height) * SUB_COLUMN_STEP;
        p.y = top + (i % height) * CARD_STEP;
      });
      widened.set(level, (Math.ceil(rows.length / height) - 1) * SUB_COLUMN_STEP);
    }
    placed.push(...column);
  }
  if (widened.size > 0) {
    for (const p of placed) {
      const level = levelOf(p.kind);
      for (const [wide, extra] of widened) if (wide < level) p.x += extra;
    }
  }
  return placed;
}

// What the canvas can draw: each id once (the first), and only the edges whose
// two ends are drawn.
export function drawable(nodes: readonly CanvasNode[], edges: readonly CanvasEdge[]): { nodes: CanvasNode[]; edges: CanvasEdge[] } {
  const seen = new Set<string>();
  const keptNodes = nodes.filter((n) => !seen.has(n.id) && (seen.add(n.id), true));
  const edgeIds = new Set<string>();
  const keptEdges = edges.flatMap((e, i) => {
    if (!seen.has(e.source) || !seen.has(e.target)) return [];
    // The canvas refuses two elements of one id; a missing or repeated edge id gets one.
    let id = e.id && !seen.has(e.id) && !edgeIds.has(e.id) ? e.id : `edge-at-${i}`;
    while (seen.has(id) || edgeIds.has(id)) id += '-';
    edgeIds.add(id);
    return [{ ...e, id }];
  });
  return { nodes: keptNodes, edges: keptEdges };
}

// The last "/"-separated part of an image reference.
export function imageShortName(image: string): string {
  return image.split('/').pop() ?? image;
}

// The badge of an image card: none at 0, "99+" above 99.
export function badgeText(count: number): string {
  if (!(count > 0)) return '';
  return count > 99 ? '99+' : String(count);
}

// The card's two lines: the title (kind, "Container" or "Image") and the name.
export function cardLines(node: CanvasNode): [string, string] {
  if (node.type === 'container') return ['Container', text(node.data.name)];
  if (node.type === 'image') return ['Image', imageShortName(text(node.data.image))];
  return [text(node.data.resourceType) || node.type, text(node.data.resourceName)];
}

// A card's name line holds 20 characters. A longer name keeps its start and its end, cut in
// the middle: the names of one workload's pods differ only at the end.
export const CARD_NAME_LENGTH = 20;

export function cardName(name: string): string {
  if (name.length <= CARD_NAME_LENGTH) return name;
  const head = Math.floor((CARD_NAME_LENGTH - 1) * 0.4);
  return `${name.slice(0, head)}…${name.slice(name.length - (CARD_NAME_LENGTH - 1 - head))}`;
}

// The wheel zooms by one step per notch, in by a notch up and out by a notch down. A mouse
// notch is one event of at least NOTCH_PIXELS (or a line or page); the small pixel deltas of
// a touchpad move by their share of a notch.
export const WHEEL_STEP = 1.15;
const NOTCH_PIXELS = 40;

export function wheelZoomFactor(deltaY: number, deltaMode: number): number {
  if (!Number.isFinite(deltaY) || deltaY === 0) return 1;
  const notches = deltaMode === 0 ? deltaY / NOTCH_PIXELS : Math.sign(deltaY);
  return WHEEL_STEP ** -Math.max(-1, Math.min(1, notches));
}

// How far to pan (in view pixels) so that a card, centred at x, y with the
// size w × h on the view, stands inside the view and clear of the details
// panel (its left and right edges on the view): on the wider side of the
// panel, 16 px from every edge. No panel: inside the view only.
export function clearOfPanel(
  card: { x: number; y: number; w: number; h: number },
  view: { w: number; h: number },
  panel: { left: number; right: number } | null,
): { dx: number; dy: number } {
  const gap = 16;
  let left = gap;
  let right = view.w - gap;
  if (panel) {
    if (panel.left > view.w - panel.right) right = Math.min(right, panel.left - gap);
    else left = Math.max(left, panel.right + gap);
  }
  const shift = (lo: number, hi: number, from: number, to: number) => (to > hi ? hi - to : 0) || (from < lo ? lo - from : 0);
  const dx = shift(left, right, card.x - card.w / 2, card.x + card.w / 2);
  const dy = shift(gap, view.h - gap, card.y - card.h / 2, card.y + card.h / 2);
  return { dx, dy };
}

// Edges are drawn with moving dashes while the graph is small enough for it.
export const ANIMATED_EDGE_LIMIT = 1000;

export function edgeAnimated(edge: CanvasEdge, edgeCount: number): boolean {
  return edgeCount <= ANIMATED_EDGE_LIMIT && edge.label !== 'all-nodes';
}

