// The support console's receipt reading and its match against the pending
// payments, as tables: what a recognised text gives, which payment a receipt
// takes, and what the confirmation says before an approval.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { findReceiptMatch, matchConfirmation, parseReceipt } from '../../src/features/support-console/receipt.js';

/** Pending payments of two customers: 7 (the conversation's) and 8. */
const PAYMENTS = [
  { id: 'p-none', user_id: 7, amount_cents: 199000, currency: 'VND' },
  { id: 'p-empty', user_id: 7, amount_cents: 199000, currency: 'VND', reference_code: '   ' },
  { id: 'p-long', user_id: 8, user: { nickname: 'Bo', email: 'bo@example.com' }, amount_cents: 199000, currency: 'VND', reference_code: 'QLN-ABC123' },
  { id: 'p-bo-shared', user_id: 8, user: { nickname: 'Bo' }, amount_cents: 150000, currency: 'VND', reference_code: 'SHARED-1' },
  { id: 'p-ann-shared', user: { id: 7, nickname: 'Ann', email: 'ann@example.com' }, amount_cents: 199000, currency: 'VND', reference_code: ' shared-1 ' },
  { id: 'p-bo-only', user_id: 8, amount_cents: 99000, currency: 'VND', reference_code: 'BO-ONLY' },
  { id: 'p-usd', user_id: 7, amount_cents: 799, currency: 'USD', reference_code: 'USD-REF' },
  { id: 'p-cny', user_id: 7, amount_cents: 5900, currency: 'cny', reference_code: 'CNY-REF' },
  'not a record',
  null,
];

describe('recognised receipt text', () => {
  const cases = [
    ['every field', '{"amount":199000,"bank_name":"VCB","reference_code":"REF-1"}', { bankName: 'VCB', amount: 199000, referenceCode: 'REF-1' }],
    ['the amount as numeric text', '{"amount":" 150000 ","reference_code":"R"}', { bankName: '', amount: 150000, referenceCode: 'R' }],
    ['only a bank name', '{"bank_name":"ACB"}', { bankName: 'ACB', amount: null, referenceCode: '' }],
    ['an amount that is no number', '{"amount":"199.000 VND"}', { bankName: '', amount: null, referenceCode: '' }],
    ['a field that is no text', '{"bank_name":{"x":1},"reference_code":["A"],"amount":1}', { bankName: '', amount: 1, referenceCode: '' }],
    ['an empty object', '{}', null],
    ['only other fields', '{"total":5,"amount":null,"bank_name":""}', null],
    ['not JSON', 'Amount: 199000', null],
    ['JSON that is no object', '[{"amount":1}]', null],
    ['a JSON text', '"amount"', null],
    ['nothing', undefined, null],
    ['an object instead of text', { amount: 1 }, null],
  ];
  for (const [name, input, expected] of cases) {
    test(String(name), () => assert.deepEqual(parseReceipt(input), expected));
  }
});

describe('receipt match', () => {
  /** @param {string} code @param {number | null} [amount] */
  const receipt = (code, amount = 199000) => ({ bankName: 'VCB', amount, referenceCode: code });
  // Amount 1 is no pending payment's: those rows test the code alone.
  const cases = [
    ['exact code, another letter case and blanks', receipt(' qln-abc123 '), 'p-long', 'code', true, 'same'],
    ['a shorter code inside another customer\'s code is no match', receipt('ABC123', 1), null],
    ['a longer code than the payment\'s is no match', receipt('QLN-ABC1234', 1), null],
    ['the same code for two users: the conversation customer\'s first', receipt('SHARED-1'), 'p-ann-shared', 'code', false, 'same'],
    ['the same code, the customer\'s amount differs', receipt('shared-1', 150000), 'p-ann-shared', 'code', false, 'differs'],
    ['only another user has the code', receipt('BO-ONLY', 99000), 'p-bo-only', 'code', true, 'same'],
    ['payments without a code are skipped', receipt('', 1), null],
    ['a code of blanks matches no blank code', receipt('   ', 1), null],
    ['another currency is not compared', receipt('USD-REF', 799), 'p-usd', 'code', false, 'other-currency'],
    ['a currency in lower case is still another currency', receipt('CNY-REF', 5900), 'p-cny', 'code', false, 'other-currency'],
    ['a receipt without an amount', receipt('BO-ONLY', null), 'p-bo-only', 'code', true, 'unknown'],
    ['no payment has the code: the customer\'s own payment of the amount', receipt('NOT-KNOWN'), 'p-none', 'amount', false, 'same'],
    ['a receipt without a code: the customer\'s own payment of the amount', receipt(''), 'p-none', 'amount', false, 'same'],
    ['another customer\'s payment is never taken by its amount', receipt('NOT-KNOWN', 99000), null],
    ['the amount in another currency is no amount match', receipt('NOT-KNOWN', 799), null],
    ['a receipt without a known code or amount', receipt('NOT-KNOWN', null), null],
  ];
  for (const [name, given, id, by, otherUser, amount] of cases) {
    test(String(name), () => {
      const match = findReceiptMatch(PAYMENTS, /** @type {any} */ (given), 7);
      if (id === null) assert.equal(match, null);
      else assert.deepEqual({ id: match?.payment.id, by: match?.by, otherUser: match?.otherUser, amount: match?.amount }, { id, by, otherUser, amount });
    });
  }

  test('user ids match as text', () => {
    assert.equal(findReceiptMatch(PAYMENTS, receipt('SHARED-1'), '8')?.payment.id, 'p-bo-shared');
  });
});

describe('match confirmation', () => {
  test('the customer\'s own payment at the receipt\'s amount: no warning', () => {
    const given = { bankName: 'VCB', amount: 199000, referenceCode: 'SHARED-1' };
    const match = /** @type {NonNullable<ReturnType<typeof findReceiptMatch>>} */ (findReceiptMatch(PAYMENTS, given, 7));
    assert.equal(matchConfirmation(match, given, 7), [
      'Found matching pending payment:',
      'Amount: 199,000 VND',
      'Ref:  shared-1 ',
      'User ID: 7 (Ann, ann@example.com)',
      '',
      'Approve and activate subscription?',
    ].join('\n'));
  });

  test('another user\'s payment at another amount: both said before the question', () => {
    const given = { bankName: 'VCB', amount: 150000, referenceCode: 'qln-abc123' };
    const match = /** @type {NonNullable<ReturnType<typeof findReceiptMatch>>} */ (findReceiptMatch(PAYMENTS, given, 7));
    const lines = matchConfirmation(match, given, 7).split('\n');
    assert.equal(lines[3], 'User ID: 8 (Bo, bo@example.com)');
    assert.equal(lines[5], '⚠️ WARNING: this payment belongs to user 8, not to this conversation\'s customer (user 7).');
    assert.equal(lines[7], '⚠️ WARNING: the receipt shows 150,000 VND, but the payment is for 199,000 VND.');
    assert.equal(lines.at(-1), 'Approve and activate subscription?');
  });

  test('another currency: both amounts shown, no comparison claimed', () => {
    const given = { bankName: '', amount: 200000, referenceCode: 'USD-REF' };
    const match = /** @type {NonNullable<ReturnType<typeof findReceiptMatch>>} */ (findReceiptMatch(PAYMENTS, given, 7));
    const text = matchConfirmation(match, given, 7);
    assert.match(text, /^Amount: 7\.99 USD$/m);
    assert.match(text, /The receipt shows 200,000 VND; the payment is in another currency, so the amounts were not compared\./);
    assert.doesNotMatch(text, /WARNING/);
  });

  test('a match by amount says so before the question', () => {
    const given = { bankName: 'VCB', amount: 199000, referenceCode: 'NOT-KNOWN' };
    const match = /** @type {NonNullable<ReturnType<typeof findReceiptMatch>>} */ (findReceiptMatch(PAYMENTS, given, 7));
    assert.equal(matchConfirmation(match, given, 7), [
      'Found matching pending payment:',
      'Amount: 199,000 VND',
      'Ref: ',
      'User ID: 7',
      '',
      'Matched by amount: no pending payment carries the receipt\'s reference code; this is the conversation customer\'s own payment of the receipt\'s amount.',
      '',
      'Approve and activate subscription?',
    ].join('\n'));
  });
});
