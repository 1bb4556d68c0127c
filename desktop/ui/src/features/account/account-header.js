// The switch between the login screen and the application area, the account
// header (sidebar user block and the settings page's account card) with its
// plan badge, and the payment-method switches of the payment modals.
import { getCurrentSubscription, getPaymentMethods } from '../../api/rest.js';
import { translate } from '../../i18n/index.js';
import { getAppState } from '../../state.js';
import { features } from '../../ui/features.js';
import { setText } from '../../ui/page-rules.js';
import { localizedPlanName } from './plan-name.js';

const NO_AVATAR = '👤';
const NO_TEXT = '—';

// Counts sign-outs: a badge or switch answer that arrives after one belongs
// to the account that has left and is dropped.
let accountGeneration = 0;

/** Makes every answer still on its way for the current account stale. */
export function forgetAccountAnswers() {
  accountGeneration += 1;
}

/**
 * @param {string} id
 * @param {string} display
 */
function setDisplay(id, display) {
  const element = document.getElementById(id);
  if (element) element.style.display = display;
}

/** @param {string} text */
function setPlanText(text) {
  setText('sidebar-plan', text);
  setText('settings-plan', text);
}

/** @returns {number} the count of sign-outs so far; an answer begun before one is stale */
export const currentAccountGeneration = () => accountGeneration;

/**
 * Shows the account's name, e-mail and avatar letter in the sidebar and on
 * the settings page's account card.
 * @param {import('../../state.js').AccountUser | null} user
 */
export function showAccountIdentity(user) {
  const nickname = user?.nickname ? String(user.nickname) : '';
  // By code point: a name may begin with a character outside the basic plane.
  const avatar = nickname ? Array.from(nickname)[0].toUpperCase() : NO_AVATAR;
  setText('sidebar-avatar', avatar);
  setText('settings-avatar', avatar);
  setText('sidebar-username', nickname || NO_TEXT);
  setText('settings-name', nickname || NO_TEXT);
  setText('settings-email', user?.email ? String(user.email) : NO_TEXT);
}

/** @param {import('../../state.js').AccountUser | null} user */
function fillAccountHeader(user) {
  showAccountIdentity(user);
  setPlanText(NO_TEXT);
}

/** Puts the account header back to its placeholders. */
export function resetAccountHeader() {
  shownSubscription = undefined;
  for (const id of ['sidebar-avatar', 'settings-avatar']) setText(id, NO_AVATAR);
  for (const id of ['sidebar-username', 'sidebar-plan', 'settings-name', 'settings-email', 'settings-plan']) {
    setText(id, NO_TEXT);
  }
}

/**
 * Starts a loader without waiting for it; its failure stays on the console.
 * @param {string} name
 * @param {() => unknown} loader
 */
function start(name, loader) {
  Promise.resolve()
    .then(loader)
    .catch((error) => console.warn(`[Account] ${name} failed:`, error));
}

/** Shows the application area for the account in the state. */
export function showApp() {
  setDisplay('login-screen', 'none');
  setDisplay('app', 'flex');
  const { user, settings } = getAppState();
  fillAccountHeader(user);
  start('loadSubscriptionBadge', loadSubscriptionBadge);
  // The account sections of the settings page, which may be the page shown.
  start('loadPaymentHistory', () => features.loadPaymentHistory());
  start('loadReferrals', () => features.loadReferrals());
  start('loadServers', () => features.loadServers());
  start('reloadConversations', () => features.reloadConversations());
  const routing = /** @type {HTMLSelectElement | null} */ (document.getElementById('setting-routing-mode'));
  if (routing) routing.value = settings.routingMode || 'rule';
  const vpnMode = /** @type {HTMLSelectElement | null} */ (document.getElementById('setting-vpn-mode'));
  if (vpnMode) vpnMode.value = settings.vpnMode || 'proxy';
  setDisplay('nav-admin', user?.is_admin === true ? '' : 'none');
  start('applyPaymentMethodSwitches', applyPaymentMethodSwitches);
}

/**
 * The subscription record of an answer: its `subscription`, else the data.
 * @param {any} data
 */
const subscriptionOf = (data) => (data?.subscription !== undefined ? data.subscription : data);

/** The subscription record the badge shows (null: no plan), kept to be written again in another language. */
let shownSubscription = /** @type {any} */ (undefined);

/** @param {any} record */
function showSubscription(record) {
  shownSubscription = record;
  setPlanText(record?.status === 'active'
    ? localizedPlanName(record.plan || record.Plan || { name: record.plan_name })
    : translate('marketplace.no_plan'));
}

/** Fills the plan badge from the current subscription. */
export async function loadSubscriptionBadge() {
  if (!document.getElementById('sidebar-plan') && !document.getElementById('settings-plan')) return;
  const generation = accountGeneration;
  try {
    const answer = await getCurrentSubscription();
    if (generation !== accountGeneration) return;
    showSubscription(answer.code === 0 ? subscriptionOf(answer.data) : null);
    setDisplay('settings-plan', '');
  } catch (error) {
    console.error('Failed to load user subscription for UI', error);
    if (generation !== accountGeneration) return;
    shownSubscription = undefined;
    setPlanText(NO_TEXT);
  }
}

/** The badge written again in the current language, when it shows a plan or "no plan". */
export function rewriteSubscriptionBadge() {
  if (shownSubscription !== undefined) showSubscription(shownSubscription);
}

/**
 * Shows or hides the payment-method buttons of both payment modals as the
 * backend has them switched; providers it does not name keep their markup's
 * visibility.
 */
export async function applyPaymentMethodSwitches() {
  const generation = accountGeneration;
  try {
    const answer = await getPaymentMethods();
    if (generation !== accountGeneration || answer.code !== 0 || !answer.data?.methods) return;
    for (const method of answer.data.methods) {
      const provider = String(method?.provider ?? '');
      if (!provider) continue;
      // The provider is backend text: escaped, it can only name a class.
      const cls = CSS.escape(provider);
      for (const button of document.querySelectorAll(`.checkout-method.${cls}, .mp-qr-btn.${cls}`)) {
        /** @type {HTMLElement} */ (button).style.display = method.enabled === true ? '' : 'none';
      }
    }
  } catch (error) {
    console.warn('Failed to load payment methods status', error);
  }
}
