// Figures of the operator dashboard as texts and bar widths.

/** The token limit when the backend names none. */
export const DEFAULT_TOKEN_LIMIT = 10_000_000;

/**
 * A number the backend sent, or 0 for anything that is not a finite number.
 * @param {unknown} value
 */
export const figure = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/**
 * A count in a short form: 1.2M, 3.4K, or the value itself below 1,000.
 * @param {unknown} value
 * @returns {string}
 */
export function compactNumber(value) {
  const n = figure(value);
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}K`;
  return String(n);
}

/**
 * The token limit of the figures: the default when none is given.
 * @param {unknown} limit
 */
export const tokenLimit = (limit) => (limit === undefined || limit === null ? DEFAULT_TOKEN_LIMIT : figure(limit));

/**
 * How much of a bar is filled, in percent from 0 to 100. A limit of 0 or
 * less, or anything that is not a number, gives an empty bar.
 * @param {unknown} used
 * @param {unknown} limit
 */
export function barPercent(used, limit) {
  const total = figure(limit);
  if (total <= 0) return 0;
  return Math.min(100, Math.max(0, (figure(used) / total) * 100));
}

/**
 * The sums over the enabled providers.
 * @param {any[]} providers
 */
export function enabledTotals(providers) {
  const enabled = providers.filter((p) => p?.enabled === true);
  return {
    enabled,
    remaining: enabled.reduce((sum, p) => sum + figure(p?.remaining), 0),
    limit: enabled.reduce((sum, p) => sum + figure(p?.daily_limit), 0),
  };
}
