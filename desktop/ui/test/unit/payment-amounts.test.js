// The amounts of manual payments as tables: every method × currency ×
// period over the built-in tiers, plans missing the method's price, plans
// with no price at all, the QR address, the modal's price text, the market
// region, the note and the summary, the bank card and the profile changes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { profileChanges } from '../../src/features/account/profile-edit.js';
import {
  manualMethod, marketRegion, modalPriceText, paymentAmount, paymentNote, paymentSummary, priceValue, qrPath,
} from '../../src/features/payments/amounts.js';
import { bankRows, readBankDetails } from '../../src/features/payments/bank-card.js';
import { builtInPlans } from '../../src/features/plans/plan-items.js';
import { amountText, DEFAULT_RATES, ratesFrom } from '../../src/features/plans/prices.js';

/**
 * @param {{ price_cny?: number, price_vnd?: number, price_usd?: number }} prices
 * @param {boolean} [yearly]
 * @returns {import('../../src/features/payments/amounts.js').SelectedPlan}
 */
const selected = (prices, yearly = false) => ({
  id: 'p', name: 'Plan', priceCny: prices.price_cny ?? 0, priceVnd: prices.price_vnd ?? 0, priceUsd: prices.price_usd ?? 0, yearly,
});

const METHODS = /** @type {const} */ (['wechat', 'alipay', 'vietqr', 'bank_transfer', 'payos']);

describe('method currencies', () => {
  const cases = [['wechat', 'CNY'], ['alipay', 'CNY'], ['vietqr', 'VND'], ['bank_transfer', 'USD'], ['payos', 'CNY'], ['toString', 'CNY'], ['__proto__', 'CNY']];
  for (const [method, currency] of cases) test(method, () => assert.equal(manualMethod(method).currency, currency));
  test('hints', () => {
    assert.deepEqual(METHODS.map((m) => manualMethod(m).hintKey), [
      'marketplace.hint_wechat', 'marketplace.hint_alipay', 'marketplace.hint_vietqr', 'marketplace.bank_transfer_hint', 'marketplace.scan_qr',
    ]);
  });
});

describe('amounts of every tier, method and period', () => {
  // Tier, then per method (wechat, alipay, vietqr, bank_transfer, other) the
  // monthly and the yearly amount text.
  /** @type {[number, string[], string[]][]} */
  const TIERS = [
    [2, ['¥29', '¥29', '99.000₫', '$3.99', '¥29'], ['¥261', '¥261', '891.000₫', '$35.91', '¥261']],
    [3, ['¥39', '¥39', '129.000₫', '$5.49', '¥39'], ['¥351', '¥351', '1.161.000₫', '$49.41', '¥351']],
    [4, ['¥59', '¥59', '199.000₫', '$7.99', '¥59'], ['¥531', '¥531', '1.791.000₫', '$71.91', '¥531']],
    [5, ['¥99', '¥99', '349.000₫', '$13.99', '¥99'], ['¥891', '¥891', '3.141.000₫', '$125.91', '¥891']],
    [6, ['¥299', '¥299', '999.000₫', '$39.99', '¥299'], ['¥2691', '¥2691', '8.991.000₫', '$359.91', '¥2691']],
    [7, ['¥1499', '¥1499', '5.200.000₫', '$200.00', '¥1499'], ['¥13491', '¥13491', '46.800.000₫', '$1800.00', '¥13491']],
    [8, ['¥1999', '¥1999', '7.000.000₫', '$280.00', '¥1999'], ['¥17991', '¥17991', '63.000.000₫', '$2520.00', '¥17991']],
  ];
  const tiers = builtInPlans();
  for (const [tier, monthly, yearly] of TIERS) {
    test(`tier ${tier}`, () => {
      const item = tiers[tier - 1];
      for (const [isYearly, texts] of /** @type {const} */ ([[false, monthly], [true, yearly]])) {
        const plan = selected(item, isYearly);
        const shown = METHODS.map((m) => {
          const { currency } = manualMethod(m);
          const amount = paymentAmount(plan, currency, DEFAULT_RATES);
          assert.ok(amount !== null && Number.isInteger(amount) && amount > 0, `${m} amount ${amount}`);
          return amountText(amount, currency);
        });
        assert.deepEqual(shown, texts, isYearly ? 'yearly' : 'monthly');
      }
    });
  }
  test('amounts are in the currency unit: tier 2 yearly', () => {
    const plan = selected(tiers[1], true);
    assert.deepEqual(METHODS.map((m) => paymentAmount(plan, manualMethod(m).currency, DEFAULT_RATES)), [26100, 26100, 891000, 3591, 26100]);
  });
  test('the free tier has no amount in any currency', () => {
    for (const currency of /** @type {const} */ (['CNY', 'VND', 'USD'])) assert.equal(paymentAmount(selected(tiers[0]), currency, DEFAULT_RATES), null);
  });
});

describe('a plan missing the method\'s price goes through the rates, never 0, never another unit', () => {
  const rates = ratesFrom({ rates: { VND: 25000, CNY: 7.2 } });
  /** @type {[string, ReturnType<typeof selected>, string, number | null][]} */
  const cases = [
    // No dong price: 3.99 dollars × 25,000, not the 2,900 fen read as dong.
    ['vietqr without a dong price', selected({ price_cny: 2900, price_usd: 399 }), 'vietqr', 99750],
    ['vietqr without a dong price, yearly', selected({ price_cny: 2900, price_usd: 399 }, true), 'vietqr', 897750],
    // No US price: from the dong price, 99,000 / 25,000 dollars.
    ['bank transfer without a US price', selected({ price_vnd: 99000, price_cny: 2900 }), 'bank_transfer', 396],
    ['bank transfer from yuan alone', selected({ price_cny: 2900 }), 'bank_transfer', 403],
    // No yuan price: 3.99 × 7.2 = 28.728 yuan, to the fen.
    ['wechat without a yuan price', selected({ price_usd: 399 }), 'wechat', 2873],
    ['alipay from dong alone, yearly', selected({ price_vnd: 99000 }, true), 'alipay', 25661],
    ['no price at all', selected({}), 'wechat', null],
    ['no price at all, vietqr', selected({}), 'vietqr', null],
    ['no price at all, bank transfer', selected({}), 'bank_transfer', null],
  ];
  for (const [name, plan, method, expected] of cases) {
    test(name, () => assert.equal(paymentAmount(plan, manualMethod(method).currency, rates), expected));
  }
  test('the yuan text keeps its fen', () => {
    assert.equal(amountText(/** @type {number} */ (paymentAmount(selected({ price_usd: 399 }), 'CNY', rates)), 'CNY'), '¥28.73');
  });
});

describe('the amount text of each currency', () => {
  /** @type {[number, string, string][]} */
  const cases = [
    [891000, 'VND', '891.000₫'],
    [99750, 'VND', '99.750₫'],
    [26100, 'CNY', '¥261'],
    [2873, 'CNY', '¥28.73'],
    [2810, 'CNY', '¥28.10'],
    [3591, 'USD', '$35.91'],
    [400, 'USD', '$4.00'],
    [1234, 'JPY', '$12.34'],
  ];
  for (const [amount, currency, text] of cases) test(`${amount} ${currency}`, () => assert.equal(amountText(amount, currency), text));
});

describe('QR address', () => {
  const rates = DEFAULT_RATES;
  /** @type {[string, string, ReturnType<typeof selected> | null, string][]} */
  const cases = [
    ['vietqr yearly asks for nine dong prices', 'vietqr', selected({ price_vnd: 99000 }, true), '/payment/qr/vietqr?amount=891000'],
    ['vietqr monthly', 'vietqr', selected({ price_vnd: 99000 }), '/payment/qr/vietqr?amount=99000'],
    ['vietqr without a dong price converts the US price', 'vietqr', selected({ price_usd: 399, price_cny: 2900 }), '/payment/qr/vietqr?amount=103142'],
    ['vietqr without a price asks without amount', 'vietqr', selected({}), '/payment/qr/vietqr'],
    ['vietqr without a plan', 'vietqr', null, '/payment/qr/vietqr'],
    ['wechat carries no amount', 'wechat', selected({ price_cny: 2900 }), '/payment/qr/wechat'],
    ['a method id is one path segment', 'a/../b?x', selected({ price_cny: 2900 }), '/payment/qr/a%2F..%2Fb%3Fx'],
  ];
  for (const [name, method, plan, path] of cases) test(name, () => assert.equal(qrPath(method, plan, rates), path));
});

describe('modal price text', () => {
  const plan = selected({ price_cny: 2900, price_vnd: 99000, price_usd: 399 }, true);
  /** @type {[string, ReturnType<typeof selected>, string][]} */
  const cases = [
    ['en', plan, '$35.91'],
    ['vi', plan, '891.000₫'],
    ['zh-CN', plan, '¥261'],
    ['zh-TW', selected({ price_usd: 399 }), '¥28.93'],
    // Vietnamese without a dong price: the US price.
    ['vi', selected({ price_cny: 2900, price_usd: 399 }), '$3.99'],
  ];
  for (const [language, item, text] of cases) test(`${language} ${text}`, () => assert.equal(modalPriceText(item, language, DEFAULT_RATES), text));
});

describe('market region', () => {
  /** @type {[string, string, string][]} */
  const cases = [
    ['en', 'Asia/Ho_Chi_Minh', 'VN'],
    ['en', 'Asia/Saigon', 'VN'],
    ['en', 'Asia/Shanghai', 'CN'],
    ['en', 'Asia/Chongqing', 'CN'],
    ['en', 'Europe/Berlin', 'OTHER'],
    ['en', '', 'OTHER'],
    ['vi', 'Europe/Berlin', 'VN'],
    ['zh-TW', 'Europe/Berlin', 'CN'],
    // The language's China comes before the zone's Vietnam.
    ['zh-CN', 'Asia/Ho_Chi_Minh', 'CN'],
    ['vi', 'Asia/Shanghai', 'CN'],
  ];
  for (const [language, zone, region] of cases) test(`${language} ${zone || 'no zone'}`, () => assert.equal(marketRegion(language, zone), region));
});

describe('note, summary and price arguments', () => {
  test('note with and without a note', () => {
    assert.equal(paymentNote('TX-1', 'paid from work'), 'TX-1 | paid from work');
    assert.equal(paymentNote('TX-1', ''), 'TX-1');
  });
  const english = (/** @type {string} */ key) => key.split('.')[1];
  test('summary with a note', () => {
    assert.equal(paymentSummary({ planName: 'Pro', amount: 2873, currency: 'CNY', reference: 'TX-1', note: 'n' }, english),
      '📋 payment_confirmation\n🏷️ plan: Pro\n💰 amount: ¥28.73\n🔑 ref_code: TX-1\n📝 note: n\n📎 receipt_attached');
  });
  test('summary without a note', () => {
    assert.equal(paymentSummary({ planName: 'Pro', amount: 891000, currency: 'VND', reference: 'TX-1', note: '' }, english),
      '📋 payment_confirmation\n🏷️ plan: Pro\n💰 amount: 891.000₫\n🔑 ref_code: TX-1\n📎 receipt_attached');
  });
  /** @type {[unknown, number][]} */
  const values = [[2900, 2900], ['2900', 2900], [-5, 0], [NaN, 0], [null, 0], [undefined, 0], ['x', 0], [Infinity, 0], [12.6, 13]];
  for (const [value, expected] of values) test(`price argument ${String(value)}`, () => assert.equal(priceValue(value), expected));
});

describe('bank card', () => {
  test('six rows, "—" for what a build leaves unset', () => {
    assert.deepEqual(bankRows(readBankDetails({ bank: ' Example Bank ', swift: 'EXAMPLXX', currencies: '' })), [
      ['🏦 Bank', 'Example Bank'], ['🔑 SWIFT', 'EXAMPLXX'], ['📋 Account', '—'], ['👤 Name', '—'], ['🌍 Country', '—'], ['💱 Currencies', '—'],
    ]);
  });
});

describe('profile changes: only what differs is sent', () => {
  const user = { nickname: 'Ann', email: 'ann@example.com' };
  const form = (/** @type {Partial<{ nickname: string, email: string, currentPassword: string, newPassword: string }>} */ f) => ({
    nickname: '', email: '', currentPassword: '', newPassword: '', ...f,
  });
  /** @type {[string, ReturnType<typeof form>, unknown][]} */
  const cases = [
    ['all empty', form({}), { errorKey: 'toast.no_changes', kind: 'info' }],
    ['unchanged nickname and e-mail', form({ nickname: 'Ann', email: 'ann@example.com' }), { errorKey: 'toast.no_changes', kind: 'info' }],
    ['a new nickname only', form({ nickname: 'Annie', email: 'ann@example.com' }), { changes: { nickname: 'Annie' } }],
    ['a new e-mail', form({ nickname: 'Ann', email: 'a@example.com' }), { changes: { email: 'a@example.com' } }],
    ['a new password without the current one', form({ newPassword: 'longenough' }), { errorKey: 'toast.enter_current_pwd', kind: 'error' }],
    ['a new password of seven characters', form({ currentPassword: 'pw', newPassword: '1234567' }), { errorKey: 'toast.new_pwd_min8', kind: 'error' }],
    ['a password change', form({ nickname: 'Ann', currentPassword: 'pw', newPassword: '12345678' }), { changes: { current_password: 'pw', new_password: '12345678' } }],
  ];
  for (const [name, given, expected] of cases) test(name, () => assert.deepEqual(profileChanges(given, user), expected));
});
