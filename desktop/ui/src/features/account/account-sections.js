// The account's sections of the settings page, and what a sign-out leaves of them.
import { getAppState, onSignOut } from '../../state.js';
import { fill } from '../../ui/page-rules.js';
import { rewriteSubscriptionBadge } from './account-header.js';
import { rewritePaymentHistory } from './payment-history.js';
import { clearProfileEdit } from './profile-edit.js';
import { clearReferrals, rewriteReferrals } from './referrals.js';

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

/**
 * After a language change: the account's texts that code wrote (the plan
 * badge, the payment history, the referral figures) are written again in
 * the new language, from what they show; nothing is asked again, and a
 * section not yet shown stays as it is.
 */
export function rewriteAccountTexts() {
  if (!getAppState().token) return;
  rewriteSubscriptionBadge();
  rewritePaymentHistory();
  rewriteReferrals();
}
