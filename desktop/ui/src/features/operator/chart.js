// The dashboard's bar charts: the geometry as a plain record, then drawn on a
// canvas in screen pixels.

/** @typedef {{ label: string, value: number }} ChartPoint */

export const CHART_MARGIN = Object.freeze({ top: 20, right: 10, bottom: 28, left: 10 });
export const EMPTY_CHART_TEXT = 'No data yet';
const MUTED = '#64748b';
const GRID = 'rgba(255,255,255,0.06)';
const MAX_LABEL = '#94a3b8';

/**
 * @typedef {object} ChartLayout
 * @property {number} max the largest value, at least 1
 * @property {number[]} gridLines y of each horizontal line
 * @property {{ x: number, y: number, width: number, height: number }[]} bars
 * @property {{ index: number, x: number, y: number, text: string }[]} labels
 * @property {{ x: number, y: number }} maxLabel
 */

/**
 * Where everything of a chart goes, for a canvas of a size in screen pixels;
 * null when there are no points. A value that is not a number, or is below
 * 0, gets a bar of no height.
 * @param {readonly ChartPoint[]} points
 * @param {number} width
 * @param {number} height
 * @returns {ChartLayout | null}
 */
export function chartLayout(points, width, height) {
  const n = points.length;
  if (n === 0) return null;
  const values = points.map((p) => (Number.isFinite(p.value) && p.value > 0 ? p.value : 0));
  const max = Math.max(1, ...values);
  const plotWidth = width - CHART_MARGIN.left - CHART_MARGIN.right;
  const plotHeight = height - CHART_MARGIN.top - CHART_MARGIN.bottom;
  const bottom = CHART_MARGIN.top + plotHeight;
  const step = plotWidth / n;
  const barWidth = Math.max(step - 2, 3);
  const bars = values.map((value, i) => {
    const barHeight = (value / max) * plotHeight;
    return { x: CHART_MARGIN.left + step * i + 1, y: bottom - barHeight, width: barWidth, height: barHeight };
  });
  const labels = points
    .map((point, index) => ({ index, x: bars[index].x + barWidth / 2, y: height - 4, text: point.label }))
    .filter(({ index }) => index % 5 === 0 || index === n - 1);
  return {
    max,
    gridLines: [0, 1, 2, 3, 4].map((k) => CHART_MARGIN.top + (plotHeight * k) / 4),
    bars,
    labels,
    maxLabel: { x: 12, y: CHART_MARGIN.top - 4 },
  };
}

/**
 * Draws a bar chart on a canvas sized to its box on screen.
 * @param {HTMLCanvasElement | null} canvas
 * @param {readonly ChartPoint[]} points
 * @param {string} color "#rrggbb"
 * @param {(max: number) => string} formatMax text of the top label
 */
export function drawBarChart(canvas, points, color, formatMax) {
  const context = canvas?.getContext('2d');
  if (!canvas || !context) return;
  const box = canvas.getBoundingClientRect();
  const ratio = globalThis.devicePixelRatio || 1;
  canvas.width = Math.round(box.width * ratio);
  canvas.height = Math.round(box.height * ratio);
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  context.clearRect(0, 0, box.width, box.height);

  const layout = chartLayout(points, box.width, box.height);
  if (layout === null) {
    context.fillStyle = MUTED;
    context.font = '12px sans-serif';
    context.textAlign = 'center';
    context.textBaseline = 'middle';
    context.fillText(EMPTY_CHART_TEXT, box.width / 2, box.height / 2);
    return;
  }
  context.strokeStyle = GRID;
  context.lineWidth = 1;
  for (const y of layout.gridLines) {
    context.beginPath();
    context.moveTo(CHART_MARGIN.left, y);
    context.lineTo(box.width - CHART_MARGIN.right, y);
    context.stroke();
  }
  for (const bar of layout.bars) {
    if (bar.height <= 0) continue;
    const gradient = context.createLinearGradient(0, bar.y, 0, bar.y + bar.height);
    gradient.addColorStop(0, color);
    gradient.addColorStop(1, `${color}33`);
    context.fillStyle = gradient;
    context.fillRect(bar.x, bar.y, bar.width, bar.height);
  }
  context.fillStyle = MUTED;
  context.font = '9px sans-serif';
  context.textAlign = 'center';
  context.textBaseline = 'alphabetic';
  for (const label of layout.labels) context.fillText(label.text, label.x, label.y);
  context.fillStyle = MAX_LABEL;
  context.font = '10px sans-serif';
  context.textAlign = 'left';
  context.fillText(formatMax(layout.max), layout.maxLabel.x, layout.maxLabel.y);
}
