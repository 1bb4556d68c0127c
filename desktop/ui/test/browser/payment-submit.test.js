// Submitting a manual payment against the fixture backend, in a plain
// browser and with the stand-in desktop program: the checks before anything
// is sent, the upload (a real multipart form whose bytes the fixture keeps),
// `/payment/create` with its fields (`note` with and without a note), the
// summary posted to support.
import assert from 'node:assert/strict';
import { FIXTURE_TOKEN } from '../support/fixture-backend.js';
import { QR_PNG } from '../support/fixture-payments.js';
import { waitForToast } from '../support/main-page.js';
import { callGlobal, confirmButton, describeInBothModes, fillPayment, modalView, RESTORED, until, withPaymentPage } from '../support/payment-page.js';
import { pageTest } from '../support/page-rig.js';

/** @typedef {import('playwright-core').Page} Page */

const API = 'https://api.aurelix.app/api/v1';

describeInBothModes('payment submission', (rig, desktop) => {
  pageTest('the fields, in order: upload, payment, summary; with and without a note', () =>
    withPaymentPage(rig, { desktop }, async (page, fixture) => {
      /** @type {[string, boolean, string, Record<string, unknown>, string][]} */
      const cases = [
        ['wechat', false, '  paid from work  ', { payment_method: 'wechat', amount_cents: 5900, currency: 'CNY', note: 'TX-1 | paid from work' }, '¥59'],
        ['vietqr', true, '', { payment_method: 'vietqr', amount_cents: 1791000, currency: 'VND', note: 'TX-1' }, '1.791.000₫'],
        ['bank_transfer', false, '', { payment_method: 'bank_transfer', amount_cents: 799, currency: 'USD', note: 'TX-1' }, '$7.99'],
      ];
      for (const [index, [method, yearly, note, expected, amountText]] of cases.entries()) {
        const before = rig.backend.log.length;
        await fillPayment(page, { method, yearly, note });
        await page.click('#mp-confirm-paid-btn');
        await waitForToast(page, '✅ Payment submitted! Admin will verify within 24h.');
        await until(() => fixture.state.supportMessages.length === index + 1, 'the summary');
        const asked = rig.backend.log.slice(before).filter((r) => r.method === 'POST').map((r) => r.path.replace('/api/v1', ''));
        assert.deepEqual(asked, ['/receipt-upload', '/payment/create', '/support/messages']);
        const upload = rig.backend.log.slice(before).find((r) => r.path.endsWith('/receipt-upload'));
        assert.equal(upload?.headers.authorization, `Bearer ${FIXTURE_TOKEN}`);
        const [url, stored] = [...fixture.state.uploads].at(-1) ?? [];
        assert.ok(stored && Buffer.compare(stored.bytes, QR_PNG) === 0, 'the receipt\'s bytes arrive whole');
        assert.deepEqual([stored?.type, stored?.name], ['image/png', 'receipt.png']);
        const created = [...fixture.state.payments.values()].at(-1);
        assert.deepEqual(created?.body, { plan_id: '4', receipt_url: url, ...expected });
        const summary = fixture.state.supportMessages.at(-1);
        const lines = ['📋 Payment Confirmation', '🏷️ Plan: Pro', `💰 Amount: ${amountText}`, '🔑 Reference: TX-1'];
        if (note.trim() !== '') lines.push(`📝 Note: ${note.trim()}`);
        lines.push('📎 Receipt image attached');
        assert.deepEqual(summary?.content, lines.join('\n'));
        assert.equal(summary?.attachment_url, `${API}${url}`);
        // The modal closed and emptied; the polling runs.
        const view = await modalView(page);
        assert.deepEqual([view.shown, view.reference, view.note, view.files, view.previewShown], [false, '', '', 0, false]);
        assert.deepEqual(await confirmButton(page), RESTORED);
        assert.equal(await page.$eval('#marketplace-nav-badge', (b) => [b.textContent, /** @type {HTMLElement} */ (b).style.display, b.className].join(' ')), '⏳ inline support-nav-badge pulse');
      }
    }));

  pageTest('the checks come first and send nothing', () =>
    withPaymentPage(rig, { desktop }, async (page) => {
      const before = rig.backend.log.length;
      await callGlobal(page, 'confirmManualPayment');
      await waitForToast(page, 'No plan selected');
      await callGlobal(page, 'openPaymentModal', ['4', 'Pro', 5900, false, 199000, 799]);
      await page.fill('#mp-payment-ref', '   ');
      await page.click('#mp-confirm-paid-btn');
      await waitForToast(page, 'Transaction reference code is required');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'mp-payment-ref');
      await page.fill('#mp-payment-ref', 'TX-2');
      await page.click('#mp-confirm-paid-btn');
      await waitForToast(page, 'Please upload a receipt screenshot');
      assert.deepEqual(rig.backend.log.slice(before).filter((r) => r.method === 'POST'), []);
      const view = await modalView(page);
      assert.deepEqual([view.shown, view.reference], [true, 'TX-2']);
    }));

});
