// The one slot for the tunnel's repeating timer: a connecting loop or a status
// poller. Starting a loop stops the one in the slot, so at most one polls.

/**
 * @typedef {object} IntervalClock
 * @property {(fn: () => void, ms: number) => unknown} setInterval
 * @property {(handle: any) => void} clearInterval
 */

/**
 * A tick of a loop. `live` tells, after each wait, whether the loop is still
 * the one in the slot: an answer that arrives after the loop was stopped or
 * replaced must change nothing.
 * @typedef {(live: () => boolean) => unknown} LoopTick
 */

/**
 * @typedef {object} TimerSlot
 * @property {(name: string, tick: LoopTick, periodMs: number) => void} start
 *   stops the loop in the slot, then runs `tick` every `periodMs`
 * @property {() => void} stop stops the loop in the slot, if any
 * @property {() => string | null} running the name of the loop in the slot
 */

/**
 * @param {IntervalClock} [clock] the page's timers when absent
 * @returns {TimerSlot}
 */
export function createTimerSlot(clock = globalThis) {
  /** @type {unknown} */
  let handle = null;
  /** @type {string | null} */
  let name = null;
  // Counts every start and stop, so that a tick can tell whether its loop
  // still holds the slot.
  let generation = 0;

  function stop() {
    if (handle !== null) clock.clearInterval(handle);
    handle = null;
    name = null;
    generation += 1;
  }

  return {
    start(loopName, tick, periodMs) {
      stop();
      const own = generation;
      const live = () => own === generation;
      name = loopName;
      handle = clock.setInterval(() => {
        // A tick that breaks is written down; the next one tries again.
        Promise.resolve()
          .then(() => tick(live))
          .catch((error) => console.warn(`[VPN] ${loopName} tick failed:`, error));
      }, periodMs);
    },
    stop,
    running: () => name,
  };
}
