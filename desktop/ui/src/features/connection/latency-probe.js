// The engine's latency as the page can see it: the time one request to the
// engine's local controller takes, for a controller address the page has
// been given (its record of the outbound tagged "proxy"). Without one the
// page sends no probe at all.

/** Longest wait for the controller's answer. */
export const ENGINE_PROBE_LIMIT_MS = 3000;

/**
 * @typedef {object} ProbeDeps
 * @property {typeof fetch} [fetch] the page's own fetch when absent, never the desktop's HTTP bridge
 * @property {() => number} [now] milliseconds; `performance.now` when absent
 * @property {string} address the controller's record of the outbound tagged "proxy"
 * @property {number} [limitMs]
 */

/**
 * @param {ProbeDeps} deps
 * @returns {() => Promise<number | null>} the round trip in whole
 *   milliseconds, or null for a failure, a time-out or a status outside 2xx
 */
export function createLatencyProbe(deps) {
  const fetchFn = deps.fetch ?? ((input, init) => globalThis.fetch(input, init));
  const now = deps.now ?? (() => performance.now());
  const { address } = deps;
  const limitMs = deps.limitMs ?? ENGINE_PROBE_LIMIT_MS;
  return async function probeLatency() {
    const started = now();
    try {
      const answer = await fetchFn(address, { signal: AbortSignal.timeout(limitMs), cache: 'no-store' });
      if (answer.status < 200 || answer.status > 299) return null;
      return Math.round(now() - started);
    } catch {
      return null;
    }
  };
}
