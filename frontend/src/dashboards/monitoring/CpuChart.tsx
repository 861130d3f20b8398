// The cluster CPU series as an area chart.
import { Line } from 'react-chartjs-2';
import { useChartColours } from '../tools/chart-theme';
import type { SeriesPoint } from './queries';

export function CpuChart({ points }: { points: SeriesPoint[] }) {
  const colours = useChartColours();
  const line = colours.dark ? '#60a5fa' : '#2563eb';
  return (
    <div className="relative min-h-[9rem] flex-1" data-testid="cpu-chart">
      <div className="absolute inset-0">
      <Line
        data={{
          labels: points.map((p) => p.time),
          datasets: [
            {
              data: points.map((p) => p.value),
              borderColor: line,
              backgroundColor: colours.dark ? 'rgba(96,165,250,0.25)' : 'rgba(37,99,235,0.18)',
              fill: true,
              tension: 0.35,
              pointRadius: 0,
              borderWidth: 2,
            },
          ],
        }}
        options={{
          responsive: true,
          maintainAspectRatio: false,
          animation: false,
          interaction: { mode: 'index', intersect: false },
          plugins: {
            legend: { display: false },
            tooltip: {
              displayColors: false,
              callbacks: {
                title: (items) => `Time: ${items[0]?.label ?? ''}`,
                label: (item) => `${Number(item.raw).toFixed(2)}% CPU Usage`,
              },
            },
          },
          scales: {
            x: { ticks: { color: colours.text, maxTicksLimit: 6, maxRotation: 0 }, grid: { display: false } },
            y: { min: 0, ticks: { color: colours.text, callback: (v) => `${v}%` }, grid: { color: colours.grid } },
          },
        }}
      />
      </div>
    </div>
  );
}
