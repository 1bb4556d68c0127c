// The program's protected store for the saved sign-in: entries in the user's
// platform keyring, reached through the plugin "secrets". The program serves
// only the entry names of `PROTECTED_KEYS`; another name is refused here
// already.
import { PROTECTED_KEYS } from '../storage.js';
import { invoke } from './core.js';

/** @type {Set<string>} */
const KNOWN = new Set(Object.values(PROTECTED_KEYS));

/** @param {string} key */
function checked(key) {
  if (!KNOWN.has(key)) throw `not a secret this program keeps: ${key}`;
  return key;
}

/**
 * @param {string} key
 * @returns {Promise<string | null>} the entry's value, null when there is none
 */
export async function getSecret(key) {
  const value = await invoke('plugin:secrets|get', { key: checked(key) });
  return typeof value === 'string' ? value : null;
}

/**
 * Creates or replaces an entry.
 * @param {string} key
 * @param {string} value
 * @returns {Promise<void>}
 */
export async function setSecret(key, value) {
  await invoke('plugin:secrets|set', { key: checked(key), value });
}

/**
 * Removes an entry; an absent one is no failure.
 * @param {string} key
 * @returns {Promise<boolean>} whether there was one
 */
export async function deleteSecret(key) {
  return (await invoke('plugin:secrets|delete', { key: checked(key) })) === true;
}
