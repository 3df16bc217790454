// The parts of Chart.js that the daily chart draws with, and no more: imported only by
// components/DailyChart.vue, when it first shows, so that Chart.js is a chunk of its own.
import { BarController, BarElement, CategoryScale, Chart, Legend, LinearScale, Tooltip } from 'chart.js'

Chart.register(BarController, BarElement, CategoryScale, LinearScale, Legend, Tooltip)

export { Chart }
