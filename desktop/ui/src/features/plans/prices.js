// Prices of plans: every amount the pages show or send for a plan comes from
// here. Amounts are integers in the currency's unit: whole dong for VND,
// hundredths (fen, cents) for CNY and USD.

/** @typedef {'VND' | 'CNY' | 'USD'} Currency */

/**
 * The prices of a plan, monthly, each in its currency's unit; 0 means the
 * plan has no price in that currency.
 * @typedef {object} PlanPrices
 * @property {number} price_cny fen
 * @property {number} price_usd cents
 * @property {number} price_vnd whole dong
 */

/**
 * How much of each currency one US dollar buys.
 * @typedef {object} Rates
 * @property {number} VND
 * @property {number} CNY
 */

/** @type {Readonly<Rates>} */
export const DEFAULT_RATES = Object.freeze({ VND: 25850, CNY: 7.25 });

/** A year is twelve months at 75 %. */
export const YEARLY_MONTHS = 9;

/** @param {boolean} yearly */
export const monthFactor = (yearly) => (yearly ? YEARLY_MONTHS : 1);

/** @param {unknown} value */
const positiveRate = (value) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : null);

/**
 * The rates to compute with: those of an `exchange_rates` record where they
 * are usable, the defaults for a rate that is missing or 0.
 * @param {unknown} [exchangeRates] the plan list's `exchange_rates`, e.g. `__exchangeRates`
 * @returns {Rates}
 */
export function ratesFrom(exchangeRates) {
  const given = /** @type {{ rates?: Record<string, unknown> } | null | undefined} */ (exchangeRates)?.rates;
  return {
    VND: positiveRate(given?.VND) ?? DEFAULT_RATES.VND,
    CNY: positiveRate(given?.CNY) ?? DEFAULT_RATES.CNY,
  };
}

/** The rates of the last plan list that carried them (`__exchangeRates`), else the defaults. */
export const currentRates = () => ratesFrom(/** @type {any} */ (globalThis).__exchangeRates);

/** Halves upward, for the positive amounts of prices. */
const round = (/** @type {number} */ n) => Math.floor(n + 0.5);

/** @param {PlanPrices} plan */
export const isFreePlan = (plan) => plan.price_cny === 0 && plan.price_usd === 0 && plan.price_vnd === 0;

/**
 * The US amount in cents for a period. A plan without a US price gets one
 * through the rates from the price it has: dong first, then yuan.
 * @param {PlanPrices} plan
 * @param {boolean} yearly
 * @param {Rates} rates
 */
function usdCents(plan, yearly, rates) {
  const factor = monthFactor(yearly);
  if (plan.price_usd !== 0) return plan.price_usd * factor;
  if (plan.price_vnd !== 0) return round((plan.price_vnd * factor * 100) / rates.VND);
  if (plan.price_cny !== 0) return round((plan.price_cny * factor) / rates.CNY);
  return 0;
}

/**
 * A plan's amount for a period in a currency's unit. A currency the plan has
 * no price in is converted from the US amount with the rates.
 * @param {PlanPrices} plan
 * @param {boolean} yearly
 * @param {Currency} currency
 * @param {Rates} [rates]
 * @returns {number}
 */
export function planAmount(plan, yearly, currency, rates = DEFAULT_RATES) {
  const factor = monthFactor(yearly);
  const usd = usdCents(plan, yearly, rates);
  if (currency === 'USD') return usd;
  if (currency === 'CNY') return plan.price_cny !== 0 ? plan.price_cny * factor : round(usd * rates.CNY);
  return plan.price_vnd !== 0 ? plan.price_vnd * factor : round((usd * rates.VND) / 100);
}

const VIETNAMESE_GROUPS = new Intl.NumberFormat('vi-VN', { maximumFractionDigits: 0 });

/**
 * The text of a payment amount in a currency's unit: 891.000₫, ¥261 or
 * ¥28.93 (two decimals when the fen are not 0, so that the text matches a
 * receipt to the fen), $35.91; any currency other than VND and CNY reads as
 * US dollars.
 * @param {number} amount
 * @param {string} currency
 * @returns {string}
 */
export function amountText(amount, currency) {
  if (currency === 'VND') return `${VIETNAMESE_GROUPS.format(round(amount))}₫`;
  if (currency === 'CNY') {
    const fen = round(amount);
    return fen % 100 === 0 ? `¥${fen / 100}` : `¥${(fen / 100).toFixed(2)}`;
  }
  return `$${(amount / 100).toFixed(2)}`;
}

/**
 * The text of a plan card's price: as `amountText`, but yuan rounded to
 * whole yuan (halves upward), as the cards show them.
 * @param {number} amount
 * @param {Currency} currency
 */
function cardAmountText(amount, currency) {
  return currency === 'CNY' ? `¥${round(amount / 100)}` : amountText(amount, currency);
}

/**
 * The currency a language shows prices in.
 * @param {string} language
 * @returns {Currency}
 */
export function displayCurrency(language) {
  if (language === 'vi') return 'VND';
  if (language.startsWith('zh')) return 'CNY';
  return 'USD';
}

/** Other currencies shown beside the main price, by display currency. */
const ALSO_SHOWN = /** @type {Readonly<Record<Currency, Currency[]>>} */ ({
  VND: ['USD', 'CNY'],
  CNY: ['USD'],
  USD: ['CNY'],
});

/**
 * @typedef {object} PriceTexts
 * @property {string} main the price in the language's currency
 * @property {string} others "≈ " and the other currencies, " · " between them
 */

/**
 * The price texts of a plan for a period and a language.
 * @param {PlanPrices} plan
 * @param {boolean} yearly
 * @param {string} language
 * @param {Rates} [rates]
 * @returns {PriceTexts}
 */
export function priceTexts(plan, yearly, language, rates = DEFAULT_RATES) {
  const currency = displayCurrency(language);
  const text = (/** @type {Currency} */ c) => cardAmountText(planAmount(plan, yearly, c, rates), c);
  return { main: text(currency), others: `≈ ${ALSO_SHOWN[currency].map(text).join(' · ')}` };
}
