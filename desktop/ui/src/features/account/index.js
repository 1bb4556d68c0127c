// Sign-in, registration, the account header and the account's sections of
// the settings page, handed to the page.
import { provideFeatures } from '../../ui/features.js';
import { loadSubscriptionBadge, resetAccountHeader, showApp } from './account-header.js';
import {
  copyReferralCode, installAccountSections, loadPaymentHistory, loadReferrals, rewriteAccountTexts, saveProfile, toggleEditProfile,
} from './account-sections.js';
import { handleLogin, handleRegister, toggleAuthForm } from './auth-forms.js';
import { handleLogout } from './sign-out.js';

export { applyPaymentMethodSwitches } from './account-header.js';
export { clearVpnCredentials, loadVpnCredentials, saveVpnCredentials } from './credentials.js';
export { localizedPlanName } from './plan-name.js';

provideFeatures({
  handleLogin,
  handleRegister,
  toggleAuthForm,
  handleLogout,
  showApp,
  resetAccountHeader,
  loadSubscriptionBadge,
  loadPaymentHistory,
  loadReferrals,
  copyReferralCode,
  toggleEditProfile,
  saveProfile,
  rewriteAccountTexts,
});

installAccountSections();
