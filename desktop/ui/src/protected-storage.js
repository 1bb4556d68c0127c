// What of the saved sign-in must not sit in local storage. Inside the desktop
// program the OpenVPN credentials and the access token go to the program's
// protected store (the user's keyring); in a plain browser the token stays in
// the saved state and the credentials are not kept at all, since no OpenVPN
// connection is made there. Failures are logged by entry name only, never
// with a value, and count as "nothing stored".
import { isDesktop } from './bridge.js';
import { secretsApi } from './framework-api.js';
import { PROTECTED_KEYS } from './storage.js';
import { failureText } from './utils.js';

/**
 * Longest wait for a read of the protected store. A locked keyring, or a
 * keyring service that is not running, may leave the read without an answer
 * for a long time; the page then goes on as if nothing were stored.
 */
export const PROTECTED_READ_LIMIT_MS = 5000;

/**
 * @param {string} key
 * @param {number} [limitMs]
 * @returns {Promise<string | null>} null when absent, outside the program,
 *   unreadable or not answered within the limit
 */
export async function readProtected(key, limitMs = PROTECTED_READ_LIMIT_MS) {
  if (!isDesktop()) return null;
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer within ${limitMs} ms`)), limitMs);
  });
  try {
    const read = secretsApi().then((api) => api.getSecret(key));
    return /** @type {string | null} */ (await Promise.race([read, late]));
  } catch (failure) {
    console.warn(`[Secrets] ${key} could not be read:`, failureText(failure));
    return null;
  } finally {
    clearTimeout(timer);
  }
}

/**
 * @param {string} key
 * @param {string} value
 * @returns {Promise<boolean>} whether the entry was stored
 */
export async function writeProtected(key, value) {
  if (!isDesktop()) return false;
  try {
    await (await secretsApi()).setSecret(key, value);
    return true;
  } catch (failure) {
    console.warn(`[Secrets] ${key} could not be stored:`, failureText(failure));
    return false;
  }
}

/** @param {string} key */
export async function removeProtected(key) {
  if (!isDesktop()) return;
  try {
    await (await secretsApi()).deleteSecret(key);
  } catch (failure) {
    console.warn(`[Secrets] ${key} could not be removed:`, failureText(failure));
  }
}

/**
 * The token as the saved state holds it: none inside the program.
 * @param {string | null} token
 * @returns {string | null}
 */
export function tokenForSavedState(token) {
  return isDesktop() ? null : token;
}

/**
 * The access token of a saved sign-in: from the protected store inside the
 * program, from the saved state in a plain browser.
 * @param {{ token?: unknown } | null | undefined} saved
 * @returns {Promise<string | null>}
 */
export async function loadSessionToken(saved) {
  if (isDesktop()) return readProtected(PROTECTED_KEYS.authToken);
  return saved?.token ? String(saved.token) : null;
}

/**
 * Keeps the access token where the next start finds it; in a plain browser
 * the saved state does that.
 * @param {string} token
 * @returns {Promise<boolean>} whether the next start will find it
 */
export async function saveSessionToken(token) {
  if (!isDesktop()) return true;
  return writeProtected(PROTECTED_KEYS.authToken, token);
}

export async function clearSessionToken() {
  await removeProtected(PROTECTED_KEYS.authToken);
}
