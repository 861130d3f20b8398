// The PromQL spotlight's "Visualizations": six sample charts of fixed data.
import { useState } from 'react';
import { Button } from '@/ui/dialog';

const CHARTS: { title: string; unit: string; points: number[] }[] = [
  { title: 'CPU usage', unit: '%', points: [22, 28, 35, 31, 44, 52, 47, 39, 41, 36] },
  { title: 'Memory usage', unit: 'GiB', points: [3.1, 3.3, 3.2, 3.6, 3.9, 4.1, 4.0, 4.3, 4.2, 4.4] },
  { title: 'Pod status', unit: 'pods', points: [40, 41, 41, 43, 42, 44, 45, 45, 44, 46] },
  { title: 'Network traffic', unit: 'MB/s', points: [12, 18, 9, 22, 30, 25, 14, 19, 27, 21] },
  { title: 'Service health', unit: '%', points: [99.9, 99.8, 99.9, 100, 99.7, 99.9, 100, 99.9, 99.8, 99.9] },
  { title: 'Storage utilization', unit: '%', points: [61, 61, 62, 63, 63, 64, 65, 65, 66, 67] },
];

function Line({ points }: { points: number[] }) {
  const min = Math.min(...points);
  const max = Math.max(...points);
  const span = max - min || 1;
  const path = points.map((p, i) => `${(i / (points.length - 1)) * 100},${38 - ((p - min) / span) * 34}`).join(' ');
  return (
    <svg viewBox="0 0 100 40" className="h-28 w-full" aria-hidden="true">
      <polyline points={path} fill="none" stroke="currentColor" strokeWidth="1.5" vectorEffect="non-scaling-stroke" />
    </svg>
  );
}

export function SampleCharts() {
  const [index, setIndex] = useState(0);
  const chart = CHARTS[index]!;
  const step = (by: number) => setIndex((i) => (i + by + CHARTS.length) % CHARTS.length);
  return (
    <section aria-roledescription="carousel" aria-label="Visualizations" className="mt-3 rounded-md border border-border p-3 text-sm">
      <div className="flex items-center justify-between">
        <p className="font-semibold">Visualizations</p>
        <div className="flex items-center gap-1 text-xs">
          <Button small aria-label="Previous chart" onClick={() => step(-1)}>
            ←
          </Button>
          <span>{`${index + 1} / ${CHARTS.length}`}</span>
          <Button small aria-label="Next chart" onClick={() => step(1)}>
            →
          </Button>
        </div>
      </div>
      <p className="mt-2 text-xs text-muted-foreground">{`${chart.title} (${chart.unit}, sample data)`}</p>
      <div className="text-primary">
        <Line points={chart.points} />
      </div>
    </section>
  );
}
