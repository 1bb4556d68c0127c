// The account's sections of the settings page, and what a sign-out leaves of them.
import { onSignOut } from '../../state.js';
import { fill } from '../../ui/page-rules.js';
import { clearProfileEdit } from './profile-edit.js';
import { clearReferrals } from './referrals.js';

export { loadPaymentHistory } from './payment-history.js';
export { copyReferralCode, loadReferrals } from './referrals.js';
export { saveProfile, toggleEditProfile } from './profile-edit.js';

/** Once, at start: a sign-out empties the three sections. */
export function installAccountSections() {
  onSignOut(() => {
    fill(document.getElementById('settings-payment-history'));
    clearReferrals();
    clearProfileEdit();
  });
}
