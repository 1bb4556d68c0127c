// A stand-in for the object the desktop program injects, for unit tests in
// Node: it records every call and answers through the given function.

/**
 * @typedef {object} RecordedCall
 * @property {string} cmd
 * @property {Record<string, unknown>} args
 */

/**
 * Installs the stand-in as `globalThis.__QUILLON__`.
 * @param {(cmd: string, args: Record<string, unknown>) => unknown} answer
 *   its value resolves the call; a thrown value rejects it
 * @returns {{ calls: RecordedCall[], remove: () => void }}
 */
export function installFakeBridge(answer = () => null) {
  /** @type {RecordedCall[]} */
  const calls = [];
  const target = /** @type {Record<string, unknown>} */ (/** @type {unknown} */ (globalThis));
  target.__QUILLON__ = {
    /** @param {string} cmd @param {Record<string, unknown>} args */
    invoke(cmd, args) {
      // Recorded as they travel: JSON, where an undefined member is absent.
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      try {
        return Promise.resolve(answer(cmd, args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
  };
  return { calls, remove: () => void delete target.__QUILLON__ };
}
