// The operator console, handed to the page. Its code is a chunk of its own,
// loaded only for a signed-in operator (a user record with `is_admin` true);
// for anybody else every operation does nothing. The backend still decides
// what an account may read or change.
import { getAppState } from '../../state.js';
import { provideFeatures } from '../../ui/features.js';

/** @typedef {typeof import('./console.js')} OperatorConsole */

/** @type {Promise<OperatorConsole> | null} */
let chunk = null;

/** Whether the signed-in user is an operator. */
export const isOperator = () => getAppState().user?.is_admin === true;

function operatorConsole() {
  chunk ??= import('./console.js').then((module) => {
    module.installOperatorConsole();
    return module;
  });
  return chunk;
}

/**
 * An operation of the console that runs only for an operator.
 * @template {keyof OperatorConsole} K
 * @param {K} name
 */
const forOperator = (name) => async (/** @type {any[]} */ ...args) => {
  if (!isOperator()) return undefined;
  const module = await operatorConsole();
  return /** @type {(...a: any[]) => unknown} */ (module[name])(...args);
};

provideFeatures({
  loadAdminDashboard: forOperator('loadAdminDashboard'),
  adminApprovePayment: forOperator('adminApprovePayment'),
  adminRejectPayment: forOperator('adminRejectPayment'),
  showReceiptLightbox: forOperator('showReceiptLightbox'),
  loadAdminUsers: forOperator('loadAdminUsers'),
  loadAdminServers: forOperator('loadAdminServers'),
  loadAdminSubs: forOperator('loadAdminSubs'),
  loadAdminSessions: forOperator('loadAdminSessions'),
  adminGoPage: forOperator('adminGoPage'),
  adminEditUser: forOperator('adminEditUser'),
  adminDeleteUser: forOperator('adminDeleteUser'),
  adminToggleStatus: forOperator('adminToggleStatus'),
  adminToggleAdmin: forOperator('adminToggleAdmin'),
  adminResetPwd: forOperator('adminResetPwd'),
  adminToggleServer: forOperator('adminToggleServer'),
  adminDeleteServer: forOperator('adminDeleteServer'),
  adminCancelSub: forOperator('adminCancelSub'),
});
