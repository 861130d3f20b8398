// The daily cost trend: stacked bars per day, active below and idle above.
import { Bar } from 'react-chartjs-2';
import { useChartColours } from '../tools/chart-theme';
import type { DailyPoint } from './allocation';

const dayLabel = (date: string) => new Date(`${date}T00:00:00Z`).toLocaleDateString('en-US', { month: 'short', day: 'numeric', timeZone: 'UTC' });

export function DailyCostChart({ points }: { points: DailyPoint[] }) {
  const colours = useChartColours();
  const active = colours.dark ? '#34d399' : '#059669';
  return (
    <div className="h-56" data-testid="daily-cost-chart">
      <Bar
        data={{
          labels: points.map((p) => dayLabel(p.date)),
          datasets: [
            { label: 'Active', data: points.map((p) => p.active), backgroundColor: active, stack: 'cost', borderRadius: 3 },
            { label: 'Idle', data: points.map((p) => p.idle), backgroundColor: colours.dark ? 'rgba(52,211,153,0.3)' : 'rgba(5,150,105,0.25)', stack: 'cost', borderRadius: 3 },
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
              callbacks: {
                title: (items) => items[0]?.label ?? '',
                label: (item) => `${item.dataset.label}: $${Number(item.raw).toFixed(2)}`,
                footer: (items) => `Total: $${items.reduce((s, i) => s + Number(i.raw), 0).toFixed(2)}`,
              },
            },
          },
          scales: {
            x: { stacked: true, ticks: { color: colours.text }, grid: { display: false } },
            y: { stacked: true, beginAtZero: true, ticks: { color: colours.text, callback: (v) => `$${Math.round(Number(v))}` }, grid: { color: colours.grid } },
          },
        }}
      />
    </div>
  );
}
