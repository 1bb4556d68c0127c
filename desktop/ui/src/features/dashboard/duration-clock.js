// The connection clock: the once-a-second tick that writes the duration,
// running only while the tunnel is connected. A tick with nothing to write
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
 * A state subscriber that starts the tick when the state is connected with
 * a start time and stops it when it no longer is.
 * @param {DurationClockDeps} deps
 * @returns {(state: Pick<AppState, 'vpnState' | 'connectedAt'>) => void}
 */
export function durationClock({ tick, periodMs, clock = globalThis }) {
  /** @type {unknown} */
  let handle = null;
  return (state) => {
    const running = state.vpnState === 'connected' && state.connectedAt != null;
    if (running && handle === null) {
      handle = clock.setInterval(tick, periodMs);
    } else if (!running && handle !== null) {
      clock.clearInterval(handle);
      handle = null;
    }
  };
}
