// Everything of the operator console in one chunk, loaded by ./index.js.
import { onSignOut } from '../../state.js';
import { fill } from '../../ui/page-rules.js';
import { resetServersPage } from './servers.js';
import { resetSubscriptionsPage } from './subscriptions.js';
import { resetUsersPage } from './users.js';

export { loadAdminDashboard } from './dashboard.js';
export { adminApprovePayment, adminRejectPayment, showReceiptLightbox } from './payments.js';
export {
  adminDeleteUser, adminEditUser, adminGoPage, adminResetPwd, adminToggleAdmin, adminToggleStatus, loadAdminUsers,
} from './users.js';
export { adminDeleteServer, adminToggleServer, loadAdminServers } from './servers.js';
export { adminCancelSub, loadAdminSessions, loadAdminSubs } from './subscriptions.js';
export { wireConsoleLinks } from './links.js';

/** What the lists and panels showed of one account goes at its sign-out. */
const SHOWN = [
  'admin-user-list', 'admin-user-pagination', 'admin-server-list', 'admin-sub-list', 'admin-session-list',
  'admin-server-load', 'admin-pending-payments', 'admin-email-providers',
];

export function installOperatorConsole() {
  onSignOut(() => {
    for (const id of SHOWN) fill(document.getElementById(id));
    for (const id of ['receipt-lightbox', 'admin-health-overlay', 'admin-edit-dialog', 'admin-password-dialog']) document.getElementById(id)?.remove();
    resetUsersPage();
    resetServersPage();
    resetSubscriptionsPage();
  });
}
