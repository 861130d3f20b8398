// The chart library (registered once in ui/charts) for the dashboards, and the
// theme's colours for axes and grids, read again when the theme changes.
import { useEffect, useState } from 'react';
import '@/ui/charts';

export interface ChartColours {
  text: string;
  grid: string;
  dark: boolean;
}

function read(): ChartColours {
  const style = getComputedStyle(document.documentElement);
  const hsl = (name: string, fallback: string) => {
    const value = style.getPropertyValue(name).trim();
    return value ? `hsl(${value.split(/\s+/).join(' ')})` : fallback;
  };
  return { text: hsl('--muted-foreground', '#6b7280'), grid: hsl('--border', '#e5e7eb'), dark: document.documentElement.classList.contains('dark') };
}

export function useChartColours(): ChartColours {
  const [colours, setColours] = useState(read);
  useEffect(() => {
    const observer = new MutationObserver(() => setColours(read()));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ['class', 'style'] });
    return () => observer.disconnect();
  }, []);
  return colours;
}
