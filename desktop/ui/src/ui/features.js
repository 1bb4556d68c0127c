// The seam between the page's spine (boot, navigation, quick actions) and the
// feature modules that fill the pages: the connection controller, server list,
// account, plans, payments, chats and the operator console. Each feature
// module hands its operations over with `provideFeatures` when it loads;
// until then every entry is a placeholder that says so on the console (once)
// and does nothing else, so no control pretends to have worked.

/** @typedef {(...args: any[]) => any} Operation */

/**
 * @typedef {object} Features
 * @property {Operation} handleLogin
 * @property {Operation} handleRegister
 * @property {(mode: string) => void} toggleAuthForm
 * @property {Operation} handleLogout
 * @property {() => void} showApp
 * @property {() => void} resetAccountHeader
 * @property {() => unknown} loadSubscriptionBadge
 * @property {() => void} rewriteAccountTexts after a language change
 * @property {Operation} toggleVPN
 * @property {Operation} disconnectVPN
 * @property {(task: () => unknown, message: string, feasible?: () => boolean) => unknown} modeTransition
 * @property {() => Promise<void>} adoptRunningTunnel shows a tunnel the service holds already
 * @property {(mode: string) => boolean} modeFindsServer whether a server can be had in a mode; says so when not
 * @property {() => unknown} restoreActiveSession reads the saved backend session id
 * @property {(query: string) => void} filterServers
 * @property {Operation} pingAllServers
 * @property {() => unknown} loadServers
 * @property {(id: unknown) => unknown} selectServer
 * @property {(mode: string, announce?: boolean) => unknown} setConnectionMode
 * @property {(mode: string, announce?: boolean) => unknown} setRoutingMode
 * @property {() => void} refreshModePills
 * @property {() => void} updateSelectedProtocolLabel
 * @property {(server: import('../state.js').ServerListItem) => void} showSelectedServer
 * @property {() => void} renderServerListIfLoaded
 * @property {() => void} renderDashboard
 * @property {() => void} updateDuration
 * @property {(manual?: boolean) => unknown} checkForUpdates
 * @property {Operation} newConversation
 * @property {Operation} sendMessage
 * @property {(id: unknown) => unknown} switchConversation
 * @property {() => unknown} reloadConversations
 * @property {Operation} loadMarketplacePlans
 * @property {Operation} toggleBillingCycle
 * @property {() => void} renderPlansIfLoaded
 * @property {Operation} handleSelectPlan
 * @property {Operation} handleBuyTokens
 * @property {Operation} closeCheckout
 * @property {Operation} doClientCheckout
 * @property {Operation} openPaymentModal
 * @property {Operation} closePaymentModal
 * @property {Operation} switchPaymentMethod
 * @property {Operation} previewReceipt
 * @property {Operation} confirmManualPayment
 * @property {() => void} installReceiptDropZone
 * @property {Operation} copyReferralCode
 * @property {Operation} toggleEditProfile
 * @property {Operation} saveProfile
 * @property {() => unknown} loadPaymentHistory
 * @property {() => unknown} loadReferrals
 * @property {Operation} sendClientSupport
 * @property {Operation} toggleMsgText
 * @property {() => unknown} loadSupportPage the customer chat, or the console for an operator
 * @property {() => void} startSupportBackground the unread count timer and the input handlers
 * @property {() => unknown} openSupportConsole starts the operators' console on the support page
 * @property {() => void} closeSupportConsole stops its timers when the page is left
 * @property {Operation} selectAdminSupportUser
 * @property {Operation} sendAdminSupportReply
 * @property {Operation} setAdminSupportFilter
 * @property {Operation} setAdminSupportInputMode
 * @property {Operation} claimAdminActiveConversation
 * @property {Operation} toggleAdminTransferDropdown
 * @property {Operation} transferAdminActiveConversation
 * @property {Operation} closeAdminActiveConversation
 * @property {Operation} matchOcrPayment
 * @property {() => unknown} loadAdminDashboard
 * @property {Operation} adminApprovePayment
 * @property {Operation} adminRejectPayment
 * @property {Operation} showReceiptLightbox
 * @property {() => unknown} loadAdminUsers
 * @property {() => unknown} loadAdminServers
 * @property {() => unknown} loadAdminSubs
 * @property {() => unknown} loadAdminSessions
 * @property {Operation} adminGoPage
 * @property {Operation} adminEditUser
 * @property {Operation} adminDeleteUser
 * @property {Operation} adminToggleStatus
 * @property {Operation} adminToggleAdmin
 * @property {Operation} adminResetPwd
 * @property {Operation} adminToggleServer
 * @property {Operation} adminDeleteServer
 * @property {Operation} adminCancelSub
 */

/** Names of every feature operation, for the placeholders. */
const FEATURE_NAMES = /** @type {const} */ ([
  'handleLogin', 'handleRegister', 'toggleAuthForm', 'handleLogout', 'showApp', 'resetAccountHeader',
  'loadSubscriptionBadge', 'rewriteAccountTexts',
  'toggleVPN', 'disconnectVPN', 'modeTransition', 'adoptRunningTunnel', 'restoreActiveSession',
  'filterServers', 'pingAllServers', 'loadServers', 'selectServer', 'setConnectionMode', 'modeFindsServer', 'setRoutingMode',
  'refreshModePills', 'updateSelectedProtocolLabel', 'showSelectedServer', 'renderServerListIfLoaded',
  'renderDashboard', 'updateDuration', 'checkForUpdates',
  'newConversation', 'sendMessage', 'switchConversation', 'reloadConversations',
  'loadMarketplacePlans', 'toggleBillingCycle', 'renderPlansIfLoaded',
  'handleSelectPlan', 'handleBuyTokens', 'closeCheckout', 'doClientCheckout', 'openPaymentModal',
  'closePaymentModal', 'switchPaymentMethod', 'previewReceipt', 'confirmManualPayment', 'installReceiptDropZone',
  'copyReferralCode', 'toggleEditProfile', 'saveProfile', 'loadPaymentHistory', 'loadReferrals',
  'sendClientSupport', 'toggleMsgText', 'loadSupportPage', 'startSupportBackground',
  'openSupportConsole', 'closeSupportConsole',
  'selectAdminSupportUser', 'sendAdminSupportReply', 'setAdminSupportFilter', 'setAdminSupportInputMode',
  'claimAdminActiveConversation', 'toggleAdminTransferDropdown', 'transferAdminActiveConversation',
  'closeAdminActiveConversation', 'matchOcrPayment',
  'loadAdminDashboard', 'adminApprovePayment', 'adminRejectPayment', 'showReceiptLightbox',
  'loadAdminUsers', 'loadAdminServers', 'loadAdminSubs', 'loadAdminSessions',
  'adminGoPage', 'adminEditUser', 'adminDeleteUser', 'adminToggleStatus', 'adminToggleAdmin', 'adminResetPwd',
  'adminToggleServer', 'adminDeleteServer', 'adminCancelSub',
]);

/** @type {WeakSet<Function>} */
const placeholders = new WeakSet();

/**
 * @param {string} name
 * @returns {Operation}
 */
function placeholder(name) {
  let said = false;
  // Said once: some run on timers, every second.
  const operation = () => {
    if (said) return;
    said = true;
    console.info(`[UI] ${name} not available yet`);
  };
  placeholders.add(operation);
  return operation;
}

/** The current operations; read an entry at the moment of the call. */
export const features = /** @type {Features} */ (
  Object.fromEntries(FEATURE_NAMES.map((name) => [name, placeholder(name)]))
);

/**
 * Installs the operations of a feature module.
 * @param {Partial<Features>} operations
 */
export function provideFeatures(operations) {
  Object.assign(features, operations);
}

/**
 * Whether an operation is still a placeholder.
 * @param {keyof Features} name
 */
export function isPlaceholder(name) {
  return placeholders.has(features[name]);
}

/**
 * An operation whose success would be reported to the user: a placeholder
 * fails instead of pretending.
 * @param {keyof Features} name
 * @returns {Operation}
 */
export function requireFeature(name) {
  if (isPlaceholder(name)) {
    return () => {
      throw new Error(`${name} is not available yet`);
    };
  }
  return features[name];
}
