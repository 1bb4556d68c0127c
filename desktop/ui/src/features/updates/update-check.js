// The update check: the version manifest on the backend host, asked with the
// web view's own fetch, and the update dialog whose Upgrade button opens the
// download address for this system in the system's browser.
import { getSystemInfo, openUrl } from '../../bridge.js';
import { buildSettings } from '../../build-settings.js';
import { translate } from '../../i18n/index.js';
import { toast } from '../../ui/toast.js';
import { isHttpsAddress } from '../../ui/page-rules.js';
import { CURRENT_VERSION, isNewerVersion, manifestAddresses } from './version.js';

/** Time for one manifest address to answer (its head). */
export const MANIFEST_LIMIT_MS = 4000;

/**
 * @typedef {object} VersionManifest
 * @property {string} [version]
 * @property {string} [changelog]
 * @property {string} [url_windows]
 * @property {string} [url_macos]
 * @property {string} [url_linux]
 */

/**
 * The manifest of one address: the parsed body of a 2xx answer; null for
 * another status. A failure (time-out, transport, a body that is not JSON)
 * is thrown.
 * @param {string} address
 * @returns {Promise<unknown>}
 */
async function fetchManifest(address) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(new Error(`no answer within ${MANIFEST_LIMIT_MS} ms`)), MANIFEST_LIMIT_MS);
  let response;
  try {
    response = await fetch(address, { signal: abort.signal, cache: 'no-store' });
  } finally {
    clearTimeout(timer);
  }
  if (response.status < 200 || response.status > 299) return null;
  return response.json();
}

/** @returns {Promise<VersionManifest | null>} */
async function findManifest() {
  for (const address of manifestAddresses(buildSettings.backendHost, buildSettings.updateManifest)) {
    try {
      const manifest = await fetchManifest(address);
      if (manifest !== null) return /** @type {VersionManifest} */ (manifest);
    } catch (error) {
      console.warn(`Failed to fetch version from ${address}:`, error);
    }
  }
  return null;
}

/**
 * Checks for a newer version. A manual check also says when there is none
 * and when the check failed. Never fails.
 * @param {boolean} [manual]
 */
export async function checkForUpdates(manual = false) {
  try {
    if (manual) toast('🔍 Checking for updates...', 'info');
    const manifest = await findManifest();
    const version = manifest && typeof manifest === 'object' && typeof manifest.version === 'string' ? manifest.version : '';
    if (!manifest || version === '') {
      if (manual) toast('❌ Failed to check for updates. Please check your internet connection.', 'error');
      return;
    }
    if (isNewerVersion(CURRENT_VERSION, version)) showUpdateModal(manifest);
    else if (manual) toast(`✅ ${translate('toast.up_to_date')} (v${CURRENT_VERSION})`, 'success');
  } catch (error) {
    console.warn('[Update] check failed:', error);
  }
}

/**
 * The download address for this system: Windows unless the system says it
 * is macOS or Linux.
 * @param {VersionManifest} manifest
 */
async function downloadAddress(manifest) {
  let address = manifest.url_windows;
  try {
    const os = String((await getSystemInfo())?.os ?? '').toLowerCase();
    if (os.includes('mac') || os.includes('darwin')) address = manifest.url_macos;
    else if (os.includes('linux')) address = manifest.url_linux;
  } catch (error) {
    console.warn('Failed to detect OS, defaulting to Windows download:', error);
  }
  return address;
}

/**
 * Upgrade: the download address is handed to the system's browser only when
 * it is an absolute https address.
 * @param {VersionManifest} manifest
 */
async function upgrade(manifest) {
  const address = await downloadAddress(manifest);
  if (address === undefined || address === null || address === '') return;
  if (!isHttpsAddress(address)) {
    console.warn('[Update] download address refused, not an absolute https address:', String(address));
    return;
  }
  await openUrl(address);
}

/**
 * Fills the update dialog from a manifest and shows it.
 * @param {VersionManifest} manifest
 */
export function showUpdateModal(manifest) {
  const modal = document.getElementById('update-modal');
  const subtitle = document.getElementById('update-subtitle');
  const notes = document.getElementById('update-changelog-text');
  const upgradeButton = document.getElementById('update-btn-upgrade');
  const later = document.getElementById('update-btn-later');
  if (!modal || !subtitle || !notes || !upgradeButton || !later) return;
  const hide = () => {
    modal.style.display = 'none';
  };
  subtitle.textContent = `${translate('update.subtitle_avail')} v${String(manifest.version)} ${translate('update.subtitle_current')} v${CURRENT_VERSION}.`;
  const changelog = typeof manifest.changelog === 'string' ? manifest.changelog : '';
  notes.textContent = changelog || 'No release notes provided.';
  // Set anew on each showing, so a button never acts twice.
  later.onclick = hide;
  upgradeButton.onclick = () => {
    hide();
    upgrade(manifest).catch((error) => console.warn('[Update] opening the download failed:', error));
  };
  modal.style.display = 'flex';
}
