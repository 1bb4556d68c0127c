// The quick actions of the dashboard and of the settings page's Network
// Repair section, and Clear Cache.
import { checkPublicIp, flushDns, resetNetwork } from '../bridge.js';
import { translate } from '../i18n/index.js';
import { clearSessionToken } from '../protected-storage.js';
import { updateAppState } from '../state.js';
import { STORAGE_KEYS, removeItems } from '../storage.js';
import { failureText } from '../utils.js';
import { features, requireFeature } from './features.js';
import { toast } from './toast.js';

/**
 * Runs an action for a button: the button shows that it is busy, the outcome
 * is a toast.
 * @param {string} buttonId
 * @param {() => Promise<unknown>} action
 * @param {string} [successText] the action's own result when absent
 */
export async function runQuickAction(buttonId, action, successText) {
  const button = document.getElementById(buttonId);
  if (!button) return;
  button.classList.add('loading');
  try {
    const result = await action();
    toast(`✅ ${successText ?? String(result)}`, 'success');
  } catch (error) {
    toast(`❌ ${failureText(error)}`, 'error');
  } finally {
    button.classList.remove('loading');
  }
}

/** @typedef {{ run: () => Promise<unknown>, successText?: () => string }} QuickAction */

/**
 * The actions by name. A confirmation that is declined ends the action
 * before anything changes, without a toast.
 * @type {Record<'reload' | 'flushDns' | 'checkIp' | 'resetNetwork', QuickAction>}
 */
export const QUICK_ACTIONS = {
  reload: {
    // The cached list stays until the backend answers a new one, which then
    // replaces it; without an answer the page goes on with the cached list.
    async run() {
      if (!(await requireFeature('loadServers')())) throw new Error(translate('settings.network_error'));
    },
    successText: () => translate('quick.reload_success'),
  },
  flushDns: {
    run: () => flushDns(),
    successText: () => translate('quick.flush_success'),
  },
  checkIp: {
    run: () => checkPublicIp().then((ip) => `${translate('quick.your_ip')}: ${ip}`),
  },
  resetNetwork: {
    async run() {
      updateAppState({ vpnState: 'disconnected' });
      features.renderDashboard();
      await resetNetwork();
    },
    successText: () => translate('quick.reset_success'),
  },
};

/** Buttons of the quick actions: dashboard and settings page. */
export const QUICK_ACTION_BUTTONS = /** @type {const} */ ([
  ['btn-reload-config', 'reload'],
  ['btn-settings-reload', 'reload'],
  ['btn-flush-dns', 'flushDns'],
  ['btn-settings-flush', 'flushDns'],
  ['btn-check-ip', 'checkIp'],
  ['btn-settings-checkip', 'checkIp'],
  ['btn-settings-reset', 'resetNetwork'],
]);

/** Wires every quick-action button that the page holds. */
export function wireQuickActions() {
  for (const [id, name] of QUICK_ACTION_BUTTONS) {
    document.getElementById(id)?.addEventListener('click', () => {
      if (name === 'resetNetwork' && !globalThis.confirm(translate('quick.reset_confirm'))) return;
      const action = QUICK_ACTIONS[name];
      void runQuickAction(id, action.run, action.successText?.());
    });
  }
}

/** Time between the Clear Cache notice and the reload. */
export const CLEAR_CACHE_RELOAD_MS = 1000;

/**
 * Removes the cached servers and the saved sign-in, then starts the page
 * afresh. Language, theme, backend address, device and session ids stay.
 */
export function clearCache() {
  if (!globalThis.confirm('Clear all cached data? You will need to sign in again.')) return;
  removeItems(
    STORAGE_KEYS.serversCache,
    STORAGE_KEYS.serversCacheTime,
    STORAGE_KEYS.legacyToken,
    STORAGE_KEYS.legacyUser,
    STORAGE_KEYS.state,
  );
  // Inside the program the token of the saved state is in the protected store.
  void clearSessionToken();
  toast(`✅ ${translate('toast.cache_cleared')}`, 'success');
  setTimeout(() => globalThis.location.reload(), CLEAR_CACHE_RELOAD_MS);
}
