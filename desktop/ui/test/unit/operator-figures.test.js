// The operator console's rules as tables: the compact number, the bar
// widths, the chart geometry (no points, one day, a zero maximum, thirty
// days), the edit dialog's changed fields, the protocols answer and the
// connection time.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { CHART_MARGIN, chartLayout } from '../../src/features/operator/chart.js';
import { barPercent, compactNumber, DEFAULT_TOKEN_LIMIT, enabledTotals, tokenLimit } from '../../src/features/operator/figures.js';

describe('compact number', () => {
  const CASES = [
    [0, '0'], [999, '999'], [1000, '1.0K'], [1234, '1.2K'], [999_949, '999.9K'], [1_000_000, '1.0M'],
    [1_234_567, '1.2M'], [10_000_000, '10.0M'], [-5, '-5'], [undefined, '0'], ['12', '0'], [Number.NaN, '0'], [null, '0'],
  ];
  for (const [value, text] of CASES) test(`${String(value)} → ${text}`, () => assert.equal(compactNumber(value), text));
});

describe('bars and limits', () => {
  test('a missing token limit is ten million; a given one is kept, also 0', () => {
    assert.equal(tokenLimit(undefined), DEFAULT_TOKEN_LIMIT);
    assert.equal(tokenLimit(null), DEFAULT_TOKEN_LIMIT);
    assert.equal(tokenLimit(0), 0);
    assert.equal(tokenLimit(5000), 5000);
  });
  /** @type {[unknown, unknown, number][]} */
  const CASES = [
    [1_234_567, 10_000_000, 12.34567], [5, 0, 0], [5, -10, 0], [20, 10, 100], [-3, 10, 0], ['7', 10, 0], [7, 'x', 0], [405, 500, 81],
  ];
  for (const [used, limit, percent] of CASES) {
    test(`${String(used)} of ${String(limit)} fills ${percent} %`, () => assert.ok(Math.abs(barPercent(used, limit) - percent) < 1e-9));
  }
  test('totals count enabled providers only', () => {
    const totals = enabledTotals([
      { name: 'a', enabled: true, remaining: 5, daily_limit: 10 },
      { name: 'b', enabled: false, remaining: 50, daily_limit: 100 },
      { name: 'c', enabled: true, remaining: 'x', daily_limit: 7 },
    ]);
    assert.deepEqual([totals.enabled.map((p) => p.name), totals.remaining, totals.limit], [['a', 'c'], 5, 17]);
  });
});

describe('chart geometry', () => {
  const WIDTH = 320;
  const HEIGHT = 160;
  const plotWidth = WIDTH - CHART_MARGIN.left - CHART_MARGIN.right;
  const plotHeight = HEIGHT - CHART_MARGIN.top - CHART_MARGIN.bottom;
  const bottom = CHART_MARGIN.top + plotHeight;
  /** @param {number[]} values */
  const points = (values) => values.map((value, i) => ({ label: `05-${String(i + 1).padStart(2, '0')}`, value }));

  test('no points: nothing to lay out', () => assert.equal(chartLayout([], WIDTH, HEIGHT), null));

  test('one day fills the plot, labelled under its bar', () => {
    const layout = chartLayout(points([40]), WIDTH, HEIGHT);
    assert.ok(layout);
    assert.equal(layout.max, 40);
    assert.deepEqual(layout.bars, [{ x: 11, y: CHART_MARGIN.top, width: plotWidth - 2, height: plotHeight }]);
    assert.deepEqual(layout.labels, [{ index: 0, x: 11 + (plotWidth - 2) / 2, y: HEIGHT - 4, text: '05-01' }]);
    assert.deepEqual(layout.gridLines, [20, 20 + plotHeight / 4, 20 + plotHeight / 2, 20 + (plotHeight * 3) / 4, bottom]);
    assert.deepEqual(layout.maxLabel, { x: 12, y: 16 });
  });

  test('a zero maximum counts as 1: every bar is flat on the bottom', () => {
    const layout = chartLayout(points([0, 0, 0]), WIDTH, HEIGHT);
    assert.ok(layout);
    assert.equal(layout.max, 1);
    assert.deepEqual(layout.bars.map((b) => [b.height, b.y]), [[0, bottom], [0, bottom], [0, bottom]]);
  });

  test('values below 0 or not numbers get no height; fractions below 1 scale against 1', () => {
    const layout = chartLayout(points([-4, Number.NaN, 0.5]), WIDTH, HEIGHT);
    assert.ok(layout);
    assert.equal(layout.max, 1);
    assert.deepEqual(layout.bars.map((b) => b.height), [0, 0, plotHeight / 2]);
  });

  test('thirty days: labels on bars 0, 5, 10, 15, 20, 25 and 29; bars never thinner than 3 px', () => {
    const layout = chartLayout(points(Array.from({ length: 30 }, (_, i) => i + 1)), WIDTH, HEIGHT);
    assert.ok(layout);
    assert.deepEqual(layout.labels.map((l) => l.index), [0, 5, 10, 15, 20, 25, 29]);
    assert.equal(layout.max, 30);
    assert.equal(layout.bars[29].height, plotHeight);
    assert.equal(layout.bars[1].x, 10 + plotWidth / 30 + 1);
    assert.equal(layout.bars[0].width, plotWidth / 30 - 2);
    const narrow = chartLayout(points(Array.from({ length: 200 }, () => 1)), WIDTH, HEIGHT);
    assert.equal(narrow?.bars[0].width, 3);
  });
});
