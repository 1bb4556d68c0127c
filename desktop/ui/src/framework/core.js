// Page side of the desktop program's command channel. The program injects
// `window.__QUILLON__` into the top frame of its own pages; everything the page
// asks of the program goes through its `invoke`.

/**
 * The object the desktop program injects into its own pages.
 * @typedef {object} QuillonBridge
 * @property {(cmd: string, args: Record<string, unknown>) => Promise<unknown>} invoke
 *   Resolves with the command's JSON answer, rejects with its error text.
 */

/** Error text of a call made where the program injected no bridge. */
export const BRIDGE_MISSING = 'desktop bridge not available';

/**
 * The injected bridge object, or null outside the desktop program.
 * @returns {QuillonBridge | null}
 */
export function bridgeObject() {
  const candidate = /** @type {{ __QUILLON__?: QuillonBridge }} */ (globalThis).__QUILLON__;
  return candidate != null && typeof candidate.invoke === 'function' ? candidate : null;
}

/**
 * Calls a desktop command, or a framework operation named "plugin:NAME|op".
 * The answer and the error text are handed back unchanged.
 * @param {string} cmd
 * @param {Record<string, unknown>} [args] sent as an empty object when absent
 * @returns {Promise<any>}
 */
export async function invoke(cmd, args) {
  const bridge = bridgeObject();
  if (bridge === null) {
    // Same shape as every other failure of a call: a plain error text.
    throw BRIDGE_MISSING;
  }
  return bridge.invoke(cmd, args ?? {});
}
