// The gateway checkout: a plan or a token package, a currency and one of six
// methods; the backend answers the gateway's address, which is opened only
// when it is an https address, outside this page (no opener).
import { backendAddress } from '../../api/backend-address.js';
import { checkoutSubscription } from '../../api/rest.js';
import { openUrl } from '../../bridge.js';
import { translate } from '../../i18n/index.js';
import { onSignOut } from '../../state.js';
import { el, fill, isHttpsAddress } from '../../ui/page-rules.js';
import { toast } from '../../ui/toast.js';

/** The checkout item: a plan id or "tokens-" and an amount; a serial drops late answers. */
const checkout = {
  /** @type {string | null} */
  item: null,
  busy: false,
  serial: 0,
};

const byId = (/** @type {string} */ id) => document.getElementById(id);

/** @param {string} item @param {Node} info */
function openCheckout(item, info) {
  checkout.item = item;
  fill(byId('client-checkout-info'), info);
  const shown = byId('checkout-modal');
  if (shown) shown.style.display = 'flex';
}

/** @param {unknown} planId */
export function handleSelectPlan(planId) {
  openCheckout(String(planId ?? ''), el('div', { className: 'checkout-plan-name', text: translate('marketplace.upgrade') }));
}

/** @param {unknown} tokens */
export function handleBuyTokens(tokens) {
  const amount = Number(tokens);
  const count = Number.isFinite(amount) ? amount : 0;
  openCheckout(`tokens-${count}`, el('div', { text: `🪙 ${count.toLocaleString()} tokens` }));
}

/** Hides the modal and forgets the item. */
export function closeCheckout() {
  const shown = byId('checkout-modal');
  if (shown) shown.style.display = 'none';
  checkout.item = null;
}

/**
 * The gateway address of an answer, when it may be opened.
 * @param {unknown} value
 */
function gatewayAddress(value) {
  const address = backendAddress(value);
  return isHttpsAddress(address) ? address : null;
}

/**
 * Starts one checkout with a method.
 * @param {unknown} method
 */
export async function doClientCheckout(method) {
  if (checkout.item === null) {
    closeCheckout();
    return;
  }
  if (checkout.busy) return;
  checkout.busy = true;
  const serial = checkout.serial;
  const select = /** @type {HTMLSelectElement | null} */ (byId('client-checkout-currency'));
  try {
    const answer = await checkoutSubscription(checkout.item, String(method ?? ''), select?.value || 'CNY');
    if (serial !== checkout.serial) return;
    const address = answer.code === 0 ? gatewayAddress(answer.data?.checkout_url) : null;
    if (address !== null) {
      await openUrl(address);
      toast(translate('marketplace.processing'), 'info');
    } else {
      if (answer.code === 0 && answer.data?.checkout_url) console.warn('[Checkout] gateway address refused');
      toast((answer.code !== 0 && answer.message) || translate('marketplace.checkout_failed'), 'error');
    }
  } finally {
    if (serial === checkout.serial) {
      checkout.busy = false;
      closeCheckout();
    }
  }
}

/** The checkout's part of a sign-out. */
function clearCheckout() {
  checkout.serial += 1;
  checkout.busy = false;
  closeCheckout();
}

export function installCheckout() {
  onSignOut(clearCheckout);
}
