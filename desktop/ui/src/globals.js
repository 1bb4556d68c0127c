// The page's window globals: the names by which the desktop side (the tray
// menu evaluates "toggleVPN()" and "disconnectVPN()") and scripts reach the
// page. Feature operations are looked up at each call, so a global assigned
// while the module loads runs the feature's body once the feature is there.
import { features } from './ui/features.js';

/** @typedef {import('./ui/features.js').Features} Features */

/** Window globals that are feature operations, by owning feature. */
export const FEATURE_GLOBALS = /** @type {const} */ ({
  account: ['handleLogin', 'handleRegister', 'toggleAuthForm', 'handleLogout'],
  connection: ['toggleVPN', 'disconnectVPN'],
  servers: ['filterServers', 'pingAllServers'],
  updates: ['checkForUpdates'],
  aiChat: ['newConversation', 'sendMessage', 'switchConversation'],
  plans: ['loadMarketplacePlans', 'toggleBillingCycle'],
  payments: [
    'handleSelectPlan', 'handleBuyTokens', 'closeCheckout', 'doClientCheckout', 'openPaymentModal',
    'closePaymentModal', 'switchPaymentMethod', 'previewReceipt', 'confirmManualPayment',
  ],
  accountSections: ['copyReferralCode', 'toggleEditProfile', 'saveProfile'],
  supportChat: ['sendClientSupport', 'toggleMsgText'],
  supportConsole: [
    'selectAdminSupportUser', 'sendAdminSupportReply', 'setAdminSupportFilter', 'setAdminSupportInputMode',
    'claimAdminActiveConversation', 'toggleAdminTransferDropdown', 'transferAdminActiveConversation',
    'closeAdminActiveConversation', 'matchOcrPayment',
  ],
  operatorDashboard: ['adminApprovePayment', 'adminRejectPayment', 'showReceiptLightbox'],
  operatorPages: [
    'adminGoPage', 'adminEditUser', 'adminDeleteUser', 'adminToggleStatus', 'adminToggleAdmin',
    'adminResetPwd', 'adminToggleServer', 'adminDeleteServer', 'adminCancelSub',
  ],
});

/**
 * The one data global: the exchange rates of the plan list, assigned by the
 * plans feature when the backend sends them (absent until then).
 */
export const DATA_GLOBAL = '__exchangeRates';

/**
 * @param {string} name
 * @returns {import('./ui/features.js').Operation}
 */
const operation = (name) => features[/** @type {keyof Features} */ (name)];

/**
 * Assigns every function global to the window.
 * @param {Record<string, (...args: any[]) => unknown>} own the globals of the spine itself
 */
export function assignWindowGlobals(own) {
  const target = /** @type {Record<string, unknown>} */ (/** @type {unknown} */ (globalThis));
  for (const [name, fn] of Object.entries(own)) target[name] = fn;
  for (const names of Object.values(FEATURE_GLOBALS)) {
    for (const name of names) {
      target[name] = (/** @type {any[]} */ ...args) => operation(name)(...args);
    }
  }
}
