// The chart library's parts that the security screens draw with, registered once.
import { ArcElement, BarElement, CategoryScale, Chart, LinearScale, Tooltip } from 'chart.js';

Chart.register(ArcElement, BarElement, CategoryScale, LinearScale, Tooltip);

export { Bar, Doughnut } from 'react-chartjs-2';
