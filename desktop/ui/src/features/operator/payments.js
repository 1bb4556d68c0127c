// Manual payments waiting for an operator: the list with receipts, the
// lightbox, approval and rejection.
import { backendAddress } from '../../api/backend-address.js';
import { getApiBase } from '../../api/endpoints.js';
import { approvePayment, getPendingPayments, rejectPayment } from '../../api/rest.js';
import { translate } from '../../i18n/index.js';
import { el, fill } from '../../ui/page-rules.js';
import { toast } from '../../ui/toast.js';
import { failureText } from '../../utils.js';
import { amountText } from '../plans/prices.js';
import { box, byId, firstText, listOf, reloadDashboard, textOf } from './parts.js';

const METHOD_ICONS = /** @type {Readonly<Record<string, string>>} */ ({ wechat: '💚', alipay: '💙', vietqr: '🏦', bank_transfer: '🌐' });

/**
 * The address of a receipt: a path is taken under the API base; any address
 * passes the page's address check or is refused (null).
 * @param {unknown} value
 * @returns {string | null}
 */
export function receiptAddress(value) {
  if (typeof value === 'string' && value.startsWith('/') && !value.startsWith('//')) return backendAddress(`${getApiBase()}${value}`);
  return backendAddress(value);
}

/**
 * A payment's time with the short month, the day and the time of day.
 * @param {unknown} value
 */
function paymentTime(value) {
  const date = new Date(textOf(value));
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

/** @param {any} payment */
function paymentRow(payment) {
  const id = payment?.id;
  const metadata = payment?.metadata ?? {};
  const amount = typeof payment?.amount_cents === 'number' ? payment.amount_cents : 0;
  const line = `${amountText(amount, textOf(payment?.currency))} · ${firstText('—', metadata.plan_name)} · ${paymentTime(payment?.created_at)}`;
  const note = textOf(metadata.note);
  const receipt = receiptAddress(metadata.receipt_url);
  /** @type {HTMLImageElement | null} */
  let thumb = null;
  if (receipt !== null) {
    thumb = el('img', { className: 'admin-receipt-thumb', onClick: () => showReceiptLightbox(receipt) });
    thumb.title = 'Click to enlarge receipt';
    thumb.alt = '';
    thumb.addEventListener('error', () => {
      if (thumb) thumb.style.display = 'none';
    });
    thumb.src = receipt;
  }
  const approve = el('button', { className: 'admin-action-btn', text: '✅', onClick: () => void adminApprovePayment(id) });
  approve.title = 'Approve';
  const reject = el('button', { className: 'admin-action-btn danger', text: '❌', onClick: () => void adminRejectPayment(id) });
  reject.title = 'Reject';
  return el('div', { className: 'admin-payment' },
    el('span', { className: 'admin-payment-icon', text: METHOD_ICONS[textOf(payment?.payment_method)] ?? '💳' }),
    el('div', { className: 'admin-payment-body' },
      el('div', { className: 'admin-payment-user', text: firstText('User', payment?.user?.nickname, payment?.user?.email) }),
      el('div', { className: 'admin-payment-line', text: line }),
      note !== '' && el('div', { className: 'admin-payment-note', text: `📝 ${note}` })),
    thumb,
    el('div', { className: 'admin-payment-actions' }, approve, reject));
}

/** Loads the pending payments panel. */
export async function loadPendingPayments() {
  const panel = byId('admin-pending-payments');
  try {
    const answer = await getPendingPayments();
    const data = answer.code === 0 ? /** @type {any} */ (answer.data) : null;
    const payments = Array.isArray(data?.payments) ? data.payments : [];
    const count = byId('admin-pending-count');
    if (count) count.textContent = String(payments.length);
    fill(panel, ...(payments.length === 0 ? [box('✅', 'No pending payments')] : payments.map(paymentRow)));
  } catch {
    fill(panel, box('❌', 'Failed to load'));
  }
}

/**
 * Approves a payment after the operator confirms it.
 * @param {unknown} paymentId
 */
export async function adminApprovePayment(paymentId) {
  if (!globalThis.confirm('Approve this payment and activate subscription?')) return;
  try {
    const answer = await approvePayment(/** @type {string | number} */ (paymentId));
    if (answer.code === 0) toast(`✅ ${translate('toast.payment_approved')}`, 'success');
    else toast(firstText('Approval failed', answer.message), 'error');
  } catch (error) {
    toast(`❌ ${failureText(error)}`, 'error');
  }
  void reloadDashboard();
}

/**
 * Rejects a payment with the reason the operator gives; cancelling the
 * prompt rejects nothing.
 * @param {unknown} paymentId
 */
export async function adminRejectPayment(paymentId) {
  const reason = globalThis.prompt('Reject reason (optional):');
  if (reason === null) return;
  try {
    const answer = await rejectPayment(/** @type {string | number} */ (paymentId), reason);
    if (answer.code === 0) toast(translate('toast.payment_rejected'), 'info');
    else toast(firstText('Rejection failed', answer.message), 'error');
  } catch (error) {
    toast(`❌ ${failureText(error)}`, 'error');
  }
  void loadPendingPayments();
}

/**
 * Shows a receipt over the whole window; a click anywhere removes it. An
 * address the page's check refuses shows nothing.
 * @param {unknown} address
 */
export function showReceiptLightbox(address) {
  byId('receipt-lightbox')?.remove();
  const checked = receiptAddress(address);
  if (checked === null) return;
  const image = el('img');
  image.alt = '';
  image.src = checked;
  const overlay = el('div', { className: 'receipt-lightbox' }, image);
  overlay.id = 'receipt-lightbox';
  overlay.addEventListener('click', () => overlay.remove());
  document.body.append(overlay);
}
