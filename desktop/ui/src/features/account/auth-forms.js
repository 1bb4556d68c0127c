// The login and register forms and their flows against the backend.
import { getApiBase } from '../../api/endpoints.js';
import { UNREACHABLE_CODE, setAuthToken } from '../../api/request.js';
import { login, register } from '../../api/rest.js';
import { welcomeBack } from '../../i18n/greeting.js';
import { getLanguage, translate } from '../../i18n/index.js';
import { saveSessionToken } from '../../protected-storage.js';
import { saveAppState, updateAppState } from '../../state.js';
import { features } from '../../ui/features.js';
import { toast } from '../../ui/toast.js';
import { showApp } from './account-header.js';
import { saveVpnCredentials } from './credentials.js';

/** Shortest password a registration accepts. */
export const MIN_PASSWORD_LENGTH = 8;

const PASSWORD_FIELDS = ['login-password', 'reg-password', 'reg-password2'];

/** @param {string} id */
const field = (id) => /** @type {HTMLInputElement | null} */ (document.getElementById(id));

/** @param {string} id */
const trimmed = (id) => (field(id)?.value ?? '').trim();

/** @param {string} id */
const asTyped = (id) => field(id)?.value ?? '';

/**
 * A form button while its request is on its way: only a spinner, disabled;
 * afterwards its label again.
 * @param {string} id
 * @param {boolean} busy
 * @param {string} labelKey
 */
function setButtonBusy(id, busy, labelKey) {
  const button = /** @type {HTMLButtonElement | null} */ (document.getElementById(id));
  if (!button) return;
  const content = document.createElement('span');
  if (busy) {
    content.className = 'btn-loader';
  } else {
    content.dataset.i18n = labelKey;
    content.textContent = translate(labelKey);
  }
  button.replaceChildren(content);
  button.disabled = busy;
}

let toldNotRemembered = false;

/**
 * Says once per page life that a sign-in is not kept: the program has no
 * protected store to keep it in (no keyring service runs).
 */
function tellNotRemembered() {
  if (toldNotRemembered) return;
  toldNotRemembered = true;
  toast(translate('login.not_remembered'), 'info');
}

/**
 * Takes up the account of a successful sign-in or registration. The
 * protected store is written without waiting: a keyring that first has to
 * be unlocked must not hold up the application area.
 * @param {{ access_token?: unknown, user?: import('../../state.js').AccountUser }} data
 * @param {string} email
 * @param {string} password
 */
function takeUpAccount(data, email, password) {
  const token = data.access_token ? String(data.access_token) : null;
  setAuthToken(token);
  updateAppState({ token, user: data.user ?? null });
  void saveVpnCredentials(email, password);
  if (token) {
    void saveSessionToken(token).then((kept) => {
      if (!kept) tellNotRemembered();
    });
  }
  saveAppState();
  for (const id of PASSWORD_FIELDS) {
    const input = field(id);
    if (input) input.value = '';
  }
  showApp();
  void features.adoptRunningTunnel();
}

let signingIn = false;

/** Signs in with the login form. */
export async function handleLogin() {
  if (signingIn) return;
  const email = trimmed('login-email');
  const password = asTyped('login-password');
  if (!email || !password) {
    toast(translate('login.fill_required'), 'error');
    return;
  }
  signingIn = true;
  setButtonBusy('login-btn', true, 'login.btn');
  try {
    console.log('[Login] API:', getApiBase(), 'email:', email);
    const answer = await login(email, password);
    // Code and message only: the token and the account stay off the console.
    console.log('[Login] Response:', answer.code, answer.message);
    if (answer.code === 0 && answer.data) {
      takeUpAccount(answer.data, email, password);
      const nickname = answer.data.user?.nickname;
      toast(welcomeBack(nickname ? String(nickname) : undefined), 'success');
    } else if (answer.code === UNREACHABLE_CODE) {
      toast(`❌ ${translate('settings.api_unreachable')}`, 'error');
    } else {
      toast(answer.message || translate('login.failed'), 'error');
    }
  } finally {
    signingIn = false;
    setButtonBusy('login-btn', false, 'login.btn');
  }
}

/** @param {string | null} text shown when given, hidden when null */
function showRegisterError(text) {
  const box = document.getElementById('register-error');
  if (!box) return;
  box.textContent = text ?? '';
  box.style.display = text === null ? 'none' : 'block';
}

let registering = false;

/** Creates an account with the register form. */
export async function handleRegister() {
  if (registering) return;
  const nickname = trimmed('reg-nickname');
  const email = trimmed('reg-email');
  const phone = trimmed('reg-phone');
  const password = asTyped('reg-password');
  const confirmation = asTyped('reg-password2');
  if (!nickname || !email || !password) {
    showRegisterError(translate('login.fill_required'));
    return;
  }
  if (password.length < MIN_PASSWORD_LENGTH) {
    showRegisterError(translate('login.password_min8'));
    return;
  }
  if (password !== confirmation) {
    showRegisterError(translate('login.password_mismatch'));
    return;
  }
  registering = true;
  setButtonBusy('register-btn', true, 'login.reg_btn');
  showRegisterError(null);
  try {
    const answer = await register({ nickname, email, password, phone, language: getLanguage() || 'en' });
    if (answer.code === 0 && answer.data) {
      takeUpAccount(answer.data, email, password);
      toast(`✅ ${translate('login.register_success')}`, 'success');
    } else {
      showRegisterError(answer.message || translate('login.register_failed'));
    }
  } finally {
    registering = false;
    setButtonBusy('register-btn', false, 'login.reg_btn');
  }
}

/**
 * Shows the register form for "register", the login form for anything else.
 * The fields keep their values.
 * @param {string} mode
 */
export function toggleAuthForm(mode) {
  const registering = mode === 'register';
  const loginForm = document.getElementById('login-form');
  const registerForm = document.getElementById('register-form');
  if (loginForm) loginForm.style.display = registering ? 'none' : 'block';
  if (registerForm) registerForm.style.display = registering ? 'block' : 'none';
  const subtitle = document.querySelector('#login-screen .subtitle');
  if (subtitle) {
    const key = registering ? 'login.register_title' : 'login.subtitle';
    // The key goes along, so that a language change relabels it.
    subtitle.setAttribute('data-i18n', key);
    subtitle.textContent = translate(key);
  }
}
