// The toggles of the settings page: Launch at Startup through the program's
// launch-at-log-on setting, Minimize to Tray and Auto Connect as saved
// settings, and Kill Switch, which this program cannot honour, shown off
// and disabled with a line that says so.
import { invokeCommand, isDesktop } from '../bridge.js';
import { translate } from '../i18n/index.js';
import { getAppState, saveAppState, updateAppState } from '../state.js';
import { failureText } from '../utils.js';
import { toast } from './toast.js';
import { features } from './features.js';

/** @param {string} id */
const toggle = (id) => /** @type {HTMLInputElement | null} */ (document.getElementById(id));

/** @param {Partial<import('../state.js').AppSettings>} changes */
function saveSettings(changes) {
  updateAppState({ settings: { ...getAppState().settings, ...changes } });
  saveAppState();
}

/**
 * Whether the program starts at log-on, as the system reports it; null
 * when it cannot be read.
 * @returns {Promise<boolean | null>}
 */
async function launchAtLogOn() {
  try {
    return Boolean(await invokeCommand('plugin:autostart|is_enabled'));
  } catch (failure) {
    console.warn('[Settings] launch at log-on cannot be read:', failureText(failure));
    return null;
  }
}

/**
 * Launch at Startup: shows the system's state and changes it through
 * `set_auto_start`. After every change the switch shows what the system
 * reports, so a refused change returns it, and the refusal is shown.
 */
async function wireAutostart() {
  const box = toggle('setting-autostart');
  // In a plain browser there is nothing to switch: the markup state stays.
  if (!box || !isDesktop()) return;
  const show = async () => {
    const enabled = await launchAtLogOn();
    if (enabled !== null) box.checked = enabled;
  };
  box.addEventListener('change', async () => {
    try {
      await invokeCommand('set_auto_start', { enabled: box.checked });
    } catch (failure) {
      console.warn('[Settings] set_auto_start failed:', failureText(failure));
      toast(`${translate('settings.autostart')}: ${failureText(failure)}`, 'error');
    }
    await show();
  });
  await show();
}

/** Kill Switch: off, disabled, and a line under its label saying why. */
function showKillSwitchUnavailable() {
  const box = toggle('setting-killswitch');
  if (!box) return;
  box.checked = false;
  box.disabled = true;
  const desc = box.closest('.setting-row')?.querySelector('.setting-desc');
  if (desc) {
    desc.setAttribute('data-i18n', 'settings.killswitch_unavailable');
    desc.textContent = translate('settings.killswitch_unavailable');
  }
}

/** Wires the toggles once, from the restored settings. */
export async function initAppSettings() {
  const { settings } = getAppState();
  for (const [id, key] of /** @type {const} */ ([
    ['setting-tray', 'minimizeToTray'],
    ['setting-autoconnect', 'autoConnect'],
  ])) {
    const box = toggle(id);
    if (!box) continue;
    box.checked = Boolean(settings[key]);
    box.addEventListener('change', () => saveSettings({ [key]: box.checked }));
  }
  showKillSwitchUnavailable();
  await wireAutostart();
}

/**
 * After a restored sign-in with Auto Connect on: connects to the restored
 * server, when nothing is connected yet.
 * @param {boolean} restored whether a saved sign-in was taken up
 */
export function autoConnectAfterRestore(restored) {
  const { settings, selectedServer, vpnState } = getAppState();
  if (!restored || !settings.autoConnect || !selectedServer || vpnState !== 'disconnected') return;
  console.info('[VPN] Auto Connect to the restored server');
  void features.toggleVPN();
}
