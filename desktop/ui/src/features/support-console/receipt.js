// Receipts that the backend read by text recognition, and their match against
// the pending payments. A payment matches first by its reference code, trimmed
// and compared without letter case; the conversation's own customer comes
// first. When no payment carries the code, only the conversation customer's
// own payment of the receipt's amount in dong is offered, never another
// customer's by amount alone. A match that belongs to someone else, whose
// amount differs from the receipt's in the same currency, or that was found
// by its amount, is said plainly in the confirmation. Receipts are bank
// transfers in Vietnamese dong; amounts are compared only in the same
// currency and unit.
import { amountText } from '../plans/prices.js';
import { isRecord, sameId, text } from './rules.js';

/** The currency of recognised receipts (whole dong). */
export const RECEIPT_CURRENCY = 'VND';

/**
 * A recognised receipt, as the console uses it.
 * @typedef {object} Receipt
 * @property {string} bankName empty when not recognised
 * @property {number | null} amount whole dong; null when not recognised
 * @property {string} referenceCode empty when not recognised
 */

/**
 * A pending payment, in the shape both operator readers share (`payments` in
 * `data`): amounts in the currency's unit, as the plans' prices are.
 * @typedef {object} PendingPayment
 * @property {string | number} id
 * @property {string | number} [user_id]
 * @property {{ id?: string | number, nickname?: string, email?: string }} [user]
 * @property {number} [amount_cents] whole dong for VND, hundredths for CNY and USD
 * @property {string} [currency]
 * @property {string} [reference_code]
 */

/** @param {unknown} value */
function amountOf(value) {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value !== 'string' || value.trim() === '') return null;
  const number = Number(value.trim());
  return Number.isFinite(number) ? number : null;
}

/**
 * The receipt in a message's `ocr_result`: a text holding a JSON object with
 * an amount, a bank name or a reference code. Anything else is no receipt.
 * @param {unknown} ocrResult
 * @returns {Receipt | null}
 */
export function parseReceipt(ocrResult) {
  if (typeof ocrResult !== 'string') return null;
  let parsed;
  try {
    parsed = JSON.parse(ocrResult);
  } catch {
    return null;
  }
  return receiptFrom(parsed);
}

/**
 * The receipt of a recognised object: one with an amount, a bank name or a
 * reference code.
 * @param {unknown} recognised
 * @returns {Receipt | null}
 */
export function receiptFrom(recognised) {
  if (!isRecord(recognised)) return null;
  const has = (/** @type {string} */ key) => recognised[key] !== undefined && recognised[key] !== null && recognised[key] !== '';
  if (!has('amount') && !has('bank_name') && !has('reference_code')) return null;
  return { bankName: text(recognised.bank_name), amount: amountOf(recognised.amount), referenceCode: text(recognised.reference_code) };
}

/** @param {unknown} code */
const comparableCode = (code) => text(code).trim().toLowerCase();

/** @param {PendingPayment} payment */
export const paymentUserId = (payment) => payment.user_id ?? payment.user?.id;

/** @param {unknown} currency */
const currencyOf = (currency) => text(currency).trim().toUpperCase();

/**
 * @typedef {object} ReceiptMatch
 * @property {PendingPayment} payment
 * @property {'code' | 'amount'} by what matched: the reference code, or the
 *   customer's own payment of the receipt's amount when no payment has the code
 * @property {boolean} otherUser the payment is not the conversation customer's
 * @property {'same' | 'differs' | 'other-currency' | 'unknown'} amount against the receipt's;
 *   unknown when either amount is not known
 */

/**
 * The pending payment a receipt matches, or null.
 * @param {unknown[]} payments
 * @param {Receipt} receipt
 * @param {unknown} customerId the conversation's user id
 * @returns {ReceiptMatch | null}
 */
export function findReceiptMatch(payments, receipt, customerId) {
  const records = /** @type {PendingPayment[]} */ (payments.filter(isRecord));
  const code = comparableCode(receipt.referenceCode);
  const candidates = code === '' ? [] : records.filter((payment) => comparableCode(payment.reference_code) === code);
  const own = candidates.find((payment) => sameId(paymentUserId(payment), customerId));
  const payment = own ?? candidates[0];
  if (payment) return { payment, by: 'code', otherUser: own === undefined, amount: amountAgainstReceipt(payment, receipt) };
  const byAmount = records.find((candidate) => sameId(paymentUserId(candidate), customerId) && amountAgainstReceipt(candidate, receipt) === 'same');
  return byAmount ? { payment: byAmount, by: 'amount', otherUser: false, amount: 'same' } : null;
}

/**
 * @param {PendingPayment} payment
 * @param {Receipt} receipt
 * @returns {ReceiptMatch['amount']}
 */
function amountAgainstReceipt(payment, receipt) {
  const amount = amountOf(payment.amount_cents);
  if (receipt.amount === null || amount === null) return 'unknown';
  if (currencyOf(payment.currency) !== RECEIPT_CURRENCY) return 'other-currency';
  return amount === receipt.amount ? 'same' : 'differs';
}

/**
 * The receipt's amount as shown: grouped in the Vietnamese style with ₫.
 * @param {Receipt} receipt
 */
export const receiptAmountText = (receipt) => (receipt.amount === null ? 'N/A' : amountText(receipt.amount, RECEIPT_CURRENCY));

/**
 * An amount in the confirmation: the number grouped in the web view's own
 * locale, a blank and the currency; dong are whole, other currencies are
 * kept in hundredths.
 * @param {number} amount
 * @param {string} currency
 */
function confirmationAmount(amount, currency) {
  const number = currency === RECEIPT_CURRENCY
    ? Math.round(amount).toLocaleString()
    : (amount / 100).toLocaleString(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  return currency === '' ? number : `${number} ${currency}`;
}

/** @param {Receipt} receipt */
const receiptConfirmationAmount = (receipt) => (receipt.amount === null ? 'N/A' : confirmationAmount(receipt.amount, RECEIPT_CURRENCY));

/** @param {PendingPayment} payment */
function paymentAmountText(payment) {
  const amount = amountOf(payment.amount_cents);
  return amount === null ? 'N/A' : confirmationAmount(amount, currencyOf(payment.currency));
}

/** @param {PendingPayment} payment */
function paymentUserText(payment) {
  const id = text(paymentUserId(payment)) || '?';
  const who = [text(payment.user?.nickname), text(payment.user?.email)].filter(Boolean);
  return who.length === 0 ? id : `${id} (${who.join(', ')})`;
}

/**
 * The confirmation asked before a matched payment is approved.
 * @param {ReceiptMatch} match
 * @param {Receipt} receipt
 * @param {unknown} customerId
 */
export function matchConfirmation(match, receipt, customerId) {
  const { payment } = match;
  const lines = [
    'Found matching pending payment:',
    `Amount: ${paymentAmountText(payment)}`,
    `Ref: ${text(payment.reference_code)}`,
    `User ID: ${paymentUserText(payment)}`,
  ];
  if (match.by === 'amount') {
    lines.push('', 'Matched by amount: no pending payment carries the receipt\'s reference code; this is the conversation customer\'s own payment of the receipt\'s amount.');
  }
  if (match.otherUser) {
    lines.push('', `⚠️ WARNING: this payment belongs to user ${text(paymentUserId(payment)) || '?'}, not to this conversation's customer (user ${text(customerId)}).`);
  }
  if (match.amount === 'differs') {
    lines.push('', `⚠️ WARNING: the receipt shows ${receiptConfirmationAmount(receipt)}, but the payment is for ${paymentAmountText(payment)}.`);
  } else if (match.amount === 'other-currency') {
    lines.push('', `The receipt shows ${receiptConfirmationAmount(receipt)}; the payment is in another currency, so the amounts were not compared.`);
  }
  lines.push('', 'Approve and activate subscription?');
  return lines.join('\n');
}
