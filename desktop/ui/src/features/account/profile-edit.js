// The profile edit panel under the account card: nickname, e-mail and a
// password change. Only the fields that differ from the account are sent;
// a success is taken into the state and its saved copy at once, and the
// saved OpenVPN credentials follow a new e-mail or password.
import { UNREACHABLE_CODE } from '../../api/request.js';
import { updateProfile } from '../../api/rest.js';
import { translate } from '../../i18n/index.js';
import { getAppState, saveAppState, updateAppState } from '../../state.js';
import { el, fill } from '../../ui/page-rules.js';
import { toast } from '../../ui/toast.js';
import { currentAccountGeneration, showAccountIdentity } from './account-header.js';
import { loadVpnCredentials, saveVpnCredentials } from './credentials.js';

export const NEW_PASSWORD_MIN = 8;

const PANEL = 'settings-edit-profile';
const FIELDS = /** @type {const} */ (['edit-nickname', 'edit-email', 'edit-current-pw', 'edit-new-pw']);

const input = (/** @type {string} */ id) => /** @type {HTMLInputElement | null} */ (document.getElementById(id));

/** @param {string} id @param {string} value */
function setValue(id, value) {
  const field = input(id);
  if (field) field.value = value;
}

function emptyPasswords() {
  setValue('edit-current-pw', '');
  setValue('edit-new-pw', '');
}

/** @param {boolean} shown */
function showPanel(shown) {
  const panel = document.getElementById(PANEL);
  if (panel) panel.style.display = shown ? '' : 'none';
}

/** Opens the panel with the account's values, or closes it. */
export function toggleEditProfile() {
  const panel = document.getElementById(PANEL);
  if (!panel) return;
  if (panel.style.display !== 'none') {
    showPanel(false);
    return;
  }
  const { user } = getAppState();
  setValue('edit-nickname', user?.nickname ? String(user.nickname) : '');
  setValue('edit-email', user?.email ? String(user.email) : '');
  emptyPasswords();
  showPanel(true);
}

/**
 * The changes to send, or the dictionary key of what is wrong with them.
 * @param {{ nickname: string, email: string, currentPassword: string, newPassword: string }} form
 *   nickname and e-mail trimmed, passwords as typed
 * @param {import('../../state.js').AccountUser | null} user
 * @returns {{ changes: import('../../api/rest.js').ProfileChanges } | { errorKey: string, kind: 'error' | 'info' }}
 */
export function profileChanges(form, user) {
  /** @type {import('../../api/rest.js').ProfileChanges} */
  const changes = {};
  if (form.nickname !== '' && form.nickname !== (user?.nickname ?? '')) changes.nickname = form.nickname;
  if (form.email !== '' && form.email !== (user?.email ?? '')) changes.email = form.email;
  if (form.newPassword !== '') {
    if (form.currentPassword === '') return { errorKey: 'toast.enter_current_pwd', kind: 'error' };
    if (Array.from(form.newPassword).length < NEW_PASSWORD_MIN) return { errorKey: 'toast.new_pwd_min8', kind: 'error' };
    changes.current_password = form.currentPassword;
    changes.new_password = form.newPassword;
  }
  if (Object.keys(changes).length === 0) return { errorKey: 'toast.no_changes', kind: 'info' };
  return { changes };
}

/** @param {boolean} busy */
function setSaveButton(busy) {
  const button = /** @type {HTMLButtonElement | null} */ (document.getElementById('btn-save-profile'));
  if (!button) return;
  button.disabled = busy;
  if (busy) button.textContent = '⏳ Saving...';
  else fill(button, el('span', { text: translate('settings.save_btn'), data: { i18n: 'settings.save_btn' } }));
}

/**
 * The saved OpenVPN credentials after a change of e-mail or password.
 * @param {import('../../api/rest.js').ProfileChanges} changes
 * @param {string} email the account's e-mail after the change
 */
async function followCredentials(changes, email) {
  if (changes.email === undefined && changes.new_password === undefined) return;
  const saved = await loadVpnCredentials();
  const password = changes.new_password ?? saved?.password;
  if (password === undefined) return;
  await saveVpnCredentials(changes.email ?? saved?.email ?? email, password);
}

/** Checks the panel's fields and sends the changes. */
export async function saveProfile() {
  const button = /** @type {HTMLButtonElement | null} */ (document.getElementById('btn-save-profile'));
  if (button?.disabled) return;
  const form = {
    nickname: (input('edit-nickname')?.value ?? '').trim(),
    email: (input('edit-email')?.value ?? '').trim(),
    currentPassword: input('edit-current-pw')?.value ?? '',
    newPassword: input('edit-new-pw')?.value ?? '',
  };
  const outcome = profileChanges(form, getAppState().user);
  if ('errorKey' in outcome) {
    toast(translate(outcome.errorKey), outcome.kind);
    return;
  }
  const { changes } = outcome;
  const generation = currentAccountGeneration();
  setSaveButton(true);
  try {
    const answer = await updateProfile(changes);
    if (generation !== currentAccountGeneration()) return;
    if (answer.code !== 0) {
      toast(answer.code === UNREACHABLE_CODE ? translate('toast.network_error') : answer.message || 'Update failed', 'error');
      return;
    }
    toast(`✅ ${translate('toast.profile_updated')}`, 'success');
    const user = getAppState().user ?? {};
    const updated = {
      ...user,
      ...(changes.nickname !== undefined ? { nickname: changes.nickname } : {}),
      ...(changes.email !== undefined ? { email: changes.email } : {}),
    };
    updateAppState({ user: updated });
    saveAppState();
    showAccountIdentity(updated);
    emptyPasswords();
    showPanel(false);
    // The change is made: a store that cannot follow it is no failure of the save.
    await followCredentials(changes, String(updated.email ?? '')).catch((error) => console.warn('[Settings] saving the credentials failed:', error));
  } catch (error) {
    console.error('[Settings] profile update failed:', error);
    if (generation === currentAccountGeneration()) toast(translate('toast.network_error'), 'error');
  } finally {
    setSaveButton(false);
  }
}

/** The panel's part of a sign-out: closed and emptied. */
export function clearProfileEdit() {
  for (const id of FIELDS) setValue(id, '');
  showPanel(false);
  setSaveButton(false);
}
