// Sign-out: the account leaves the page entirely. The timers that belong to
// it stop (through the sign-out hooks), its state, saved state, token and
// credentials go, and the login screen comes back.
import { setAuthToken } from '../../api/request.js';
import { translate } from '../../i18n/index.js';
import { clearSessionToken } from '../../protected-storage.js';
import { clearSavedState, defaultAppState, getAppState, runSignOutHooks, updateAppState } from '../../state.js';
import { features } from '../../ui/features.js';
import { toast } from '../../ui/toast.js';
import { forgetAccountAnswers, resetAccountHeader } from './account-header.js';
import { clearVpnCredentials } from './credentials.js';

/**
 * Signs out. A tunnel that is up or under way is disconnected first, as the
 * program's exit does, while the backend session can still be closed with
 * the account's token. Settings and the chosen server are the device's, not
 * the account's, and stay for the next sign-in on this page.
 */
export async function handleLogout() {
  const { vpnState } = getAppState();
  if (vpnState === 'connected' || vpnState === 'connecting') await features.disconnectVPN();
  setAuthToken(null);
  forgetAccountAnswers();
  runSignOutHooks();
  const { settings, selectedServer, protocol } = getAppState();
  updateAppState({ ...defaultAppState(), settings, selectedServer, protocol });
  clearSavedState();
  void clearVpnCredentials();
  void clearSessionToken();
  resetAccountHeader();
  features.renderDashboard();
  const app = document.getElementById('app');
  const loginScreen = document.getElementById('login-screen');
  if (app) app.style.display = 'none';
  if (loginScreen) loginScreen.style.display = 'flex';
  const password = /** @type {HTMLInputElement | null} */ (document.getElementById('login-password'));
  if (password) password.value = '';
  toast(translate('settings.logged_out'), 'info');
}
