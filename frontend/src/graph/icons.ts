// The pictures of the cards, drawn by the canvas as images: a coloured tile
// with the kind's short name, a box for containers and layers for images.
// Each picture is made once and kept.

interface Tile {
  colour: string;
  short: string;
}

const TILES: Record<string, Tile> = {
  nodes: { colour: '#0f766e', short: 'node' },
  pods: { colour: '#2563eb', short: 'pod' },
  deployments: { colour: '#4f46e5', short: 'deploy' },
  daemonsets: { colour: '#7c3aed', short: 'ds' },
  statefulsets: { colour: '#9333ea', short: 'sts' },
  replicasets: { colour: '#6366f1', short: 'rs' },
  jobs: { colour: '#c2410c', short: 'job' },
  cronjobs: { colour: '#ea580c', short: 'cron' },
  configmaps: { colour: '#0891b2', short: 'cm' },
  secrets: { colour: '#b91c1c', short: 'secret' },
  resourcequotas: { colour: '#475569', short: 'quota' },
  limitranges: { colour: '#475569', short: 'limits' },
  horizontalpodautoscalers: { colour: '#0d9488', short: 'hpa' },
  services: { colour: '#16a34a', short: 'svc' },
  endpoints: { colour: '#15803d', short: 'ep' },
  endpointslices: { colour: '#15803d', short: 'eps' },
  ingresses: { colour: '#059669', short: 'ing' },
  ingressclasses: { colour: '#059669', short: 'ing' },
  networkpolicies: { colour: '#be123c', short: 'netpol' },
  persistentvolumeclaims: { colour: '#a16207', short: 'pvc' },
  persistentvolumes: { colour: '#a16207', short: 'pv' },
  storageclasses: { colour: '#854d0e', short: 'sc' },
  namespaces: { colour: '#334155', short: 'ns' },
  serviceaccounts: { colour: '#db2777', short: 'sa' },
  clusterroles: { colour: '#be185d', short: 'c.role' },
  roles: { colour: '#be185d', short: 'role' },
  clusterrolebindings: { colour: '#9d174d', short: 'c.rb' },
  rolebindings: { colour: '#9d174d', short: 'rb' },
  controllerrevisions: { colour: '#64748b', short: 'rev' },
};

// Built-in kinds without a picture of their own share the pod's frame in grey.
const OTHER_BUILT_IN: Tile = { colour: '#64748b', short: 'k8s' };
const CUSTOM: Tile = { colour: '#78716c', short: 'CR' };
const BUILT_IN = new Set(['events', 'leases', 'replicationcontrollers', 'poddisruptionbudgets', 'priorityclasses', 'runtimeclasses', 'verticalpodautoscalers',
  'mutatingwebhookconfigurations', 'validatingwebhookconfigurations', 'endpointslices']);

function svg(body: string, width = 40, height = 40): string {
  return `data:image/svg+xml;utf8,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}">${body}</svg>`)}`;
}

// Raster pictures: the canvas redraws a bitmap at any zoom at once, where a
// vector picture is drawn again at each new scale. Without a 2D canvas (tests),
// the vector form.
function rasterTile({ colour, short }: Tile, glyph?: (g: CanvasRenderingContext2D) => void): string | null {
  if (typeof document === 'undefined') return null;
  let g: CanvasRenderingContext2D | null = null;
  const canvas = document.createElement('canvas');
  try {
    canvas.width = 160;
    canvas.height = 160;
    g = canvas.getContext('2d');
  } catch {
    return null;
  }
  if (!g) return null;
  g.scale(4, 4);
  g.fillStyle = colour;
  g.beginPath();
  g.roundRect(1, 1, 38, 38, 9);
  g.fill();
  g.fillStyle = '#fff';
  g.strokeStyle = '#fff';
  if (glyph) glyph(g);
  else {
    const size = short.length > 4 ? 9 : short.length > 2 ? 11 : 13;
    g.font = `700 ${size}px Helvetica, Arial, sans-serif`;
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    g.fillText(short, 20, 20.5);
  }
  return canvas.toDataURL('image/png');
}

function tile(t: Tile): string {
  return rasterTile(t) ?? vectorTile(t);
}

function vectorTile({ colour, short }: Tile): string {
  const size = short.length > 4 ? 9 : short.length > 2 ? 11 : 13;
  return svg(
    `<rect x="1" y="1" width="38" height="38" rx="9" fill="${colour}"/>` +
      `<text x="20" y="24.5" text-anchor="middle" font-family="Helvetica, Arial, sans-serif" font-weight="700" font-size="${size}" fill="#fff">${short}</text>`,
  );
}

const CONTAINER_VECTOR = svg(
  '<rect x="1" y="1" width="38" height="38" rx="9" fill="#0369a1"/>' +
    '<path d="M10 14l10-5 10 5v12l-10 5-10-5z M10 14l10 5 10-5 M20 19v12" fill="none" stroke="#fff" stroke-width="2" stroke-linejoin="round"/>',
);
const IMAGE_VECTOR = svg(
  '<rect x="1" y="1" width="38" height="38" rx="9" fill="#1e293b"/>' +
    '<path d="M8 16l12-6 12 6-12 6z" fill="#fff"/><path d="M8 21l12 6 12-6 M8 26l12 6 12-6" fill="none" stroke="#fff" stroke-width="2" stroke-linejoin="round"/>',
);

function strokes(g: CanvasRenderingContext2D, path: string, fill: string | null) {
  g.lineWidth = 2;
  g.lineJoin = 'round';
  if (fill) g.fill(new Path2D(fill));
  g.stroke(new Path2D(path));
}

const made = new Map<string, string>();

export function iconFor(kind: string): string {
  if (kind === 'container' || kind === 'image') {
    let icon = made.get(kind);
    if (!icon) {
      icon =
        kind === 'container'
          ? (rasterTile({ colour: '#0369a1', short: '' }, (g) => strokes(g, 'M10 14l10-5 10 5v12l-10 5-10-5z M10 14l10 5 10-5 M20 19v12', null)) ?? CONTAINER_VECTOR)
          : (rasterTile({ colour: '#1e293b', short: '' }, (g) => strokes(g, 'M8 21l12 6 12-6 M8 26l12 6 12-6', 'M8 16l12-6 12 6-12 6z')) ?? IMAGE_VECTOR);
      made.set(kind, icon);
    }
    return icon;
  }
  let icon = made.get(kind);
  if (!icon) {
    icon = tile(TILES[kind] ?? (BUILT_IN.has(kind) ? OTHER_BUILT_IN : CUSTOM));
    made.set(kind, icon);
  }
  return icon;
}

const badges = new Map<string, string>();

// The red count on an image card, BADGE_HEIGHT high and `badgeWidth` wide (drawn at half size).
export const BADGE_HEIGHT = 40;
export function badgeWidth(text: string): number {
  return 2 * (12 + 7 * text.length);
}

function rasterBadge(text: string, width: number): string | null {
  if (typeof document === 'undefined') return null;
  const canvas = document.createElement('canvas');
  let g: CanvasRenderingContext2D | null = null;
  try {
    canvas.width = width * 2;
    canvas.height = BADGE_HEIGHT * 2;
    g = canvas.getContext('2d');
  } catch {
    return null;
  }
  if (!g) return null;
  g.scale(4, 4);
  width /= 2;
  g.fillStyle = '#dc2626';
  g.strokeStyle = '#fff';
  g.beginPath();
  g.roundRect(0.5, 0.5, width - 1, 19, 9.5);
  g.fill();
  g.stroke();
  g.fillStyle = '#fff';
  g.font = '700 11px Helvetica, Arial, sans-serif';
  g.textAlign = 'center';
  g.textBaseline = 'middle';
  g.fillText(text, width / 2, 10.5);
  return canvas.toDataURL('image/png');
}

export function badgeIcon(text: string): string {
  let icon = badges.get(text);
  if (!icon) {
    const width = badgeWidth(text);
    icon =
      rasterBadge(text, width) ??
      svg(
        `<rect x="0.5" y="0.5" width="${width / 2 - 1}" height="19" rx="9.5" fill="#dc2626" stroke="#fff"/>` +
          `<text x="${width / 4}" y="14" text-anchor="middle" font-family="Helvetica, Arial, sans-serif" font-weight="700" font-size="11" fill="#fff">${text}</text>`,
        width / 2,
        20,
      );
    badges.set(text, icon);
  }
  return icon;
}
