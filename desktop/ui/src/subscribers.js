// A list of change subscribers, told in the order they subscribed.

/**
 * @template {unknown[]} Args
 * @typedef {object} SubscriberList
 * @property {(subscriber: (...args: Args) => void) => () => void} add
 *   adds one; the function it gives removes it, later calls do nothing
 * @property {(...args: Args) => void} notify tells every subscriber
 */

/**
 * @template {unknown[]} Args
 * @returns {SubscriberList<Args>}
 */
export function subscriberList() {
  /** @type {((...args: Args) => void)[]} */
  let entries = [];
  return {
    add(subscriber) {
      // Wrapped, so that one function subscribed twice is removed once.
      const entry = (/** @type {Args} */ ...args) => subscriber(...args);
      entries.push(entry);
      return () => {
        entries = entries.filter((e) => e !== entry);
      };
    },
    notify(...args) {
      // A copy: one that unsubscribes during the round does not make the
      // next one miss it.
      for (const entry of entries.slice()) entry(...args);
    },
  };
}
