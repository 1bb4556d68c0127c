// `VpnCredentials`: the e-mail and password of the last successful sign-in
// or registration, which the OpenVPN road reuses as its user name and
// password. Inside the desktop program they live in its protected store
// (entry `quillon_vpn_auth`); in a plain browser, and inside the program
// while its store cannot take them, in this page's memory only. Never in
// local storage, never on the console.
import { isDesktop } from '../../bridge.js';
import { readProtected, removeProtected, writeProtected } from '../../protected-storage.js';
import { PROTECTED_KEYS } from '../../storage.js';

/**
 * @typedef {object} VpnCredentials
 * @property {string} email as typed in the form, trimmed
 * @property {string} password as typed
 */

/** @type {VpnCredentials | null} */
let inMemory = null;

/**
 * @param {unknown} value
 * @returns {VpnCredentials | null}
 */
function credentialsOf(value) {
  if (value === null || typeof value !== 'object') return null;
  const { email, password } = /** @type {Record<string, unknown>} */ (value);
  return typeof email === 'string' && typeof password === 'string' ? { email, password } : null;
}

/**
 * Replaces the saved credentials.
 * @param {string} email
 * @param {string} password
 */
export async function saveVpnCredentials(email, password) {
  const credentials = { email, password };
  if (isDesktop() && (await writeProtected(PROTECTED_KEYS.vpnAuth, JSON.stringify(credentials)))) {
    inMemory = null;
    return;
  }
  inMemory = credentials;
}

/** @returns {Promise<VpnCredentials | null>} the saved credentials, or none */
export async function loadVpnCredentials() {
  if (isDesktop()) {
    const text = await readProtected(PROTECTED_KEYS.vpnAuth);
    if (text !== null) {
      try {
        const stored = credentialsOf(JSON.parse(text));
        if (stored) return stored;
      } catch {
        // an unreadable entry counts as none
      }
    }
  }
  return inMemory;
}

export async function clearVpnCredentials() {
  inMemory = null;
  await removeProtected(PROTECTED_KEYS.vpnAuth);
}
