// Every connect attempt carries a number. The answer of an attempt that was
// cancelled, or overtaken by a newer one, changes nothing on the page; when
// it reports a tunnel that nobody wants any more, that tunnel is taken down.
import { stateIs } from './protocols.js';

/** @typedef {'engine' | 'openvpn'} Road */

/**
 * @typedef {object} ConnectAttempt
 * @property {number} number
 * @property {() => boolean} live whether neither a cancel nor a newer attempt came since it began
 * @property {() => void} end the attempt is over (its prompt was cancelled)
 */

/**
 * @param {{ engine: () => Promise<unknown>, openvpn: () => Promise<unknown> }} disconnectCommands
 * @param {Pick<Console, 'info' | 'warn'>} log
 */
export function createAttemptCounter(disconnectCommands, log) {
  let last = 0;
  /** Number of the attempt that may still change the page; 0: none. */
  let current = 0;

  return {
    /** @returns {ConnectAttempt} a new attempt; earlier ones are no longer live */
    begin() {
      last += 1;
      const number = last;
      current = number;
      return {
        number,
        live: () => current === number,
        end: () => {
          if (current === number) current = 0;
        },
      };
    },
    /** A cancel: no attempt is live until the next one begins. */
    cancel() {
      current = 0;
    },
    /**
     * The answer of an attempt that is no longer live. A tunnel it reports is
     * taken down only when no newer attempt is under way, which would lose
     * its own tunnel.
     * @param {ConnectAttempt} attempt
     * @param {Road} road
     * @param {{ state?: unknown } | 'already connected'} answer
     */
    dropLateAnswer(attempt, road, answer) {
      log.info(`[VPN] Answer of connect attempt ${attempt.number} arrived after it was cancelled; ignored`);
      const tunnelUp = answer === 'already connected' || stateIs(answer, 'connected') || stateIs(answer, 'connecting');
      if (!tunnelUp || current !== 0) return;
      disconnectCommands[road]().catch((/** @type {unknown} */ error) =>
        log.warn(`[VPN] Disconnect after a cancelled connect failed:`, error),
      );
    },
  };
}

/** @typedef {ReturnType<typeof createAttemptCounter>} AttemptCounter */
