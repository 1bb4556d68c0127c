// The payment history of the settings page: one row per payment with the
// method's icon, the plan, the amount, the method, the date and the status.
import { getPaymentHistory } from '../../api/rest.js';
import { getLanguage, translate } from '../../i18n/index.js';
import { el, fill } from '../../ui/page-rules.js';
import { amountText } from '../plans/prices.js';
import { currentAccountGeneration } from './account-header.js';

const METHOD_ICONS = /** @type {Readonly<Record<string, string>>} */ ({ wechat: '💚', alipay: '💙', vietqr: '🏦', bank_transfer: '🌐' });

/** Status labels by status; any other status shows itself in grey. */
const STATUS_LABELS = /** @type {Readonly<Record<string, [string, string]>>} */ ({
  pending: ['payment.pending', '#f59e0b'],
  completed: ['payment.completed', '#22c55e'],
  rejected: ['payment.rejected', '#ef4444'],
});
const OTHER_STATUS_COLOUR = '#9ca3af';

const DATE_LOCALES = /** @type {Readonly<Record<string, string>>} */ ({
  vi: 'vi-VN', 'zh-CN': 'zh-CN', 'zh-TW': 'zh-TW', ja: 'ja-JP', ko: 'ko-KR', en: 'en-US',
});

/** @param {unknown} value */
const text = (value) => (typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '');

/** @param {string} method */
export const methodIcon = (method) => (Object.hasOwn(METHOD_ICONS, method) ? METHOD_ICONS[method] : '💳');

/**
 * The status label and its colour.
 * @param {string} status
 * @returns {{ label: string, colour: string }}
 */
export function statusLabel(status) {
  if (!Object.hasOwn(STATUS_LABELS, status)) return { label: status, colour: OTHER_STATUS_COLOUR };
  const [key, colour] = STATUS_LABELS[status];
  return { label: translate(key), colour };
}

/**
 * A payment's date in the history's locale: short month, day and year; a
 * text that is no date is shown as it is.
 * @param {string} createdAt
 * @param {string} language
 */
export function historyDate(createdAt, language) {
  const date = new Date(createdAt);
  if (createdAt === '' || Number.isNaN(date.getTime())) return createdAt;
  const locale = Object.hasOwn(DATE_LOCALES, language) ? DATE_LOCALES[language] : language;
  const options = /** @type {const} */ ({ month: 'short', day: 'numeric', year: 'numeric' });
  try {
    return date.toLocaleDateString(locale, options);
  } catch {
    return date.toLocaleDateString('en-US', options);
  }
}

/** @param {any} payment */
function paymentRow(payment) {
  const method = text(payment?.payment_method);
  const amount = Number(payment?.amount_cents);
  const planName = text(payment?.metadata?.plan_name) || 'Payment';
  const status = statusLabel(text(payment?.status));
  const title = el('div', { className: 'payment-history-title', text: `${methodIcon(method)} ${planName} — ${amountText(Number.isFinite(amount) ? amount : 0, text(payment?.currency))}` });
  title.style.overflow = 'hidden';
  title.style.textOverflow = 'ellipsis';
  title.style.whiteSpace = 'nowrap';
  const label = el('span', { className: 'payment-history-status', text: status.label });
  label.style.color = status.colour;
  const info = el('div', { className: 'setting-label' }, title,
    el('span', { className: 'setting-desc', text: `${method} · ${historyDate(text(payment?.created_at), getLanguage())}` }));
  info.style.minWidth = '0';
  return el('div', { className: 'setting-row' }, info, label);
}

/** @param {string} icon @param {string} message */
const emptyBox = (icon, message) => el('div', { className: 'admin-empty', text: `${icon} ${message}` });

/** The payments on screen, kept to be written again in another language. */
let shownPayments = /** @type {unknown[] | null} */ (null);

/**
 * @param {HTMLElement} container
 * @param {unknown[]} payments
 */
function showPayments(container, payments) {
  shownPayments = payments;
  if (payments.length === 0) fill(container, emptyBox('📋', translate('payment.no_records')));
  else fill(container, ...payments.map(paymentRow));
}

/** Loads the history into `settings-payment-history`. */
export async function loadPaymentHistory() {
  const container = document.getElementById('settings-payment-history');
  if (!container) return;
  const generation = currentAccountGeneration();
  try {
    const answer = await getPaymentHistory();
    if (generation !== currentAccountGeneration()) return;
    showPayments(container, answer.code === 0 && Array.isArray(answer.data?.payments) ? answer.data.payments : []);
  } catch (error) {
    console.error('[Settings] payment history failed:', error);
    if (generation !== currentAccountGeneration()) return;
    shownPayments = null;
    fill(container, emptyBox('❌', 'Failed to load'));
  }
}

/** The history on screen, written again in the current language; nothing when none is shown. */
export function rewritePaymentHistory() {
  const container = document.getElementById('settings-payment-history');
  if (container?.hasChildNodes() && shownPayments !== null) showPayments(container, shownPayments);
}
