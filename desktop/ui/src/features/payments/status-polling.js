// The status of a submitted manual payment, asked every 10 s for at most 30
// minutes, with the marketplace's nav badge while it runs. One polling at a
// time; a sign-out stops it, and an answer that arrives after its polling
// has stopped is dropped, so no account sees another account's outcome.
import { getPaymentStatus } from '../../api/rest.js';
import { translate } from '../../i18n/index.js';
import { features } from '../../ui/features.js';
import { toast } from '../../ui/toast.js';

export const STATUS_POLL_MS = 10_000;
export const STATUS_POLL_LIMIT_MS = 1_800_000;

/** The polling under way: its timers and a serial that stops its answers. */
const polling = {
  /** @type {ReturnType<typeof setInterval> | null} */
  interval: null,
  /** @type {ReturnType<typeof setTimeout> | null} */
  limit: null,
  serial: 0,
};

/** @param {boolean} on */
function showBadge(on) {
  const badge = document.getElementById('marketplace-nav-badge');
  if (!badge) return;
  badge.textContent = on ? '⏳' : '';
  badge.style.display = on ? 'inline' : 'none';
  badge.classList.toggle('pulse', on);
}

/** Stops the polling, if any: both timers, the badge, late answers. */
export function stopPaymentPolling() {
  polling.serial += 1;
  if (polling.interval !== null) clearInterval(polling.interval);
  if (polling.limit !== null) clearTimeout(polling.limit);
  polling.interval = null;
  polling.limit = null;
  showBadge(false);
}

/**
 * Starts a loader without waiting for it; its failure stays on the console.
 * @param {'loadMarketplacePlans' | 'loadPaymentHistory' | 'loadSubscriptionBadge'} name
 */
function reload(name) {
  Promise.resolve()
    .then(() => features[name]())
    .catch((error) => console.warn(`[Payment] ${name} failed:`, error));
}

/**
 * One status request; only a final status of the polling still under way
 * counts.
 * @param {string | number} paymentId
 * @param {number} serial
 */
async function askStatus(paymentId, serial) {
  const answer = await getPaymentStatus(paymentId);
  if (serial !== polling.serial || answer.code !== 0) return;
  const data = answer.data ?? {};
  if (data.status === 'completed') {
    stopPaymentPolling();
    const suffix = data.auto_verified === true ? ` (${translate('payment.auto_verified')})` : '';
    toast(`🎉 ${translate('toast.payment_approved')}${suffix}`, 'success');
    reload('loadMarketplacePlans');
    reload('loadPaymentHistory');
    reload('loadSubscriptionBadge');
  } else if (data.status === 'rejected') {
    stopPaymentPolling();
    const reason = typeof data.reject_reason === 'string' ? data.reject_reason : '';
    toast(`❌ ${translate('toast.payment_rejected')}${reason !== '' ? `: ${reason}` : ''}`, 'error');
    reload('loadPaymentHistory');
  }
}

/**
 * Follows one payment until it is approved or rejected, for at most 30
 * minutes; a polling under way is stopped first.
 * @param {string | number} paymentId
 */
export function startPaymentPolling(paymentId) {
  stopPaymentPolling();
  console.info(`[Payment] Starting status polling for ${paymentId}`);
  showBadge(true);
  const serial = polling.serial;
  // Every 10 s whether or not the last request has answered.
  polling.interval = setInterval(() => {
    askStatus(paymentId, serial).catch((error) => console.warn('[Payment] status check failed:', error));
  }, STATUS_POLL_MS);
  polling.limit = setTimeout(() => {
    stopPaymentPolling();
    console.info('[Payment] Polling timeout (30min), stopped');
  }, STATUS_POLL_LIMIT_MS);
}
