// The end of a payment's status polling without a final status, with a fake
// clock, in a plain browser and with the stand-in desktop program: the
// 30-minute stop, and a sign-out that stops it and empties the modal, so the
// next account sees no toast of this one.
import assert from 'node:assert/strict';
import { toastTexts } from '../support/main-page.js';
import { advance, settle } from '../support/requests.js';
import { badge, describeInBothModes, fillPayment, IDLE, modalView, onePoll, POLL_MS, submitPayment, withPaymentPage } from '../support/payment-page.js';
import { pageTest } from '../support/page-rig.js';

describeInBothModes('payment status polling stops', (rig, desktop) => {
  /** @param {string} path */
  const count = (path) => rig.backend.requestsOf(path).length;

  pageTest('after 30 minutes without a final status the badge goes and nobody asks', () =>
    withPaymentPage(rig, { desktop, clock: true }, async (page, fixture) => {
      /** @type {string[]} */
      const lines = [];
      page.on('console', (message) => lines.push(message.text()));
      const id = await submitPayment(page, fixture);
      assert.ok(lines.includes(`[Payment] Starting status polling for ${id}`), lines.join('\n'));
      await onePoll(page, rig.backend, id);
      // That poll's request ends first: the jump would run out its limit.
      await settle(page);
      await page.clock.fastForward(30 * 60_000);
      await page.waitForFunction(() => document.getElementById('marketplace-nav-badge')?.style.display === 'none');
      assert.deepEqual(await badge(page), IDLE);
      assert.ok(lines.includes('[Payment] Polling timeout (30min), stopped'));
      await settle(page);
      const asked = count(`/payment/${id}/status`);
      await advance(page, 5 * POLL_MS);
      assert.equal(count(`/payment/${id}/status`), asked);
    }));

  pageTest('a sign-out stops the polling and empties the modal; the next account sees no toast', () =>
    withPaymentPage(rig, { desktop, clock: true }, async (page, fixture) => {
      const id = await submitPayment(page, fixture);
      fixture.scriptStatus(id, [{ status: 'completed', auto_verified: true }]);
      await fillPayment(page, { method: 'alipay', note: 'second' });
      await page.evaluate(() => /** @type {any} */ (window).handleLogout());
      const view = await modalView(page);
      assert.deepEqual([view.shown, view.reference, view.note, view.files, view.previewShown, view.placeholderShown], [false, '', '', 0, false, true]);
      assert.deepEqual(await badge(page), IDLE);
      await settle(page);
      const asked = count(`/payment/${id}/status`);
      await advance(page, 3 * POLL_MS);
      assert.equal(count(`/payment/${id}/status`), asked);
      assert.ok((await toastTexts(page)).every((t) => !t.startsWith('🎉')));
    }));
});
