// What a manual payment shows, asks the QR code for and sends: the method's
// currency, the amount in that currency's unit, the market region that picks
// the first method, and the texts of the note and of the summary posted to
// support. Every amount comes from the price module; none is ever 0.
import { amountText, displayCurrency, monthFactor, planAmount } from '../plans/prices.js';

/** @typedef {import('../plans/prices.js').Currency} Currency */
/** @typedef {import('../plans/prices.js').Rates} Rates */

/**
 * The plan of the open payment modal; prices monthly, in the units of the
 * price module (fen, cents, whole dong).
 * @typedef {object} SelectedPlan
 * @property {string} id
 * @property {string} name display name
 * @property {number} priceCny
 * @property {number} priceVnd
 * @property {number} priceUsd
 * @property {boolean} yearly
 */

/**
 * @typedef {object} ManualMethod
 * @property {Currency} currency
 * @property {string} hintKey dictionary key of the hint below the QR code
 */

/** The manual methods; any other id pays in CNY with the generic hint. */
export const MANUAL_METHODS = /** @type {Readonly<Record<string, ManualMethod>>} */ (Object.freeze({
  wechat: { currency: 'CNY', hintKey: 'marketplace.hint_wechat' },
  alipay: { currency: 'CNY', hintKey: 'marketplace.hint_alipay' },
  vietqr: { currency: 'VND', hintKey: 'marketplace.hint_vietqr' },
  bank_transfer: { currency: 'USD', hintKey: 'marketplace.bank_transfer_hint' },
}));

const OTHER_METHOD = Object.freeze({ currency: /** @type {Currency} */ ('CNY'), hintKey: 'marketplace.scan_qr' });

/**
 * @param {string} method
 * @returns {ManualMethod}
 */
export function manualMethod(method) {
  return Object.hasOwn(MANUAL_METHODS, method) ? MANUAL_METHODS[method] : OTHER_METHOD;
}

/**
 * A price argument as the price module counts it: a whole number of the
 * unit, 0 for anything that is not a usable price.
 * @param {unknown} value
 */
export function priceValue(value) {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  return Number.isFinite(n) && n > 0 ? Math.round(n) : 0;
}

/** @param {SelectedPlan} plan */
const pricesOf = (plan) => ({ price_cny: plan.priceCny, price_usd: plan.priceUsd, price_vnd: plan.priceVnd });

/**
 * The amount of a payment in a currency's unit: the plan's own price in that
 * currency × the month factor, else converted through the rates. None when
 * the plan has no price to derive one from.
 * @param {SelectedPlan} plan
 * @param {Currency} currency
 * @param {Rates} rates
 * @returns {number | null}
 */
export function paymentAmount(plan, currency, rates) {
  const amount = planAmount(pricesOf(plan), plan.yearly, currency, rates);
  return Number.isFinite(amount) && amount > 0 ? Math.round(amount) : null;
}

/**
 * The price shown at the top of the modal, in the language's currency; in
 * Vietnamese a plan without a dong price shows its US price.
 * @param {SelectedPlan} plan
 * @param {string} language
 * @param {Rates} rates
 */
export function modalPriceText(plan, language, rates) {
  let currency = displayCurrency(language);
  if (currency === 'VND' && plan.priceVnd <= 0) currency = 'USD';
  return amountText(planAmount(pricesOf(plan), plan.yearly, currency, rates), currency);
}

/** @param {boolean} yearly */
export const periodKey = (yearly) => (monthFactor(yearly) === 1 ? 'marketplace.month' : 'marketplace.year');

/** @typedef {'CN' | 'VN' | 'OTHER'} MarketRegion */

/**
 * The market region, from the page language and the system time zone.
 * @param {string} language
 * @param {string} timeZone as the web view reports it; may be empty
 * @returns {MarketRegion}
 */
export function marketRegion(language, timeZone) {
  if (language.startsWith('zh') || timeZone.includes('Shanghai') || timeZone.includes('Chongqing')) return 'CN';
  if (language === 'vi' || timeZone.includes('Ho_Chi_Minh') || timeZone.includes('Saigon')) return 'VN';
  return 'OTHER';
}

/** The method a region's modal opens on. */
export const REGION_METHODS = Object.freeze({ CN: 'wechat', VN: 'vietqr', OTHER: 'bank_transfer' });

/**
 * The QR image's address below the API base: "/payment/qr/" and the method,
 * for vietqr with the amount in dong as a query.
 * @param {string} method
 * @param {SelectedPlan | null} plan
 * @param {Rates} rates
 */
export function qrPath(method, plan, rates) {
  const path = `/payment/qr/${encodeURIComponent(method)}`;
  if (method !== 'vietqr' || plan === null) return path;
  const dong = paymentAmount(plan, 'VND', rates);
  return dong === null ? path : `${path}?amount=${dong}`;
}

/**
 * The `note` of a payment: the reference, and " | " with the note when one
 * was entered.
 * @param {string} reference trimmed
 * @param {string} note trimmed
 */
export function paymentNote(reference, note) {
  return note === '' ? reference : `${reference} | ${note}`;
}

/**
 * @typedef {object} SummaryParts
 * @property {string} planName
 * @property {number} amount in the currency's unit
 * @property {Currency} currency
 * @property {string} reference
 * @property {string} note empty when none
 */

/**
 * The summary of a submitted payment that goes into the user's support
 * conversation, one line each.
 * @param {SummaryParts} parts
 * @param {(key: string) => string} translate
 */
export function paymentSummary(parts, translate) {
  const lines = [
    `📋 ${translate('marketplace.payment_confirmation')}`,
    `🏷️ ${translate('marketplace.plan')}: ${parts.planName}`,
    `💰 ${translate('marketplace.amount')}: ${amountText(parts.amount, parts.currency)}`,
    `🔑 ${translate('marketplace.ref_code')}: ${parts.reference}`,
  ];
  if (parts.note !== '') lines.push(`📝 ${translate('marketplace.note')}: ${parts.note}`);
  lines.push(`📎 ${translate('marketplace.receipt_attached')}`);
  return lines.join('\n');
}
