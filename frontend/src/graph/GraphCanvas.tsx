// The graph drawn on one canvas: cards, curved arrows with their labels, pan,
// zoom and drag. Everything else of the view (panel, drawer, tooltips) is React
// above it.
import cytoscape, { type Core, type ElementDefinition, type EventObject, type NodeSingular } from 'cytoscape';
import { useEffect, useRef, useState } from 'react';
import type { CanvasEdge, CanvasNode } from '@/service';
import { BADGE_HEIGHT, badgeIcon, badgeWidth, iconFor } from './icons';
import { badgeText, CARD_HEIGHT, CARD_WIDTH, cardLines, cardName, clearOfPanel, edgeAnimated, wheelZoomFactor, type Placed } from './layout';

export interface DrawnGraph {
  placed: Placed[];
  edges: CanvasEdge[];
}

export interface GraphCanvasProps {
  // Null while the graph loads: the canvas stands empty.
  graph: DrawnGraph | null;
  // Vulnerability counts by image node id.
  counts: ReadonlyMap<string, number>;
  onNodeTap(node: CanvasNode, modifier: boolean): void;
  // Called once per graph, after its first frame is on screen.
  onFirstFrame(): void;
  // The card whose details panel is open, and the panel: the view moves the
  // card out from under the panel.
  focused?: { id: string; panel: HTMLElement | null } | null;
}

// What the browser tests read: every card and arrow as drawn, with the card's
// centre in page coordinates.
export interface GraphHook {
  ready: boolean;
  firstFrameAt?: number;
  nodes(): { id: string; type: string; label: string; badge: string; x: number; y: number }[];
  edges(): { id: string; source: string; target: string; label: string }[];
  zoom(): number;
}

declare global {
  interface Window {
    __zxGraph?: GraphHook;
  }
}

const FAR_ZOOM = 0.12;
// The least zoom a fit goes to: the cards' names stay readable (about 6 px);
// a larger graph is panned, or zoomed out by hand.
export const FIT_MIN_ZOOM = 0.3;
const ICON = 56;

// The colours of the canvas, taken from the page's theme.
interface Palette {
  card: string;
  border: string;
  text: string;
  edge: string;
}

// A theme colour ("<h> <s>% <l>%" in a custom property of the root) as a colour the canvas reads.
function themeColour(name: string, fallback: string): string {
  const parts = getComputedStyle(document.documentElement).getPropertyValue(name).trim().split(/\s+/);
  return parts.length === 3 ? `hsl(${parts.join(', ')})` : fallback;
}

function themePalette(): Palette {
  const dark = document.documentElement.classList.contains('dark');
  return {
    card: themeColour('--background', '#ffffff'),
    border: themeColour('--border', '#cbd5e1'),
    text: themeColour('--foreground', '#0f172a'),
    edge: dark ? '#818cf8' : '#4f46e5',
  };
}

const graphStyle = (colours: Palette): cytoscape.StylesheetJson => [
  {
    selector: 'node',
    style: {
      shape: 'round-rectangle',
      width: CARD_WIDTH,
      height: CARD_HEIGHT,
      'background-color': colours.card,
      'border-width': 1.5,
      'border-color': colours.border,
      'background-image': 'data(icon)',
      'background-width': ICON,
      'background-height': ICON,
      'background-position-x': 20,
      'background-position-y': '50%',
      'background-clip': 'none',
      'background-image-containment': 'over',
      label: 'data(label)',
      'text-wrap': 'wrap',
      'text-max-width': `${CARD_WIDTH - ICON - 60}px`,
      'text-halign': 'center',
      'text-valign': 'center',
      'text-justification': 'left',
      'text-margin-x': ICON / 2 + 10,
      'line-height': 1.4,
      'font-size': 20,
      'font-family': 'Inter, Helvetica, Arial, sans-serif',
      color: colours.text,
      'min-zoomed-font-size': 5,
    },
  },
  {
    selector: 'node.badged',
    style: {
      'background-image': (ele: NodeSingular) => [ele.data('icon'), ele.data('badgeIcon')],
      'background-width': (ele: NodeSingular) => [ICON, ele.data('badgeWidth')],
      'background-height': [ICON, BADGE_HEIGHT],
      'background-position-x': (ele: NodeSingular) => [20, CARD_WIDTH - 10 - ele.data('badgeWidth')],
      'background-position-y': ['50%', 10],
    } as unknown as cytoscape.Css.Node,
  },
  { selector: 'node:selected', style: { 'border-color': colours.edge, 'border-width': 2.5 } },
  {
    selector: 'edge',
    style: {
      'curve-style': 'unbundled-bezier',
      'control-point-distances': [24, -24],
      'control-point-weights': [0.25, 0.75],
      'line-color': colours.edge,
      'line-opacity': 0.8,
      width: 2,
      'line-style': 'dashed',
      'line-dash-pattern': [5, 5],
      'target-arrow-shape': 'triangle',
      'target-arrow-color': colours.edge,
      'arrow-scale': 0.9,
      label: 'data(label)',
      'font-size': 20,
      'font-weight': 500,
      color: colours.edge,
      'text-background-color': colours.card,
      'text-background-opacity': 0.8,
      'text-background-padding': '4px',
      'text-background-shape': 'roundrectangle',
      'min-zoomed-font-size': 7,
    },
  },
  // Far out, where dashes, curves and arrows would be thinner than a pixel and
  // still cost a stroke each, the lines are drawn plain.
  { selector: 'edge.far', style: { 'line-style': 'solid', 'curve-style': 'straight', 'target-arrow-shape': 'none' } },
];

function nodeElement(p: Placed, count: number): ElementDefinition {
  const [title, full] = cardLines(p.node);
  const name = cardName(full);
  const badge = p.node.type === 'image' ? badgeText(count) : '';
  return {
    group: 'nodes',
    data: {
      id: p.node.id,
      type: p.node.type,
      label: `${title}\n${name}`,
      icon: iconFor(p.kind),
      badge,
      ...(badge ? { badgeIcon: badgeIcon(badge), badgeWidth: badgeWidth(badge) } : {}),
    },
    position: { x: p.x, y: p.y },
    classes: badge ? 'badged' : '',
  };
}

function edgeElement(e: CanvasEdge, total: number, far: boolean): ElementDefinition {
  const classes = [edgeAnimated(e, total) ? 'animated' : '', far ? 'far' : ''].filter(Boolean).join(' ');
  return { group: 'edges', data: { id: e.id, source: e.source, target: e.target, label: e.label ?? '' }, classes };
}

// The view's fit: the padding, and the zoom and pan that put the cards' box in
// the middle of the view, from the positions alone.
function fitPadding(view: HTMLElement | null): number {
  return view ? Math.min(view.clientWidth, view.clientHeight) / 6 : 50;
}

function fittedViewport(placed: Placed[], view: HTMLElement | null, minZoom: number, maxZoom: number, scale: number) {
  if (!view || placed.length === 0) return null;
  const xs = placed.map((p) => p.x);
  const ys = placed.map((p) => p.y);
  const x1 = Math.min(...xs) - CARD_WIDTH / 2;
  const x2 = Math.max(...xs) + CARD_WIDTH / 2;
  const y1 = Math.min(...ys) - CARD_HEIGHT / 2;
  const y2 = Math.max(...ys) + CARD_HEIGHT / 2;
  const padding = fitPadding(view);
  const w = view.clientWidth;
  const h = view.clientHeight;
  const fit = Math.min((w - 2 * padding) / (x2 - x1), (h - 2 * padding) / (y2 - y1));
  const zoom = Math.min(maxZoom, Math.max(minZoom, fit * scale));
  // A graph too large to fit legibly opens at its first columns' top, from where the user pans.
  const centre = (size: number, lo: number, hi: number) => ((hi - lo) * zoom <= size - 2 * padding ? size / 2 - ((lo + hi) / 2) * zoom : padding - lo * zoom);
  return { zoom, pan: { x: centre(w, x1, x2), y: centre(h, y1, y2) } };
}

// The cards and arrows on the canvas are those in or near the view: a large
// graph then costs what its visible part costs, at the first frame and while
// it is panned. The rest are added as the view comes to them. An arrow is
// drawn while both its cards are near the view.
interface Scene {
  // By card id, at the card's latest position (a drag moves it).
  cards: Map<string, Placed>;
  edgesOf: Map<string, CanvasEdge[]>;
  edgeCount: number;
  counts: ReadonlyMap<string, number>;
  selected: string | null;
}

const emptyScene = (): Scene => ({ cards: new Map(), edgesOf: new Map(), edgeCount: 0, counts: new Map(), selected: null });

function sceneOf(graph: DrawnGraph, counts: ReadonlyMap<string, number>): Scene {
  const edgesOf = new Map<string, CanvasEdge[]>();
  for (const e of graph.edges) {
    for (const end of [e.source, e.target]) {
      const list = edgesOf.get(end);
      if (list) list.push(e);
      else edgesOf.set(end, [e]);
    }
  }
  return { cards: new Map(graph.placed.map((p) => [p.node.id, { ...p }])), edgesOf, edgeCount: graph.edges.length, counts, selected: null };
}

// Puts on the canvas what the view shows, with a margin of a quarter of the
// view on each side, and takes off the rest.
function showVisible(cy: Core, scene: Scene, far: boolean): void {
  const ext = cy.extent();
  const mx = ext.w / 4 + CARD_WIDTH / 2;
  const my = ext.h / 4 + CARD_HEIGHT / 2;
  const cards = new Set<string>();
  for (const [id, p] of scene.cards) {
    if (p.x >= ext.x1 - mx && p.x <= ext.x2 + mx && p.y >= ext.y1 - my && p.y <= ext.y2 + my) cards.add(id);
  }
  if (scene.selected && scene.cards.has(scene.selected)) cards.add(scene.selected);
  const edges = new Map<string, CanvasEdge>();
  for (const id of cards) for (const e of scene.edgesOf.get(id) ?? []) if (cards.has(e.source) && cards.has(e.target)) edges.set(e.id, e);
  cy.batch(() => {
    cy.remove(cy.elements().filter((el) => (el.isNode() ? !cards.has(el.id()) : !edges.has(el.id()))));
    const added: ElementDefinition[] = [];
    for (const id of cards) if (cy.getElementById(id).empty()) added.push(nodeElement(scene.cards.get(id)!, scene.counts.get(id) ?? 0));
    for (const [id, e] of edges) if (cy.getElementById(id).empty()) added.push(edgeElement(e, scene.edgeCount, far));
    if (added.length) cy.add(added);
  });
}

export function GraphCanvas({ graph, counts, onNodeTap, onFirstFrame, focused = null }: GraphCanvasProps) {
  const host = useRef<HTMLDivElement>(null);
  const cyRef = useRef<Core | null>(null);
  const [hover, setHover] = useState<{ text: string; x: number; y: number } | null>(null);
  const callbacks = useRef({ onNodeTap, onFirstFrame });
  callbacks.current = { onNodeTap, onFirstFrame };
  const nodesById = useRef(new Map<string, CanvasNode>());
  const farRef = useRef(false);
  const placedRef = useRef<Placed[]>([]);
  const scene = useRef<Scene>(emptyScene());

  // One canvas for the life of the view.
  useEffect(() => {
    const cy = cytoscape({
      container: host.current,
      style: graphStyle(themePalette()),
      minZoom: 0.02,
      maxZoom: 3,
      // The wheel is handled below, by notches.
      userZoomingEnabled: false,
      boxSelectionEnabled: false,
      // While the view moves, the last frame is moved as one picture and redrawn once it stops.
      textureOnViewport: true,
    });
    cyRef.current = cy;
    cy.on('tap', 'node', (evt: EventObject) => {
      const node = nodesById.current.get(evt.target.id());
      const original = evt.originalEvent as MouseEvent | undefined;
      if (node) callbacks.current.onNodeTap(node, Boolean(original && (original.metaKey || original.ctrlKey)));
    });
    cy.on('mouseover', 'node[type = "image"]', (evt: EventObject) => {
      const node = nodesById.current.get(evt.target.id());
      const at = evt.target.renderedPosition();
      setHover({ text: String(node?.data.image ?? ''), x: at.x, y: at.y - (CARD_HEIGHT / 2) * cy.zoom() });
    });
    cy.on('mouseout', 'node', () => setHover(null));
    cy.on('viewport drag', () => setHover(null));
    const distance = () => {
      const now = cy.zoom() < FAR_ZOOM;
      if (now === farRef.current) return;
      farRef.current = now;
      cy.batch(() => cy.edges().toggleClass('far', now));
    };
    cy.on('zoom', distance);
    // The zoom level, for whoever looks at the page from outside (tests of the real application).
    const markZoom = () => host.current?.setAttribute('data-zoom', cy.zoom().toFixed(4));
    cy.on('zoom', markZoom);

    // One wheel notch zooms by one step, at the pointer.
    const view = host.current;
    const wheel = (event: WheelEvent) => {
      const factor = wheelZoomFactor(event.deltaY, event.deltaMode);
      if (factor === 1) return;
      event.preventDefault();
      const box = view!.getBoundingClientRect();
      cy.zoom({ level: cy.zoom() * factor, renderedPosition: { x: event.clientX - box.left, y: event.clientY - box.top } });
    };
    view?.addEventListener('wheel', wheel, { passive: false });

    // The canvas follows the theme: the root's classes say which one is shown.
    const themeWatch = new MutationObserver(() => cy.style(graphStyle(themePalette())));
    themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });

    // The visible part follows the view, a few times a second while it moves.
    let pending: ReturnType<typeof setTimeout> | undefined;
    cy.on('viewport', () => {
      if (pending !== undefined) return;
      pending = setTimeout(() => {
        pending = undefined;
        if (!cy.destroyed()) showVisible(cy, scene.current, farRef.current);
      }, 100);
    });
    cy.on('free', 'node', (evt: EventObject) => {
      const card = scene.current.cards.get(evt.target.id());
      if (card) Object.assign(card, evt.target.position());
    });
    cy.on('select', 'node', (evt: EventObject) => (scene.current.selected = evt.target.id()));
    cy.on('unselect', 'node', () => (scene.current.selected = null));

    if (import.meta.env.MODE === 'browser-test') {
      window.__zxGraph = {
        ready: false,
        // Every card of the graph, whether or not it is on the canvas now.
        nodes: () => {
          const box = host.current?.getBoundingClientRect() ?? { left: 0, top: 0 };
          const pan = cy.pan();
          const zoom = cy.zoom();
          return [...scene.current.cards.values()].map((p) => {
            const n = cy.getElementById(p.node.id);
            const data = n.empty() ? nodeElement(p, scene.current.counts.get(p.node.id) ?? 0).data : n.data();
            const at = n.empty() ? { x: pan.x + p.x * zoom, y: pan.y + p.y * zoom } : n.renderedPosition();
            return { id: p.node.id, type: data.type, label: data.label, badge: data.badge, x: box.left + at.x, y: box.top + at.y };
          });
        },
        edges: () => {
          const seen = new Map<string, CanvasEdge>();
          for (const list of scene.current.edgesOf.values()) for (const e of list) seen.set(e.id, e);
          return [...seen.values()].map((e) => ({ id: e.id, source: e.source, target: e.target, label: e.label ?? '' }));
        },
        zoom: () => cy.zoom(),
      };
    }

    // The dashes move while the graph is small enough; the offset is set a few times a second.
    let frame = 0;
    let offset = 0;
    let last = 0;
    const step = (now: number) => {
      frame = requestAnimationFrame(step);
      if (now - last < 50) return;
      last = now;
      const animated = cy.edges('.animated');
      if (animated.empty()) return;
      offset = (offset + 1) % 10;
      animated.style('line-dash-offset', -offset);
    };
    frame = requestAnimationFrame(step);
    return () => {
      cancelAnimationFrame(frame);
      themeWatch.disconnect();
      view?.removeEventListener('wheel', wheel);
      cy.destroy();
      cyRef.current = null;
      if (import.meta.env.MODE === 'browser-test') delete window.__zxGraph;
    };
  }, []);

  // A new graph: every element replaced, then fitted.
  useEffect(() => {
    const cy = cyRef.current;
    if (!cy || !graph) return;
    nodesById.current = new Map(graph.placed.map((p) => [p.node.id, p.node]));
    if (window.__zxGraph) window.__zxGraph.ready = false;
    // The first frame already shows the whole graph, a little further out than the
    // fit, so that it is drawn at a small scale (solid lines, no small labels);
    // the fit animation then brings it in.
    placedRef.current = graph.placed;
    // A graph too large to fit legibly opens where the fit leaves it.
    const fitted = fittedViewport(graph.placed, host.current, FIT_MIN_ZOOM, cy.maxZoom(), 1);
    const start = fitted && fitted.zoom > FIT_MIN_ZOOM ? fittedViewport(graph.placed, host.current, FIT_MIN_ZOOM, cy.maxZoom(), 0.85) : fitted;
    cy.elements().remove();
    if (start) cy.viewport(start);
    farRef.current = cy.zoom() < FAR_ZOOM;
    scene.current = sceneOf(graph, new Map());
    showVisible(cy, scene.current, farRef.current);
    let done = false;
    const first = () => {
      if (done) return;
      done = true;
      if (window.__zxGraph) {
        window.__zxGraph.ready = true;
        window.__zxGraph.firstFrameAt = performance.now();
      }
      callbacks.current.onFirstFrame();
    };
    cy.one('render', () => requestAnimationFrame(first));
    if (fitted && start !== fitted) cy.animate({ ...fitted, duration: 500, easing: 'ease-in-out' });
    return () => {
      done = true;
    };
  }, [graph]);

  // Counts arrive after the graph: only the image cards change.
  useEffect(() => {
    const cy = cyRef.current;
    if (!cy) return;
    scene.current.counts = counts;
    cy.batch(() => {
      for (const [id, count] of counts) {
        const node = cy.getElementById(id);
        if (node.empty()) continue;
        const badge = badgeText(count);
        node.data({ badge, ...(badge ? { badgeIcon: badgeIcon(badge), badgeWidth: badgeWidth(badge) } : {}) });
        node.toggleClass('badged', badge !== '');
      }
    });
  }, [counts, graph]);

  // The focused card stays in view: when the panel covers it, or it is off
  // the view, the view pans so that it stands clear beside the panel.
  useEffect(() => {
    const cy = cyRef.current;
    const view = host.current;
    if (!cy || !view || !focused) return;
    const card = scene.current.cards.get(focused.id);
    if (!card) return;
    const zoom = cy.zoom();
    const pan = cy.pan();
    const hostBox = view.getBoundingClientRect();
    const panelBox = focused.panel?.getBoundingClientRect();
    const { dx, dy } = clearOfPanel(
      { x: pan.x + card.x * zoom, y: pan.y + card.y * zoom, w: CARD_WIDTH * zoom, h: CARD_HEIGHT * zoom },
      { w: view.clientWidth, h: view.clientHeight },
      panelBox && panelBox.width > 0 ? { left: panelBox.left - hostBox.left, right: panelBox.right - hostBox.left } : null,
    );
    if (dx !== 0 || dy !== 0) cy.animate({ panBy: { x: dx, y: dy }, duration: 250, easing: 'ease-in-out' });
  }, [focused]);

  const zoomBy = (factor: number) => {
    const cy = cyRef.current;
    if (!cy) return;
    const view = host.current;
    cy.zoom({ level: cy.zoom() * factor, renderedPosition: { x: (view?.clientWidth ?? 0) / 2, y: (view?.clientHeight ?? 0) / 2 } });
  };
  const fit = () => {
    const cy = cyRef.current;
    const view = host.current;
    const fitted = cy ? fittedViewport(placedRef.current, view, FIT_MIN_ZOOM, cy.maxZoom(), 1) : null;
    if (cy && fitted) cy.animate({ ...fitted, duration: 500 });
  };

  return (
    <div className="absolute inset-0">
      <div
        ref={host}
        data-testid="graph-canvas"
        className="absolute inset-0"
        style={{ backgroundColor: 'hsl(var(--muted))', backgroundImage: 'radial-gradient(hsl(var(--border)) 1px, transparent 1px)', backgroundSize: '20px 20px' }}
      />
      {hover && hover.text && (
        <div role="tooltip" className="pointer-events-none absolute z-10 max-w-md -translate-x-1/2 -translate-y-full rounded bg-slate-900 px-2 py-1 text-xs text-white shadow" style={{ left: hover.x, top: hover.y - 4 }}>
          {hover.text}
        </div>
      )}
      <div className="absolute bottom-3 left-3 z-10 flex flex-col overflow-hidden rounded border border-border bg-background text-foreground shadow">
        <button type="button" aria-label="Zoom in" className="h-8 w-8 hover:bg-muted" onClick={() => zoomBy(1.25)}>
          +
        </button>
        <button type="button" aria-label="Zoom out" className="h-8 w-8 border-t border-border hover:bg-muted" onClick={() => zoomBy(0.8)}>
          −
        </button>
        <button type="button" aria-label="Fit view" className="h-8 w-8 border-t border-border text-xs hover:bg-muted" onClick={fit}>
          ⤢
        </button>
      </div>
    </div>
  );
}
