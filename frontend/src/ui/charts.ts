// Chart.js with the pieces the front-end draws, registered once for every
// screen. Legends are not registered for all charts: a chart that wants one
// passes `plugins={[Legend]}`.
import { ArcElement, BarElement, CategoryScale, Chart, Filler, Legend, LinearScale, LineElement, PointElement, Tooltip } from 'chart.js';

Chart.register(CategoryScale, LinearScale, PointElement, LineElement, BarElement, ArcElement, Filler, Tooltip);

export { Chart, Legend };
export { Bar, Doughnut, Line } from 'react-chartjs-2';
