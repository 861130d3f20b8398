// Colour bands for lint scores and grade letters, shared by the cluster report
// and the dashboard's report card. Each band is a colour name; `scoreColourClass`
// and `gradeColourClass` give the matching text classes.
export type Band = 'green' | 'blue' | 'yellow' | 'orange' | 'red' | 'grey';

export function scoreColour(score: number): Band {
  if (score >= 90) return 'green';
  if (score >= 75) return 'blue';
  if (score >= 60) return 'yellow';
  if (score >= 40) return 'orange';
  return 'red';
}

export function gradeColour(grade: string): Band {
  switch (grade) {
    case 'A':
      return 'green';
    case 'B':
      return 'blue';
    case 'C':
      return 'yellow';
    case 'D':
      return 'orange';
    case 'F':
      return 'red';
    default:
      return 'grey';
  }
}

const TEXT: Record<Band, string> = {
  green: 'text-green-500',
  blue: 'text-blue-500',
  yellow: 'text-yellow-500',
  orange: 'text-orange-500',
  red: 'text-red-500',
  grey: 'text-gray-500',
};

const FILL: Record<Band, string> = {
  green: 'bg-green-500',
  blue: 'bg-blue-500',
  yellow: 'bg-yellow-500',
  orange: 'bg-orange-500',
  red: 'bg-red-500',
  grey: 'bg-gray-500',
};

export const bandText = (band: Band) => TEXT[band];
export const bandFill = (band: Band) => FILL[band];

// The same bands as colours, for charts drawn on a canvas.
const HEX: Record<Band, string> = {
  green: '#22c55e',
  blue: '#3b82f6',
  yellow: '#eab308',
  orange: '#f97316',
  red: '#ef4444',
  grey: '#6b7280',
};

export const bandHex = (band: Band) => HEX[band];

// A grade and a score speak for the cluster only when most of its kinds were
// read; below that share the report shows what it read, and no grade.
export const GRADED_SHARE = 0.5;

export function graded(read: number, unread: number): boolean {
  const all = read + unread;
  return all > 0 && read / all >= GRADED_SHARE;
}

export function ungradedText(read: number, unread: number): string {
  return `No grade: only ${read} of ${read + unread} kinds could be read`;
}
