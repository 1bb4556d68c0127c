// Wires the controls of the markup to their operations. The markup carries no
// event-handler attributes: every handler is attached here, by id or class,
// and an element that the page lacks is skipped.
import { translate } from '../i18n/index.js';
import { getAppState } from '../state.js';
import { features } from './features.js';
import { navItemOf, switchPage } from './navigation.js';
import { clearCache, wireQuickActions } from './quick-actions.js';
import { openLogs } from './titlebar.js';
import { toast } from './toast.js';

/** Highest the AI chat input grows before it scrolls. */
export const CHAT_INPUT_MAX_HEIGHT = 120;

/**
 * @param {string} id
 * @param {string} type
 * @param {(event: Event, element: HTMLElement) => void} handler
 */
function on(id, type, handler) {
  const element = document.getElementById(id);
  element?.addEventListener(type, (event) => handler(event, element));
}

/**
 * @param {string} selector
 * @param {string} type
 * @param {(event: Event, element: HTMLElement) => void} handler
 */
function onEach(selector, type, handler) {
  for (const element of document.querySelectorAll(selector)) {
    const target = /** @type {HTMLElement} */ (element);
    target.addEventListener(type, (event) => handler(event, target));
  }
}

/**
 * A document-wide click inside an element matching the selector.
 * @param {string} selector
 * @param {(element: HTMLElement) => void} handler
 */
function onClickInside(selector, handler) {
  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target.closest(selector) : null;
    if (target) handler(/** @type {HTMLElement} */ (target));
  });
}

/** Clicks on server cards made by the server list select that server. */
export function wireServerCardClicks() {
  onClickInside('.server-card[data-server-id]', (card) => features.selectServer(card.dataset.serverId));
}

/** @param {string} mode */
const changeConnectionMode = (mode) =>
  features.modeTransition(() => features.setConnectionMode(mode), translate('toast.switching_mode'), () => features.modeFindsServer(mode));

/** @param {string} mode */
const changeRoutingMode = (mode) =>
  features.modeTransition(() => features.setRoutingMode(mode), translate('toast.switching_routing'));

function wireAccountForms() {
  on('login-form', 'submit', (event) => {
    event.preventDefault();
    features.handleLogin();
  });
  on('register-form', 'submit', (event) => {
    event.preventDefault();
    features.handleRegister();
  });
  on('link-to-register', 'click', (event) => {
    event.preventDefault();
    features.toggleAuthForm('register');
  });
  on('link-to-login', 'click', (event) => {
    event.preventDefault();
    features.toggleAuthForm('login');
  });
}

function wireNavigation() {
  onEach('.nav-item[data-page]', 'click', (_event, item) => switchPage(item.dataset.page ?? '', item));
  onEach('.vpn-server-select', 'click', () => switchPage('servers', navItemOf('servers')));
  onEach('.sidebar-user', 'click', () => switchPage('settings', navItemOf('settings')));
  on('sidebar-vpn-mini', 'click', () => switchPage('dashboard', navItemOf('dashboard')));
  onEach('.admin-back-btn', 'click', () => switchPage('admin', document.getElementById('nav-admin')));
}

function wireDashboard() {
  on('vpn-orb', 'click', () => features.toggleVPN());
  on('vpn-connect-btn', 'click', () => features.toggleVPN());
  on('btn-advanced-toggle', 'click', (_event, button) => {
    const panel = document.getElementById('advanced-collapse-panel');
    const expanded = panel?.classList.toggle('expanded') ?? false;
    button.classList.toggle('active', expanded);
  });
  onEach('#home-vpn-mode-selector .vpn-mode-pill', 'click', (_event, pill) => {
    const mode = pill.dataset.mode ?? '';
    const routing = getAppState().settings.routingMode || 'rule';
    if (routing === 'rule' && (mode === 'wg_direct' || mode === 'openvpn')) {
      toast(translate('toast.rule_mode_unsupported'), 'error');
      return;
    }
    changeConnectionMode(mode);
  });
  onEach('#home-routing-mode-selector .vpn-mode-pill', 'click', (_event, pill) => changeRoutingMode(pill.dataset.rmode ?? ''));
  onClickInside('.mode-switch-hint[data-switch-mode]', (hint) => changeConnectionMode(hint.dataset.switchMode ?? ''));
  on('setting-routing-mode', 'change', (_event, select) => changeRoutingMode(/** @type {HTMLSelectElement} */ (select).value));
  wireQuickActions();
}

function wireServersAndChat() {
  on('server-search', 'input', (_event, box) => features.filterServers(/** @type {HTMLInputElement} */ (box).value));
  onEach('#page-servers button[data-i18n="servers.ping_all"]', 'click', () => features.pingAllServers());
  onEach('.btn-new-chat', 'click', () => features.newConversation());
  on('btn-send', 'click', () => features.sendMessage());
  on('chat-input', 'keydown', (event) => {
    const key = /** @type {KeyboardEvent} */ (event);
    if (key.key !== 'Enter' || key.shiftKey || key.isComposing) return;
    event.preventDefault();
    features.sendMessage();
  });
  on('chat-input', 'input', (_event, box) => {
    box.style.height = 'auto';
    box.style.height = `${Math.min(box.scrollHeight, CHAT_INPUT_MAX_HEIGHT)}px`;
  });
}

function wireSupport() {
  const fileInput = /** @type {HTMLInputElement | null} */ (document.getElementById('support-file-input'));
  const preview = document.getElementById('support-attachment-preview');
  const showChosenFile = () => {
    const file = fileInput?.files?.[0];
    const name = document.getElementById('support-attachment-name');
    if (name) name.textContent = file ? file.name : '';
    if (preview) preview.style.display = file ? 'block' : 'none';
  };
  on('btn-support-send', 'click', () => features.sendClientSupport());
  on('btn-support-attach', 'click', () => fileInput?.click());
  fileInput?.addEventListener('change', showChosenFile);
  on('btn-support-remove-attach', 'click', () => {
    if (fileInput) fileInput.value = '';
    showChosenFile();
  });
  on('btn-admin-support-send', 'click', () => features.sendAdminSupportReply());
  onEach('#support-admin-container [data-filter]', 'click', (_event, button) => features.setAdminSupportFilter(button.dataset.filter));
  on('btn-desktop-mode-public', 'click', () => features.setAdminSupportInputMode('public'));
  on('btn-desktop-mode-internal', 'click', () => features.setAdminSupportInputMode('internal'));
  on('admin-support-claim-btn', 'click', () => features.claimAdminActiveConversation());
  on('admin-support-transfer-btn', 'click', (event) => features.toggleAdminTransferDropdown(event));
  on('admin-support-close-btn', 'click', () => features.closeAdminActiveConversation());
}

function wireSettings() {
  onEach('[data-i18n="settings.logout"]', 'click', () => features.handleLogout());
  onEach('[data-i18n="settings.open_logs"]', 'click', () => void openLogs());
  on('btn-clear-cache', 'click', () => clearCache());
  onEach('.profile-edit-toggle', 'click', () => features.toggleEditProfile());
  on('btn-save-profile', 'click', () => features.saveProfile());
  on('btn-copy-referral', 'click', () => features.copyReferralCode());
  on('setting-row-version', 'click', () => features.checkForUpdates(true));
}

function wirePayments() {
  on('mp-payment-modal', 'click', (event, modal) => {
    if (event.target === modal) features.closePaymentModal();
  });
  onEach('.mp-payment-close', 'click', () => features.closePaymentModal());
  on('mp-yearly-toggle', 'change', () => features.toggleBillingCycle());
  on('checkout-modal', 'click', (event, modal) => {
    if (event.target === modal) features.closeCheckout();
  });
  onEach('.modal-close', 'click', () => features.closeCheckout());
  onEach('.mp-qr-btn[data-method]', 'click', (_event, button) => features.switchPaymentMethod(button.dataset.method));
  onEach('.checkout-method[data-method]', 'click', (_event, button) => features.doClientCheckout(button.dataset.method));
  const receiptFile = /** @type {HTMLInputElement | null} */ (document.getElementById('mp-receipt-file'));
  on('mp-receipt-placeholder', 'click', () => receiptFile?.click());
  on('mp-receipt-preview', 'click', () => receiptFile?.click());
  receiptFile?.addEventListener('change', () => features.previewReceipt(receiptFile));
  on('mp-confirm-paid-btn', 'click', () => features.confirmManualPayment());
}

/** Wires every control of the markup. */
export function wireControls() {
  wireAccountForms();
  wireNavigation();
  wireDashboard();
  wireServersAndChat();
  wireSupport();
  wireSettings();
  wirePayments();
}
