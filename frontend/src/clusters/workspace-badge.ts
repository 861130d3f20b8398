// The workspace switcher's badge: the name's first letter and one of four
// colours, by (31 × code of the first character + code of the second) mod 4
// over the name's first two characters in upper case.
export const BADGE_COLOURS = ['orange', 'blue', 'green', 'purple'] as const;
export type BadgeColour = (typeof BADGE_COLOURS)[number];

export function badgeColour(name: string): BadgeColour {
  const upper = name.slice(0, 2).toUpperCase();
  const first = upper.charCodeAt(0) || 0;
  const index = upper.length > 1 ? (31 * first + upper.charCodeAt(1)) % 4 : first % 4;
  return BADGE_COLOURS[index] as BadgeColour;
}

export function badgeLetter(name: string): string {
  return name.charAt(0).toUpperCase();
}

export const BADGE_CLASSES: Record<BadgeColour, string> = {
  orange: 'bg-orange-500 text-white',
  blue: 'bg-blue-500 text-white',
  green: 'bg-green-600 text-white',
  purple: 'bg-purple-500 text-white',
};

export function clusterCountText(n: number): string {
  return `${n} ${n === 1 ? 'cluster' : 'clusters'}`;
}

export function workspaceSummary(clusters: readonly { name: string }[]): string {
  if (clusters.length === 0) return 'No clusters';
  return `${clusterCountText(clusters.length)} - ${clusters.map((c) => c.name).join(', ')}`;
}
