// Versions and the addresses of the update manifest.

/** This program's version. */
export const CURRENT_VERSION = '1.4.2';

/** Path of the version manifest on the backend host. */
export const MANIFEST_PATH = '/landing/version.json';
/** Second https port the manifest is asked on. */
export const MANIFEST_ALT_PORT = 8888;

/**
 * The manifest addresses, in the order they are tried: the build's own
 * address alone when it sets one.
 * @param {string} backendHost
 * @param {string | null} [configured]
 * @returns {string[]}
 */
export function manifestAddresses(backendHost, configured = null) {
  if (configured) return [configured];
  return [`https://${backendHost}${MANIFEST_PATH}`, `https://${backendHost}:${MANIFEST_ALT_PORT}${MANIFEST_PATH}`];
}

/** @param {string} piece */
const pieceNumber = (piece) => {
  const n = Number(piece);
  return piece.trim() !== '' && Number.isFinite(n) ? n : 0;
};

/**
 * Whether the published version is newer than the current one, compared
 * number by number from the left; a piece that is not a number, or that one
 * text lacks, counts as 0.
 * @param {string} current
 * @param {string} published
 * @returns {boolean}
 */
export function isNewerVersion(current, published) {
  const a = String(current).split('.').map(pieceNumber);
  const b = String(published).split('.').map(pieceNumber);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const mine = a[i] ?? 0;
    const theirs = b[i] ?? 0;
    if (theirs > mine) return true;
    if (mine > theirs) return false;
  }
  return false;
}
