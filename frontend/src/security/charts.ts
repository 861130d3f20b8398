// The charts of the security screens, from the one registration of the chart library.
export { Bar, Doughnut } from '@/ui/charts';
