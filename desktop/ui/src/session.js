// Start-up work on the saved data: engine configurations and secrets are
// never kept past a start, and a saved sign-in is taken up again.
import { setAuthToken } from './api/request.js';
import { isDesktop } from './bridge.js';
import { loadSessionToken, tokenForSavedState } from './protected-storage.js';
import { CONFIG_FIELDS, clearSavedState, getAppState, loadSavedState, updateAppState } from './state.js';
import { PROTECTED_KEYS, STORAGE_KEYS, readItem, removeItems, writeItem } from './storage.js';
import { features } from './ui/features.js';

/**
 * Removes from local storage what must not outlive a start there: the
 * memory-only fields of the cached server list and of the saved selected
 * server, anything under the names of the protected entries and, inside the
 * desktop program, an access token that an older version saved. The first
 * unreadable value ends the work silently; what was written before stays.
 */
export function stripStoredConfigs() {
  removeItems(...Object.values(PROTECTED_KEYS));
  if (isDesktop()) removeItems(STORAGE_KEYS.legacyToken);
  try {
    const cache = readItem(STORAGE_KEYS.serversCache);
    if (cache !== null) {
      const servers = JSON.parse(cache);
      if (!Array.isArray(servers)) return;
      for (const server of servers) stripConfig(server);
      writeItem(STORAGE_KEYS.serversCache, JSON.stringify(servers));
    }
    const saved = readItem(STORAGE_KEYS.state);
    if (saved !== null) {
      const state = JSON.parse(saved);
      if (state === null || typeof state !== 'object') return;
      const token = state.token ?? null;
      const kept = tokenForSavedState(token);
      if (!state.selectedServer && kept === token) return;
      stripConfig(state.selectedServer);
      if (kept !== token) state.token = kept;
      writeItem(STORAGE_KEYS.state, JSON.stringify(state));
    }
  } catch {
    // unreadable JSON: the offline fallback keeps what it has
  }
}

/** @param {unknown} server */
function stripConfig(server) {
  if (server === null || typeof server !== 'object') return;
  const record = /** @type {Record<string, unknown>} */ (server);
  for (const field of CONFIG_FIELDS) delete record[field];
}

/**
 * Takes up a saved sign-in, unless it is missing, incomplete or a demo
 * session; in that case the saved state is removed and the login screen stays.
 * Inside the desktop program the token comes from its protected store. The
 * token is not checked with the backend here: the first requests of the
 * application area are its first use.
 * @returns {Promise<boolean>} whether a session was restored
 */
export async function restoreSession() {
  const saved = loadSavedState();
  // Without a saved user there is nothing to restore: the protected store is
  // not even asked.
  const token = saved?.user ? await loadSessionToken(saved) : null;
  // The login screen was usable while the protected store was asked: a
  // sign-in made meanwhile stands.
  if (getAppState().token) return false;
  if (saved?.user && token && !token.startsWith('demo_')) {
    const current = getAppState();
    updateAppState({
      token,
      user: saved.user,
      selectedServer: saved.selectedServer ?? current.selectedServer,
      settings: { ...current.settings, ...(saved.settings ?? {}) },
    });
    setAuthToken(token);
    features.showApp();
    return true;
  }
  clearSavedState();
  features.resetAccountHeader();
  return false;
}

/**
 * Marks the mode pills and the routing select with the restored settings,
 * and shows the restored server (the one Connect uses). No server is
 * chosen, nothing is saved and nothing is announced.
 */
export function showRestoredModes() {
  const { settings, selectedServer } = getAppState();
  if (selectedServer) features.showSelectedServer(selectedServer);
  const vpnMode = settings.vpnMode || 'proxy';
  const routingMode = settings.routingMode || 'rule';
  for (const pill of document.querySelectorAll('#home-vpn-mode-selector .vpn-mode-pill')) {
    pill.classList.toggle('active', pill.getAttribute('data-mode') === vpnMode);
  }
  for (const pill of document.querySelectorAll('#home-routing-mode-selector .vpn-mode-pill')) {
    pill.classList.toggle('active', pill.getAttribute('data-rmode') === routingMode);
  }
  const routingSelect = /** @type {HTMLSelectElement | null} */ (document.getElementById('setting-routing-mode'));
  if (routingSelect) routingSelect.value = routingMode;
  features.refreshModePills();
  features.updateSelectedProtocolLabel();
}
