// The gateway checkout against the fixture backend, in a plain browser (the
// address opens in a new window without an opener) and with the stand-in
// desktop program (the address goes to the system's browser): a plan and a
// token package, the six methods, the currency, refusals, and gateway
// addresses that are not https.
import assert from 'node:assert/strict';
import { waitForToast } from '../support/main-page.js';
import { callGlobal, describeInBothModes, until, withPaymentPage } from '../support/payment-page.js';
import { pageTest } from '../support/page-rig.js';

/** @typedef {import('playwright-core').Page} Page */

/**
 * Records the page's window opening instead of letting it leave loopback.
 * @param {Page} page
 */
function recordOpened(page) {
  return page.evaluate(() => {
    const opened = /** @type {unknown[][]} */ ([]);
    /** @type {any} */ (window).__opened = opened;
    window.open = (/** @type {unknown[]} */ ...args) => {
      opened.push(args);
      return null;
    };
  });
}

/**
 * The addresses the page opened: through the window, or handed to the program.
 * @param {Page} page
 * @param {import('../support/page-rig.js').StandInProgram} program
 */
async function openedAddresses(page, program) {
  const windows = /** @type {unknown[][]} */ (await page.evaluate(() => /** @type {any} */ (window).__opened));
  const handed = program.calls.filter((c) => c.cmd === 'open_url').map((c) => [c.args.url, 'program']);
  return [...windows, ...handed];
}

/** @param {Page} page */
const modalShown = (page) => page.$eval('#checkout-modal', (m) => /** @type {HTMLElement} */ (m).style.display);

describeInBothModes('gateway checkout', (rig, desktop) => {
  pageTest('a plan and a token package: the request, the address opened, the modal closed', () =>
    withPaymentPage(rig, { desktop }, async (page, fixture, program) => {
      await recordOpened(page);
      const opening = desktop ? 'program' : 'noopener,noreferrer';
      await callGlobal(page, 'handleSelectPlan', ['6']);
      assert.equal(await modalShown(page), 'flex');
      assert.equal(await page.$eval('#client-checkout-info', (i) => i.innerHTML), '<div class="checkout-plan-name">⬆️ Upgrade</div>');
      assert.deepEqual(await page.$$eval('.checkout-method', (b) => b.map((x) => /** @type {HTMLElement} */ (x).dataset.method)),
        ['wechat', 'alipay', 'vietqr', 'payos', 'bank_transfer', 'stripe']);
      await page.selectOption('#client-checkout-currency', 'VND');
      const before = rig.backend.requestsOf('/subscriptions/checkout').length;
      await page.click('.checkout-method.payos');
      await waitForToast(page, 'Processing payment...');
      const [request] = rig.backend.requestsOf('/subscriptions/checkout').slice(before);
      assert.deepEqual(JSON.parse(request.body), { plan_id: '6', payment_method: 'payos', currency: 'VND' });
      assert.equal(await modalShown(page), 'none');
      const expected = desktop ? [fixture.state.checkoutUrl, 'program'] : [fixture.state.checkoutUrl, '_blank', opening];
      assert.deepEqual(await openedAddresses(page, program), [expected]);

      await callGlobal(page, 'handleBuyTokens', [25000]);
      assert.equal(await page.$eval('#client-checkout-info', (i) => i.textContent), '🪙 25,000 tokens');
      await page.selectOption('#client-checkout-currency', 'CNY');
      const tokensAsked = rig.backend.requestsOf('/subscriptions/checkout').length;
      await page.click('.checkout-method.stripe');
      await until(() => rig.backend.requestsOf('/subscriptions/checkout').length === tokensAsked + 1, 'the checkout');
      await page.waitForFunction(() => document.getElementById('checkout-modal')?.style.display === 'none');
      const last = rig.backend.requestsOf('/subscriptions/checkout').at(-1);
      assert.deepEqual(JSON.parse(last?.body ?? '{}'), { plan_id: 'tokens-25000', payment_method: 'stripe', currency: 'CNY' });

      // Without an item a method press only closes the modal.
      const asked = rig.backend.requestsOf('/subscriptions/checkout').length;
      await page.evaluate(() => { /** @type {HTMLElement} */ (document.getElementById('checkout-modal')).style.display = 'flex'; });
      await callGlobal(page, 'doClientCheckout', ['wechat']);
      assert.equal(await modalShown(page), 'none');
      assert.equal(rig.backend.requestsOf('/subscriptions/checkout').length, asked);
      // The close button forgets the item.
      await callGlobal(page, 'handleSelectPlan', ['2']);
      await page.click('#checkout-modal .modal-close');
      await callGlobal(page, 'doClientCheckout', ['wechat']);
      assert.equal(rig.backend.requestsOf('/subscriptions/checkout').length, asked);
    }));

  pageTest('refusals and addresses that are not https open nothing', () =>
    withPaymentPage(rig, { desktop }, async (page, fixture, program) => {
      await recordOpened(page);
      /** @type {[() => void, string][]} */
      const cases = [
        [() => rig.backend.failNext('/subscriptions/checkout', { status: 402, message: 'Gateway unavailable' }), 'Gateway unavailable'],
        [() => rig.backend.failNext('/subscriptions/checkout', { status: 400, message: '' }), 'Checkout failed'],
        [() => { fixture.state.checkoutUrl = 'http://pay.example.test/plain'; }, 'Checkout failed'],
        [() => { fixture.state.checkoutUrl = 'javascript:alert(1)'; }, 'Checkout failed'],
        [() => { fixture.state.checkoutUrl = '//pay.example.test/x'; }, 'Checkout failed'],
        [() => { fixture.state.checkoutUrl = ''; }, 'Checkout failed'],
      ];
      for (const [prepare, text] of cases) {
        prepare();
        await callGlobal(page, 'handleSelectPlan', ['4']);
        // At most a few toasts show at once: clear the earlier ones so the new one is seen.
        await page.evaluate(() => document.getElementById('toast-container')?.replaceChildren());
        await page.click('.checkout-method.wechat');
        await page.waitForFunction(() => document.querySelectorAll('#toast-container .toast-error').length > 0);
        assert.equal(await page.locator('#toast-container .toast-error .toast-message').last().textContent(), text);
        assert.equal(await modalShown(page), 'none');
      }
      assert.deepEqual(await openedAddresses(page, program), []);
    }));
});
