// The receipt match of the operators' support console: the confirmation
// names the payment's user and says plainly when the payment is someone
// else's or its amount differs; only an accepted confirmation approves, the
// payment whose code equals the receipt's or, when none has the code, the
// customer's own payment of the receipt's amount.
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { consoleRig, openConsoleAsOperator, selectConversation, until } from '../support/console-page.js';
import { OPERATOR_TOKEN } from '../support/fixture-console.js';
import { waitForToast, withFreshPage } from '../support/main-page.js';
import { pageTest } from '../support/page-rig.js';
import { settle } from '../support/requests.js';

/** @typedef {import('playwright-core').Page} Page */

/**
 * Answers the next confirmation and gives its text.
 * @param {Page} page
 * @param {boolean} accept
 * @returns {Promise<string>}
 */
function answerConfirmation(page, accept) {
  return new Promise((resolve) => {
    page.once('dialog', async (dialog) => {
      resolve(`${dialog.type()}: ${dialog.message()}`);
      await (accept ? dialog.accept() : dialog.dismiss());
    });
  });
}

/** @param {Page} page */
const clickMatch = (page) => page.click('#admin-support-messages .support-ocr-card .ocr-action-btn >> nth=0');

describe('support console: receipt match', { concurrency: true }, () => {
  const context = consoleRig();

  const approvals = () => context.rig.backend.log.filter((r) => /\/admin\/payments\/[^/]+\/approve$/.test(r.path)).map((r) => r.path.split('/').at(-2));

  pageTest('the customer\'s own payment with the equal code: confirmed, approved, thread reloaded', () =>
    withFreshPage(context.rig, async (page) => {
      await openConsoleAsOperator(page, context.rig.backend);
      await selectConversation(page, context.rig.backend, 7);
      const approvedBefore = approvals().length;
      const threadLoads = context.rig.backend.requestsOf('/admin/support/messages/7').length;
      const asked = answerConfirmation(page, true);
      await clickMatch(page);
      // Bo's "QLN-ANN-77" holds the receipt's code and comes first: it is not taken.
      assert.equal(await asked, [
        'confirm: Found matching pending payment:',
        'Amount: 199,000 VND',
        'Ref: QLN-ANN-7',
        'User ID: 7 (Ann, ann@example.com)',
        '',
        'Approve and activate subscription?',
      ].join('\n'));
      await waitForToast(page, 'Payment matched and approved successfully!');
      assert.deepEqual(approvals().slice(approvedBefore), ['pay-ann']);
      assert.equal(context.rig.backend.requestsOf('/admin/payments/pending').at(-1)?.path, '/api/v1/admin/payments/pending?status=pending');
      await until(() => context.rig.backend.requestsOf('/admin/support/messages/7').length > threadLoads, 'the thread was loaded again');

      // Approved and gone: no payment has the code any more, so Ann's own
      // payment of the same amount, which has no code, is offered by amount.
      const byAmount = answerConfirmation(page, true);
      await clickMatch(page);
      const text = await byAmount;
      assert.match(text, /^Amount: 199,000 VND$/m);
      assert.match(text, /^User ID: 7 \(Ann, ann@example\.com\)$/m);
      assert.match(text, /^Matched by amount: no pending payment carries the receipt's reference code; /m);
      await until(() => approvals().length === approvedBefore + 2, 'the second approval');
      assert.deepEqual(approvals().slice(approvedBefore), ['pay-ann', 'pay-nocode']);

      // Bo's payment of the same amount is never offered to Ann's receipt.
      await clickMatch(page);
      await waitForToast(page, 'No matching pending payment record found. Please verify manually.');
    }));

  pageTest('another customer\'s payment at another amount: the confirmation warns; declined, nothing is approved', () =>
    withFreshPage(context.rig, async (page) => {
      await openConsoleAsOperator(page, context.rig.backend);
      await selectConversation(page, context.rig.backend, 8);
      const approvedBefore = approvals().length;
      const asked = answerConfirmation(page, false);
      await clickMatch(page);
      const text = await asked;
      assert.match(text, /^User ID: 7 \(Ann, ann@example\.com\)$/m);
      assert.match(text, /^⚠️ WARNING: this payment belongs to user 7, not to this conversation's customer \(user 8\)\.$/m);
      assert.match(text, /^⚠️ WARNING: the receipt shows 150,000 VND, but the payment is for 199,000 VND\.$/m);
      assert.ok(text.indexOf('WARNING') < text.indexOf('Approve and activate subscription?'));
      await settle(page);
      assert.deepEqual(approvals().slice(approvedBefore), []);
    }));

  pageTest('a dollar payment: the amounts are not compared; failures of the list and the approval', () =>
    withFreshPage(context.rig, async (page) => {
      context.records.threads.set('9', [
        { direction: 'user_to_admin', content: 'paid', ocr_result: '{"amount":200000,"reference_code":"QLN-CY-9"}' },
      ]);
      await openConsoleAsOperator(page, context.rig.backend);
      await selectConversation(page, context.rig.backend, 9);
      const approvedBefore = approvals().length;
      const asked = answerConfirmation(page, true);
      context.rig.backend.failNext('/admin/payments/pay-usd/approve', { status: 409, message: 'payment already processed' });
      await clickMatch(page);
      const text = await asked;
      assert.match(text, /^Amount: 7\.99 USD$/m);
      assert.match(text, /The receipt shows 200,000 VND; the payment is in another currency, so the amounts were not compared\./);
      assert.doesNotMatch(text, /WARNING/);
      await waitForToast(page, 'payment already processed');
      assert.deepEqual(approvals().slice(approvedBefore), ['pay-usd']);

      context.rig.backend.failNext('/admin/payments/pending', { status: 403, message: 'no' });
      await clickMatch(page);
      await waitForToast(page, 'Failed to fetch pending payments');

      context.records.threads.set('9', [{ direction: 'user_to_admin', content: 'paid', ocr_result: '{"amount":1,"reference_code":"QLN-CY"}' }]);
      await page.click('.support-conv-item[data-user-id="8"]');
      await selectConversation(page, context.rig.backend, 9);
      await clickMatch(page);
      await waitForToast(page, 'No matching pending payment record found. Please verify manually.');
    }));

  pageTest('the window global takes a recognised object and the user id', () =>
    withFreshPage(context.rig, async (page) => {
      await openConsoleAsOperator(page, context.rig.backend);
      const asked = answerConfirmation(page, false);
      await page.evaluate(() => /** @type {any} */ (window).matchOcrPayment({ amount: 199000, reference_code: 'qln-ann-7' }, 7));
      assert.match(await asked, /^User ID: 7 \(Ann, ann@example\.com\)$/m);
    }));

  pageTest('inside the desktop program the console\'s calls go through its HTTP client with the operator\'s token', () =>
    withFreshPage(context.rig, async (page, program) => {
      await openConsoleAsOperator(page, context.rig.backend);
      await selectConversation(page, context.rig.backend, 9);
      await page.click('#admin-support-claim-btn');
      await waitForToast(page, 'Conversation claimed successfully');
      const carried = program.calls.filter((c) => c.cmd === 'native_http_request').map((c) => c.args.input);
      const claim = carried.find((input) => input.url.endsWith('/admin/support/conversations/9/claim'));
      assert.equal(claim?.method, 'POST');
      assert.equal(claim?.headers.Authorization, `Bearer ${OPERATOR_TOKEN}`);
      assert.ok(carried.some((input) => input.url.endsWith('/admin/support/messages/9') && input.method === 'GET'));
    }, { desktop: { 'plugin:window|is_maximized': () => false } }));
});
