// The status polling of a submitted payment with a fake clock, against the
// fixture backend in a plain browser and with the stand-in desktop program:
// approved with and without the auto-verification suffix (plans, history and
// badge reloaded), rejected with and without a reason.
import assert from 'node:assert/strict';
import { toastTexts, waitForToast } from '../support/main-page.js';
import { advance } from '../support/requests.js';
import { badge, describeInBothModes, IDLE, onePoll, POLL_MS, POLLING, submitPayment, until, withPaymentPage } from '../support/payment-page.js';
import { pageTest } from '../support/page-rig.js';

describeInBothModes('payment status', (rig, desktop) => {
  /** @param {string} path */
  const count = (path) => rig.backend.requestsOf(path).length;

  pageTest('approved, with and without the suffix: plans, history and badge are loaded again', () =>
    withPaymentPage(rig, { desktop, clock: true }, async (page, fixture) => {
      for (const [autoVerified, text] of /** @type {const} */ ([
        [true, '🎉 Payment approved! Subscription activated. (Auto-verified via bank)'],
        [false, '🎉 Payment approved! Subscription activated.'],
      ])) {
        const id = await submitPayment(page, fixture);
        fixture.scriptStatus(id, [{ status: 'pending' }, { code: 500 }, { status: 'completed', auto_verified: autoVerified }]);
        // Pending and a refused answer change nothing.
        await onePoll(page, rig.backend, id);
        await onePoll(page, rig.backend, id);
        assert.deepEqual(await badge(page), POLLING);
        const before = { plans: count('/plans'), history: count('/payment/history'), badge: count('/subscriptions/current') };
        await onePoll(page, rig.backend, id);
        await waitForToast(page, text);
        assert.ok((await toastTexts(page)).includes(text), (await toastTexts(page)).join(' | '));
        assert.deepEqual(await badge(page), IDLE);
        await until(() => count('/plans') > before.plans && count('/payment/history') > before.history
          && count('/subscriptions/current') > before.badge, 'the reloads');
        // Stopped: the clock goes on, nobody asks.
        const asked = count(`/payment/${id}/status`);
        await advance(page, 3 * POLL_MS);
        assert.equal(count(`/payment/${id}/status`), asked);
      }
    }));

  pageTest('rejected, with and without a reason: the history is loaded again', () =>
    withPaymentPage(rig, { desktop, clock: true }, async (page, fixture) => {
      for (const [reason, text] of [['Amount does not match <b>the</b> receipt', '❌ Payment rejected: Amount does not match <b>the</b> receipt'], ['', '❌ Payment rejected']]) {
        const id = await submitPayment(page, fixture);
        fixture.scriptStatus(id, [{ status: 'rejected', reject_reason: reason }]);
        const history = count('/payment/history');
        const plans = count('/plans');
        await onePoll(page, rig.backend, id);
        await page.locator('#toast-container .toast-error .toast-message', { hasText: 'Payment rejected' }).last().waitFor();
        const shown = (await toastTexts(page)).filter((t) => t.startsWith('❌'));
        assert.equal(shown.at(-1), text);
        assert.deepEqual(await badge(page), IDLE);
        await until(() => count('/payment/history') > history, 'the history');
        assert.equal(count('/plans'), plans);
        // The reason stays text.
        assert.equal(await page.locator('#toast-container b').count(), 0);
        await advance(page, 4_000);
      }
    }));

});
