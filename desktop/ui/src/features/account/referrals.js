// The referral programme of the settings page: the code with its copy
// button, the three figures and the referred users.
import { getReferrals } from '../../api/rest.js';
import { translate } from '../../i18n/index.js';
import { el, fill } from '../../ui/page-rules.js';
import { toast } from '../../ui/toast.js';
import { currentAccountGeneration } from './account-header.js';

const NO_CODE = '—';

/** @param {unknown} value */
const text = (value) => (typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '');

/** @param {unknown} value */
const count = (value) => {
  const n = Number(value);
  return Number.isFinite(n) ? Math.trunc(n) : 0;
};

/**
 * One figure: an icon, the number in bold and its word.
 * @param {string} icon
 * @param {string} number
 * @param {string} word
 */
const figure = (icon, number, word) => el('span', { className: 'referral-figure' }, `${icon} `, el('b', { text: number }), ` ${word}`);

/** @param {any} user */
function referredRow(user) {
  return el('div', { className: 'setting-row' },
    el('span', { text: `${user?.has_subscription === true ? '✅' : '⚪'} ${text(user?.nickname)}` }),
    el('span', { className: 'setting-desc', text: text(user?.created_at) }));
}

/** The record on screen, kept to be written again in another language. */
let shownRecord = /** @type {any} */ (null);

/** Loads the code and the figures. */
export async function loadReferrals() {
  const generation = currentAccountGeneration();
  try {
    const answer = await getReferrals();
    if (generation !== currentAccountGeneration()) return;
    showReferrals(answer.code === 0 && answer.data && typeof answer.data === 'object' ? answer.data : {});
  } catch (error) {
    console.error('[Settings] referrals failed:', error);
    if (generation !== currentAccountGeneration()) return;
    shownRecord = null;
    fill(document.getElementById('settings-referral-stats'), el('div', { className: 'admin-empty', text: '❌ Failed' }));
  }
}

/** The figures on screen, written again in the current language; nothing when none are shown. */
export function rewriteReferrals() {
  if (document.getElementById('settings-referral-stats')?.hasChildNodes() && shownRecord !== null) showReferrals(shownRecord);
}

/** @param {any} record */
function showReferrals(record) {
  shownRecord = record;
  const code = document.getElementById('settings-referral-code');
  const stats = document.getElementById('settings-referral-stats');
  if (code) code.textContent = text(record.referral_code) || NO_CODE;
  const total = count(record.total_referred);
  if (total === 0) {
    fill(stats, el('div', { className: 'admin-empty', text: `👥 ${translate('settings.no_referrals')}` }));
    return;
  }
  const users = Array.isArray(record.referred_users) ? record.referred_users : [];
  fill(stats,
    el('div', { className: 'referral-figures' },
      figure('👥', String(total), translate('settings.referred')),
      figure('✅', String(count(record.active_subs)), translate('settings.ref_active')),
      figure('🎁', `+${count(record.reward_days)}`, translate('settings.reward_days'))),
    ...users.map(referredRow));
}

/** Copies the code shown, when there is one. */
export async function copyReferralCode() {
  const shown = document.getElementById('settings-referral-code')?.textContent ?? '';
  if (shown === '' || shown === NO_CODE) return;
  try {
    await navigator.clipboard.writeText(shown);
    toast(`📋 ${translate('toast.referral_copied')}`, 'success');
  } catch (error) {
    console.warn('[Settings] copying the referral code failed:', error);
  }
}

/** The sections' part of a sign-out: nothing of the account stays. */
export function clearReferrals() {
  shownRecord = null;
  const code = document.getElementById('settings-referral-code');
  if (code) code.textContent = NO_CODE;
  fill(document.getElementById('settings-referral-stats'));
}
