// The manual payment modal: the plan and its price, the four methods with
// their QR code or bank card, the receipt (chosen or dropped, images only)
// with its preview, and the submission: upload, `/payment/create`, the
// summary posted to support, then the status polling. A sign-out closes the
// modal, empties it and drops every answer still on its way.
import { backendAddress } from '../../api/backend-address.js';
import { getApiBase } from '../../api/endpoints.js';
import { UNREACHABLE_CODE } from '../../api/request.js';
import { createPayment, sendSupportMessage } from '../../api/rest.js';
import { getLanguage, translate } from '../../i18n/index.js';
import { onSignOut } from '../../state.js';
import { el, fill } from '../../ui/page-rules.js';
import { toast } from '../../ui/toast.js';
import { currentRates } from '../plans/prices.js';
import {
  REGION_METHODS, manualMethod, marketRegion, modalPriceText, paymentAmount, paymentNote, paymentSummary,
  periodKey, priceValue, qrPath,
} from './amounts.js';
import { bankDetails, bankRows } from './bank-card.js';
import { uploadReceipt } from './receipt-upload.js';
import { startPaymentPolling } from './status-polling.js';

/** @typedef {import('./amounts.js').SelectedPlan} SelectedPlan */

const QR_FALLBACK_SIZE = 200;

/** Page state of the modal. */
const modal = {
  method: 'wechat',
  /** @type {SelectedPlan | null} */
  plan: null,
  /** @type {File | null} */
  receipt: null,
  // Counts sign-outs: a step of a submission that resumes after one stops.
  generation: 0,
};

const byId = (/** @type {string} */ id) => document.getElementById(id);
const inputOf = (/** @type {string} */ id) => /** @type {HTMLInputElement | HTMLTextAreaElement | null} */ (byId(id));

/** @param {unknown} file */
const isImage = (file) => file instanceof Blob && file.type.startsWith('image/');

/** The text of a missing amount; no dictionary has it. */
const noAmountText = (/** @type {string} */ currency) => `No price for this plan in ${currency}`;

/**
 * The grey 200 × 200 picture shown where a QR code cannot be loaded. The
 * text is escaped for the picture's markup.
 * @param {string} text
 */
export function qrFallbackPicture(text) {
  const escaped = text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
  const size = QR_FALLBACK_SIZE;
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 ${size} ${size}">`
    + `<rect width="${size}" height="${size}" rx="12" fill="#e5e7eb"/>`
    + `<text x="50%" y="50%" dominant-baseline="middle" text-anchor="middle" font-family="sans-serif" font-size="14" fill="#6b7280">${escaped}</text></svg>`;
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

/** @param {HTMLImageElement} image */
function showQrFallback(image) {
  const picture = qrFallbackPicture(translate('marketplace.qr_unavailable'));
  if (image.src !== picture) image.src = picture;
}

/** @param {string} text @param {boolean} error */
function setHint(text, error) {
  const hint = byId('mp-qr-hint');
  if (!hint) return;
  hint.textContent = text;
  hint.classList.toggle('error', error);
  hint.removeAttribute('data-i18n');
}

function showBankCard() {
  const card = el('div', { className: 'bank-detail-card' },
    ...bankRows(bankDetails).map(([label, value]) =>
      el('div', { className: 'bank-detail-row' },
        el('span', { className: 'bank-detail-label', text: label }),
        el('span', { className: 'bank-detail-value', text: value }))));
  const info = byId('mp-bank-info');
  fill(info, card);
  if (info) info.style.display = '';
}

/**
 * Selects a manual method: its button, its QR code or the bank card, its
 * hint; a method the plan has no amount for says so in the hint.
 * @param {unknown} methodId
 */
export function switchPaymentMethod(methodId) {
  const method = typeof methodId === 'string' ? methodId : String(methodId ?? '');
  modal.method = method;
  for (const button of document.querySelectorAll('.mp-qr-btn')) button.classList.toggle('active', button.classList.contains(method));
  const image = /** @type {HTMLImageElement | null} */ (byId('mp-qr-image'));
  const info = byId('mp-bank-info');
  const { currency, hintKey } = manualMethod(method);
  const rates = currentRates();
  const missing = modal.plan !== null && paymentAmount(modal.plan, currency, rates) === null;
  if (method === 'bank_transfer') {
    if (image) image.style.display = 'none';
    showBankCard();
  } else {
    if (info) info.style.display = 'none';
    if (image) {
      image.style.display = missing ? 'none' : '';
      const address = backendAddress(`${getApiBase()}${qrPath(method, modal.plan, rates)}`);
      if (address === null) showQrFallback(image);
      else image.src = address;
    }
  }
  setHint(missing ? noAmountText(currency) : translate(hintKey), missing);
}

/** The method the modal opens on: the region's, else the first one shown. */
function openingMethod() {
  const timeZone = Intl.DateTimeFormat().resolvedOptions().timeZone ?? '';
  const wanted = REGION_METHODS[marketRegion(getLanguage(), timeZone)];
  const buttons = /** @type {HTMLElement[]} */ ([...document.querySelectorAll('.mp-qr-btn[data-method]')]);
  const shown = buttons.filter((button) => button.style.display !== 'none');
  if (shown.length === 0 || shown.some((button) => button.dataset.method === wanted)) return wanted;
  return shown[0].dataset.method ?? wanted;
}

/**
 * Opens the modal for a plan.
 * @param {unknown} planId
 * @param {unknown} name display name
 * @param {unknown} priceCny fen
 * @param {unknown} yearly
 * @param {unknown} [priceVnd] whole dong
 * @param {unknown} [priceUsd] cents
 */
export function openPaymentModal(planId, name, priceCny, yearly, priceVnd = 0, priceUsd = 0) {
  /** @type {SelectedPlan} */
  const plan = {
    id: String(planId ?? ''),
    name: String(name ?? ''),
    priceCny: priceValue(priceCny),
    priceVnd: priceValue(priceVnd),
    priceUsd: priceValue(priceUsd),
    yearly: yearly === true,
  };
  const planName = byId('mp-payment-plan-name');
  if (planName) planName.textContent = plan.name;
  const price = byId('mp-payment-price');
  if (price) price.textContent = `${modalPriceText(plan, getLanguage(), currentRates())}/${translate(periodKey(plan.yearly))}`;
  const shown = byId('mp-payment-modal');
  if (shown) shown.style.display = 'flex';
  modal.plan = plan;
  const note = inputOf('mp-payment-note');
  if (note) note.value = '';
  switchPaymentMethod(openingMethod());
}

function clearReceipt() {
  modal.receipt = null;
  const preview = /** @type {HTMLImageElement | null} */ (byId('mp-receipt-preview'));
  if (preview) {
    preview.style.display = 'none';
    preview.removeAttribute('src');
  }
  const placeholder = byId('mp-receipt-placeholder');
  if (placeholder) placeholder.style.display = 'flex';
  const file = inputOf('mp-receipt-file');
  if (file) file.value = '';
}

/** Hides the modal and empties it: plan, receipt, reference and note. */
export function closePaymentModal() {
  const shown = byId('mp-payment-modal');
  if (shown) shown.style.display = 'none';
  modal.plan = null;
  clearReceipt();
  for (const id of ['mp-payment-ref', 'mp-payment-note']) {
    const input = inputOf(id);
    if (input) input.value = '';
  }
}

/**
 * Takes a receipt image and previews it; anything else is refused and
 * leaves no receipt.
 * @param {File} file
 */
function takeReceipt(file) {
  modal.receipt = file;
  const generation = modal.generation;
  const reader = new FileReader();
  reader.onload = () => {
    const preview = /** @type {HTMLImageElement | null} */ (byId('mp-receipt-preview'));
    // Only the image just read, as a data address of an image, is shown.
    if (!preview || generation !== modal.generation || modal.receipt !== file) return;
    if (typeof reader.result !== 'string' || !reader.result.startsWith('data:image/')) return;
    preview.src = reader.result;
    preview.style.display = 'block';
    const placeholder = byId('mp-receipt-placeholder');
    if (placeholder) placeholder.style.display = 'none';
  };
  reader.readAsDataURL(file);
}

/**
 * The file chooser's choice: an image is previewed; another file is refused.
 * @param {unknown} input the file input
 */
export function previewReceipt(input) {
  const file = input instanceof HTMLInputElement ? input.files?.[0] : undefined;
  if (!file) return;
  if (!isImage(file)) {
    clearReceipt();
    toast(translate('marketplace.receipt_required'), 'error');
    return;
  }
  takeReceipt(file);
}

/**
 * A file dropped on the receipt zone: an image becomes the file input's
 * file and is previewed; anything else is ignored.
 * @param {DragEvent} event
 */
function dropReceipt(event) {
  const file = event.dataTransfer?.files?.[0];
  if (!file || !isImage(file)) return;
  const input = inputOf('mp-receipt-file');
  if (input instanceof HTMLInputElement && event.dataTransfer) {
    try {
      input.files = event.dataTransfer.files;
    } catch {
      // a web view that cannot hand files over keeps the receipt below
    }
  }
  takeReceipt(file);
}

/** Lets the receipt zone take dropped files. */
export function installReceiptDropZone() {
  const zone = byId('mp-receipt-upload');
  if (!zone || zone.dataset.dropZone === 'on') return;
  zone.dataset.dropZone = 'on';
  for (const type of ['dragenter', 'dragover']) {
    zone.addEventListener(type, (event) => {
      // Without this the web view would not deliver the drop to the page.
      event.preventDefault();
      zone.classList.add('dragover');
    });
  }
  zone.addEventListener('dragleave', () => zone.classList.remove('dragover'));
  zone.addEventListener('drop', (event) => {
    event.preventDefault();
    zone.classList.remove('dragover');
    dropReceipt(/** @type {DragEvent} */ (event));
  });
}

/** @param {string | null} text null: the button's own label */
function setConfirmButton(text) {
  const button = /** @type {HTMLButtonElement | null} */ (byId('mp-confirm-paid-btn'));
  if (!button) return;
  button.disabled = text !== null;
  if (text !== null) {
    button.textContent = text;
    return;
  }
  fill(button, el('span', { text: translate('marketplace.confirm_paid_btn'), data: { i18n: 'marketplace.confirm_paid_btn' } }));
}

/**
 * The submission after the checks: upload, payment, summary, polling.
 * @param {SelectedPlan} plan
 * @param {File} receipt
 * @param {{ method: string, currency: import('./amounts.js').Currency, amount: number, reference: string, note: string }} payment
 */
async function submit(plan, receipt, payment) {
  const generation = modal.generation;
  setConfirmButton(`⏳ ${translate('marketplace.uploading')}...`);
  const upload = await uploadReceipt(receipt);
  if (generation !== modal.generation) return;
  if (!upload.ok) {
    toast(upload.reason === 'network' ? translate('toast.network_error') : upload.message || 'Upload failed', 'error');
    return;
  }
  setConfirmButton(`⏳ ${translate('marketplace.submitting')}...`);
  // No limit of the page's own: a payment the backend creates after the page
  // gave up would be reported as failed, and the user's retry would pay twice.
  const answer = await createPayment({
    plan_id: plan.id,
    payment_method: payment.method,
    amount_cents: payment.amount,
    currency: payment.currency,
    note: paymentNote(payment.reference, payment.note),
    receipt_url: upload.url,
  });
  if (generation !== modal.generation) return;
  if (answer.code !== 0) {
    toast(answer.code === UNREACHABLE_CODE ? translate('toast.network_error') : answer.message || 'Submission failed', 'error');
    return;
  }
  const summary = paymentSummary({ planName: plan.name, amount: payment.amount, currency: payment.currency, reference: payment.reference, note: payment.note }, translate);
  // Its answer and any failure change nothing for the payment.
  sendSupportMessage(summary, upload.address).catch(() => undefined);
  toast(`✅ ${translate('toast.payment_submitted')}`, 'success');
  closePaymentModal();
  const paymentId = answer.data?.payment_id;
  if ((typeof paymentId === 'string' && paymentId !== '') || typeof paymentId === 'number') startPaymentPolling(paymentId);
}

/** Checks and submits the manual payment. */
export async function confirmManualPayment() {
  const plan = modal.plan;
  if (plan === null) {
    toast(translate('toast.no_plan_selected'), 'error');
    return;
  }
  const referenceInput = inputOf('mp-payment-ref');
  const reference = (referenceInput?.value ?? '').trim();
  if (reference === '') {
    toast(translate('marketplace.ref_required'), 'error');
    referenceInput?.focus();
    return;
  }
  const receipt = modal.receipt;
  if (receipt === null) {
    toast(translate('marketplace.receipt_required'), 'error');
    return;
  }
  const button = /** @type {HTMLButtonElement | null} */ (byId('mp-confirm-paid-btn'));
  if (button?.disabled) return;
  const method = modal.method;
  const { currency } = manualMethod(method);
  const amount = paymentAmount(plan, currency, currentRates());
  if (amount === null) {
    toast(noAmountText(currency), 'error');
    return;
  }
  const note = (inputOf('mp-payment-note')?.value ?? '').trim();
  const generation = modal.generation;
  try {
    await submit(plan, receipt, { method, currency, amount, reference, note });
  } catch (error) {
    console.error('[Payment] submission failed:', error);
    if (generation === modal.generation) toast(translate('toast.network_error'), 'error');
  } finally {
    if (generation === modal.generation) setConfirmButton(null);
  }
}

/** The modal's part of a sign-out: closed, emptied, answers dropped. */
export function clearPaymentModal() {
  modal.generation += 1;
  closePaymentModal();
  setConfirmButton(null);
}

/** Once, at start: the QR picture's fallback and the sign-out hook. */
export function installPaymentModal() {
  const image = /** @type {HTMLImageElement | null} */ (byId('mp-qr-image'));
  image?.addEventListener('error', () => showQrFallback(image));
  onSignOut(clearPaymentModal);
}
