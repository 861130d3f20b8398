// The severity counts of one image as a stacked bar (SVG).
import type { ScanSummary } from '@/service';

const COLORS: [keyof ScanSummary, string][] = [
  ['critical', '#F05252'],
  ['high', '#F98080'],
  ['medium', '#FACA15'],
  ['low', '#6875F5'],
  ['unknown', '#31C48D'],
];

export function SeverityBar({ summary }: { summary?: ScanSummary }) {
  const counts = COLORS.map(([k, color]) => ({ k, color, n: summary?.[k] ?? 0 }));
  const total = counts.reduce((s, c) => s + c.n, 0);
  if (total === 0) return <svg width={80} height={6} aria-hidden="true"><rect width={80} height={6} rx={3} fill="#e5e7eb" /></svg>;
  let x = 0;
  return (
    <svg width={80} height={6} role="img" aria-label={counts.map((c) => `${c.n} ${c.k}`).join(', ')}>
      {counts.map((c) => {
        const w = (c.n / total) * 80;
        const rect = <rect key={c.k} x={x} width={w} height={6} fill={c.color} />;
        x += w;
        return rect;
      })}
    </svg>
  );
}
