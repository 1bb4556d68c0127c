// Local storage for unit tests in Node, which has none: a Map behind the
// Storage methods the page uses, installed as `globalThis.localStorage`.

/**
 * @param {Record<string, string>} [initial]
 * @returns {{ items: Map<string, string>, remove: () => void }}
 */
export function installMemoryStorage(initial = {}) {
  const items = new Map(Object.entries(initial));
  const storage = {
    /** @param {string} key */
    getItem: (key) => items.get(key) ?? null,
    /** @param {string} key @param {string} value */
    setItem: (key, value) => void items.set(key, String(value)),
    /** @param {string} key */
    removeItem: (key) => void items.delete(key),
    clear: () => items.clear(),
  };
  const target = /** @type {Record<string, unknown>} */ (/** @type {unknown} */ (globalThis));
  target.localStorage = storage;
  return { items, remove: () => void delete target.localStorage };
}
