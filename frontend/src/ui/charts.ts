// Chart.js with the pieces the front-end draws, registered once. Import the
// charts from here so that every screen shares one registration.
import { CategoryScale, Chart, Filler, Legend, LinearScale, LineElement, PointElement, Tooltip, BarElement, ArcElement } from 'chart.js';

Chart.register(CategoryScale, LinearScale, PointElement, LineElement, BarElement, ArcElement, Filler, Legend, Tooltip);

export { Chart };
export { Bar, Doughnut, Line } from 'react-chartjs-2';
