// The price module as tables: every built-in tier, both periods, each
// display language, plans missing prices, and missing or zero rates.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { builtInPlans } from '../../src/features/plans/plan-items.js';
import { amountText, DEFAULT_RATES, isFreePlan, planAmount, priceTexts, ratesFrom } from '../../src/features/plans/prices.js';

/**
 * Tier number, then USD, CNY and VND texts monthly, then yearly.
 * @type {[number, string[], string[]][]}
 */
const TIERS = [
  [1, ['$0.00', '¥0', '0₫'], ['$0.00', '¥0', '0₫']],
  [2, ['$3.99', '¥29', '99.000₫'], ['$35.91', '¥261', '891.000₫']],
  [3, ['$5.49', '¥39', '129.000₫'], ['$49.41', '¥351', '1.161.000₫']],
  [4, ['$7.99', '¥59', '199.000₫'], ['$71.91', '¥531', '1.791.000₫']],
  [5, ['$13.99', '¥99', '349.000₫'], ['$125.91', '¥891', '3.141.000₫']],
  [6, ['$39.99', '¥299', '999.000₫'], ['$359.91', '¥2691', '8.991.000₫']],
  [7, ['$200.00', '¥1499', '5.200.000₫'], ['$1800.00', '¥13491', '46.800.000₫']],
  [8, ['$280.00', '¥1999', '7.000.000₫'], ['$2520.00', '¥17991', '63.000.000₫']],
];

const CURRENCIES = /** @type {const} */ (['USD', 'CNY', 'VND']);

/** @param {Partial<import('../../src/features/plans/prices.js').PlanPrices>} prices */
const plan = (prices) => ({ price_cny: 0, price_usd: 0, price_vnd: 0, ...prices });

describe('built-in tiers', () => {
  const tiers = builtInPlans();
  for (const [tier, monthly, yearly] of TIERS) {
    test(`tier ${tier}`, () => {
      const item = tiers[tier - 1];
      CURRENCIES.forEach((currency, i) => {
        assert.equal(amountText(planAmount(item, false, currency), currency), monthly[i], `${currency} monthly`);
        assert.equal(amountText(planAmount(item, true, currency), currency), yearly[i], `${currency} yearly`);
      });
    });
  }
  test('amounts are in the currency unit: tier 2 yearly', () => {
    const item = tiers[1];
    assert.deepEqual(CURRENCIES.map((c) => planAmount(item, true, c)), [3591, 26100, 891000]);
  });
});

describe('price texts by language', () => {
  test('the cards round yuan to whole yuan, halves upward', () => {
    // 3.99 dollars at 7.25 is 28.93 yuan: ¥29 on a card.
    assert.deepEqual(priceTexts(plan({ price_usd: 399 }), false, 'en'), { main: '$3.99', others: '≈ ¥29' });
    assert.deepEqual(priceTexts(plan({ price_usd: 399 }), true, 'zh-CN'), { main: '¥260', others: '≈ $35.91' });
  });
  const tier2 = builtInPlans()[1];
  /** @type {[string, boolean, string, string][]} */
  const cases = [
    ['en', true, '$35.91', '≈ ¥261'],
    ['en', false, '$3.99', '≈ ¥29'],
    ['vi', true, '891.000₫', '≈ $35.91 · ¥261'],
    ['vi', false, '99.000₫', '≈ $3.99 · ¥29'],
    ['zh-CN', true, '¥261', '≈ $35.91'],
    ['zh-TW', false, '¥29', '≈ $3.99'],
    ['de', true, '$35.91', '≈ ¥261'],
    ['ar', false, '$3.99', '≈ ¥29'],
  ];
  for (const [language, yearly, main, others] of cases) {
    test(`${language} ${yearly ? 'yearly' : 'monthly'}`, () => {
      assert.deepEqual(priceTexts(tier2, yearly, language), { main, others });
    });
  }
});

describe('missing prices go through the rates', () => {
  const given = ratesFrom({ rates: { VND: 25000, CNY: 7.2 } });
  /** @type {[string, ReturnType<typeof plan>, boolean, import('../../src/features/plans/prices.js').Rates, [string, string, string]][]} */
  const cases = [
    // 3.99 × 7.25 = 28.9275 yuan, to the fen; 3.99 × 25,850 = 103,141.5 dong, upward.
    ['US price only, default rates', plan({ price_usd: 399 }), false, DEFAULT_RATES, ['$3.99', '¥28.93', '103.142₫']],
    ['US price only, the list\'s rates', plan({ price_usd: 399 }), false, given, ['$3.99', '¥28.73', '99.750₫']],
    ['US price only, yearly', plan({ price_usd: 399 }), true, DEFAULT_RATES, ['$35.91', '¥260.35', '928.274₫']],
    // No US price: from the dong price first, 99,000 / 25,850 dollars.
    ['dong price only', plan({ price_vnd: 99000 }), false, DEFAULT_RATES, ['$3.83', '¥27.77', '99.000₫']],
    ['dong and yuan, no US price', plan({ price_vnd: 99000, price_cny: 2900 }), false, DEFAULT_RATES, ['$3.83', '¥29', '99.000₫']],
    // Then from the yuan price: 29 / 7.25 = 4 dollars.
    ['yuan price only', plan({ price_cny: 2900 }), false, DEFAULT_RATES, ['$4.00', '¥29', '103.400₫']],
    ['yuan price only, yearly', plan({ price_cny: 2900 }), true, DEFAULT_RATES, ['$36.00', '¥261', '930.600₫']],
    ['no price at all', plan({}), false, DEFAULT_RATES, ['$0.00', '¥0', '0₫']],
  ];
  for (const [name, item, yearly, rates, texts] of cases) {
    test(name, () => {
      assert.deepEqual(CURRENCIES.map((c) => amountText(planAmount(item, yearly, c, rates), c)), texts);
    });
  }
});

describe('rates', () => {
  /** @type {[string, unknown, { VND: number, CNY: number }][]} */
  const cases = [
    ['none', undefined, { VND: 25850, CNY: 7.25 }],
    ['null', null, { VND: 25850, CNY: 7.25 }],
    ['without rates', { base: 'USD' }, { VND: 25850, CNY: 7.25 }],
    ['both given', { rates: { VND: 24000, CNY: 7.1 } }, { VND: 24000, CNY: 7.1 }],
    ['zero rates', { rates: { VND: 0, CNY: 0 } }, { VND: 25850, CNY: 7.25 }],
    ['one missing', { rates: { VND: 24000 } }, { VND: 24000, CNY: 7.25 }],
    ['texts and negatives', { rates: { VND: '24000', CNY: -3 } }, { VND: 25850, CNY: 7.25 }],
  ];
  for (const [name, given, expected] of cases) test(name, () => assert.deepEqual(ratesFrom(given), expected));
});

describe('amount texts and the free rule', () => {
  /** @type {[number, string, string][]} */
  const texts = [
    // Yuan show their fen when there are any, so a summary matches the receipt.
    [2900, 'CNY', '¥29'],
    [26100, 'CNY', '¥261'],
    [2850, 'CNY', '¥28.50'],
    [2849, 'CNY', '¥28.49'],
    [5, 'CNY', '¥0.05'],
    [2892.75, 'CNY', '¥28.93'], // a fraction of a fen, halves upward
    [0, 'CNY', '¥0'],
    [1234567, 'VND', '1.234.567₫'],
    [999, 'VND', '999₫'],
    [5, 'USD', '$0.05'],
    [12345, 'EUR', '$123.45'],
  ];
  for (const [amount, currency, text] of texts) test(`${amount} ${currency}`, () => assert.equal(amountText(amount, currency), text));
  test('free only when all three prices are 0', () => {
    assert.equal(isFreePlan(plan({})), true);
    assert.equal(isFreePlan(plan({ price_vnd: 99000 })), false);
    assert.equal(isFreePlan(plan({ price_cny: 1 })), false);
    assert.equal(isFreePlan(plan({ price_usd: 1 })), false);
  });
});
