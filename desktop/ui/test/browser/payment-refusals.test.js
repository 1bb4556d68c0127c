// A manual payment the backend refuses or does not answer, against the
// fixture backend in a plain browser and with the stand-in desktop program:
// the upload's message or "Upload failed", the payment's or "Submission
// failed", an answer without a payment id, the upload's time limit (a fake
// clock) ending in the network error, and a slow submission that the page
// waits for with its busy text.
import assert from 'node:assert/strict';
import { toastTexts, waitForToast } from '../support/main-page.js';
import { confirmButton, describeInBothModes, fillPayment, modalView, RESTORED, until, withPaymentPage } from '../support/payment-page.js';
import { pageTest } from '../support/page-rig.js';
import { settle } from '../support/requests.js';

describeInBothModes('payment refusals', (rig, desktop) => {
  pageTest('refusals: the upload\'s message or "Upload failed", the payment\'s or "Submission failed"', () =>
    withPaymentPage(rig, { desktop }, async (page, fixture) => {
      await fillPayment(page, { method: 'wechat' });
      const created = rig.backend.requestsOf('/payment/create').length;
      rig.backend.failNext('/receipt-upload', { status: 413, message: 'File too large' });
      await page.click('#mp-confirm-paid-btn');
      await waitForToast(page, 'File too large');
      assert.deepEqual(await confirmButton(page), RESTORED);
      assert.equal((await modalView(page)).shown, true);
      rig.backend.failNext('/receipt-upload', { status: 502, html: '<html>bad gateway</html>' });
      await page.click('#mp-confirm-paid-btn');
      await waitForToast(page, 'Upload failed');
      // An answer whose address the page refuses is no upload.
      rig.backend.route('POST /receipt-upload', () => ({ envelope: { code: 0, message: 'ok', data: { url: 'javascript:alert(1)' } } }));
      await page.click('#mp-confirm-paid-btn');
      // A second "Upload failed", waited for in the page's record of its
      // toasts: the first may have faded by now on a busy machine.
      await waitForToast(page, 'Upload failed');
      rig.backend.route('POST /receipt-upload', fixture.routes['POST /receipt-upload']);
      assert.equal(rig.backend.requestsOf('/payment/create').length, created);

      rig.backend.failNext('/payment/create', { status: 409, message: 'Reference already used' });
      await page.click('#mp-confirm-paid-btn');
      await waitForToast(page, 'Reference already used');
      rig.backend.failNext('/payment/create', { status: 400, message: '' });
      await page.click('#mp-confirm-paid-btn');
      await waitForToast(page, 'Submission failed');
      assert.deepEqual(await confirmButton(page), RESTORED);
      assert.equal((await modalView(page)).shown, true);
      assert.deepEqual(fixture.state.supportMessages, []);
      assert.equal(await page.isVisible('#marketplace-nav-badge'), false);

      // Without a payment id: the modal closes, no polling starts.
      fixture.state.omitPaymentId = true;
      await page.click('#mp-confirm-paid-btn');
      await waitForToast(page, '✅ Payment submitted! Admin will verify within 24h.');
      assert.equal((await modalView(page)).shown, false);
      assert.equal(await page.isVisible('#marketplace-nav-badge'), false);
    }));

  pageTest('an upload that does not answer ends in the network error', () =>
    withPaymentPage(rig, { desktop, clock: true, expectedConsoleErrors: [/receipt upload failed/] }, async (page) => {
      await fillPayment(page, { method: 'alipay' });
      const uploads = rig.backend.requestsOf('/receipt-upload').length;
      rig.backend.failNext('/receipt-upload', 'hang');
      await page.click('#mp-confirm-paid-btn');
      await page.waitForFunction(() => document.getElementById('mp-confirm-paid-btn')?.textContent === '⏳ Uploading...');
      await until(() => rig.backend.requestsOf('/receipt-upload').length === uploads + 1, 'the upload');
      // The sign-in's own requests end first: the jump would run out their limits too.
      await settle(page, (url) => url.includes('/receipt-upload'));
      await page.clock.fastForward(60_000);
      await waitForToast(page, 'Network error. Please try again.');
      assert.deepEqual(await confirmButton(page), RESTORED);
      rig.backend.clearFailures();
    }));

  // In a plain browser the page's fetch limit runs on the page's (fake) clock,
  // so only the program's own HTTP client can show that the page sets none.
  pageTest('a slow submission keeps its busy text past any page limit and ends in one payment', { skip: !desktop && 'the fetch limit runs on the fake clock' }, () =>
    withPaymentPage(rig, { desktop, clock: true }, async (page) => {
      await fillPayment(page, { method: 'alipay' });
      const created = rig.backend.requestsOf('/payment/create').length;
      const answer = rig.backend.holdNext('/payment/create');
      try {
        await page.click('#mp-confirm-paid-btn');
        await until(() => rig.backend.requestsOf('/payment/create').length === created + 1, 'the payment');
        await page.waitForFunction(() => document.getElementById('mp-confirm-paid-btn')?.textContent === '⏳ Submitting...');
        await page.clock.fastForward(120_000);
        // The held submission aside, whatever the jump set off has ended.
        await settle(page, (url) => url.includes('/payment/create'));
        assert.equal(await page.textContent('#mp-confirm-paid-btn'), '⏳ Submitting...');
        assert.ok((await toastTexts(page)).every((t) => t !== 'Network error. Please try again.'));
        answer();
        await waitForToast(page, '✅ Payment submitted! Admin will verify within 24h.');
        assert.equal(rig.backend.requestsOf('/payment/create').length, created + 1);
        assert.equal((await modalView(page)).shown, false);
      } finally {
        answer();
      }
    }));
});
