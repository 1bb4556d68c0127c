// The connection clock: the once-a-second tick that writes the duration,
// running only while a connection's duration runs. A tick with nothing to write
// still wakes the page's script engine and its collector, which on an idle
// window costs more than everything else the page does; so while not
// connected there is none.

/** @typedef {import('../../state.js').AppState} AppState */
/** @typedef {import('../connection/timer-slot.js').IntervalClock} IntervalClock */

/**
 * @typedef {object} DurationClockDeps
 * @property {() => void} tick writes the duration
 * @property {number} periodMs
 * @property {IntervalClock} [clock] the page's timers when absent
 */

/**
 * Whether a connection's duration runs: connected with a start time, or
 * connecting with one (the service makes the connection again).
 * @param {Pick<AppState, 'vpnState' | 'connectedAt'>} state
 */
export const durationRuns = (state) => (state.vpnState === 'connected' || state.vpnState === 'connecting') && state.connectedAt != null;

/**
 * A state subscriber that starts the tick when the duration runs and stops
 * it when it no longer does. A start time it has not written yet (a new
 * connection, or the service's own start of it) is written at once, so the
 * duration of an earlier connection is never shown for a moment.
 * @param {DurationClockDeps} deps
 * @returns {(state: Pick<AppState, 'vpnState' | 'connectedAt'>) => void}
 */
export function durationClock({ tick, periodMs, clock = globalThis }) {
  /** @type {unknown} */
  let handle = null;
  /** @type {number | null | undefined} */
  let written;
  return (state) => {
    const running = durationRuns(state);
    if (running && state.connectedAt !== written) {
      written = state.connectedAt;
      tick();
    }
    if (running && handle === null) {
      handle = clock.setInterval(tick, periodMs);
    } else if (!running && handle !== null) {
      clock.clearInterval(handle);
      handle = null;
      written = undefined;
    }
  };
}
