// The page's local storage. Every key the page uses is named here; values are
// text, JSON where noted. Failures (no storage, quota, privacy mode) are
// swallowed: a failed write leaves the previous value, a failed read is "none".

/** Every local storage key of the page. */
export const STORAGE_KEYS = Object.freeze({
  /** saved session (`PersistedState` JSON) */
  state: 'quillon_state',
  /** chosen language code */
  lang: 'quillon_lang',
  /** "light", "dark" or "system" */
  theme: 'quillon_theme',
  /** last backend API base that passed the health probe */
  apiBase: 'quillon_api_base',
  /** backend host address found by DNS-over-HTTPS */
  resolvedIp: 'quillon_resolved_ip',
  /** JSON array of server list entries, the offline fallback */
  serversCache: 'quillon_servers_cache',
  /** time of the server cache, milliseconds since the epoch */
  serversCacheTime: 'quillon_servers_cache_time',
  /** device id of this installation */
  deviceId: 'quillon_device_id',
  /** backend tunnel session id */
  activeSessionId: 'quillon_active_session_id',
  /** older data: written by nothing, removed by Clear Cache */
  legacyToken: 'quillon_token',
  /** older data: written by nothing, removed by Clear Cache */
  legacyUser: 'quillon_user',
});

/**
 * Entries of the desktop program's protected store (the user's keyring),
 * never of local storage: the saved sign-in of the OpenVPN road
 * (`VpnCredentials` JSON) and, inside the program, the access token.
 */
export const PROTECTED_KEYS = Object.freeze({
  vpnAuth: 'quillon_vpn_auth',
  authToken: 'quillon_auth_token',
});

/** @returns {Storage | null} */
function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    // Reading the property itself throws where storage is disabled.
    return null;
  }
}

/**
 * @param {string} key
 * @returns {string | null}
 */
export function readItem(key) {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/**
 * @param {string} key
 * @param {string} value
 */
export function writeItem(key, value) {
  try {
    storage()?.setItem(key, value);
  } catch {
    // quota or disabled storage: keep the old value
  }
}

/** @param {string[]} keys */
export function removeItems(...keys) {
  for (const key of keys) {
    try {
      storage()?.removeItem(key);
    } catch {
      // nothing to do: the key stays
    }
  }
}

/**
 * The parsed JSON under a key, or null when it is missing or unreadable.
 * @param {string} key
 * @returns {unknown}
 */
export function readJson(key) {
  const text = readItem(key);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}
