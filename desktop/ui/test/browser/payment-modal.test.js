// The manual payment modal against the fixture backend, in a plain browser
// and with the stand-in desktop program: the method the market region picks
// (language and system time zone), a hidden first method, the QR image with
// its amount and its fallback picture, the bank card, the price texts, and
// the receipt: a dropped text file ignored, a dropped or chosen image
// previewed, a chosen file that is no image refused.
import assert from 'node:assert/strict';
import { ALL_PAYLOADS, assertNothingInjected } from '../support/injection.js';
import { waitForToast } from '../support/main-page.js';
import { callInPage } from '../support/pages.js';
import {
  callGlobal, chooseReceipt, describeInBothModes, dropOnReceiptZone, modalView, PNG_BASE64, RECEIPT, setTimeZone,
  waitForPreview, waitForQrWidth, withPaymentPage,
} from '../support/payment-page.js';
import { pageTest } from '../support/page-rig.js';

const API = 'https://api.aurelix.app/api/v1';
const BANK_ROWS = [['🏦 Bank', '—'], ['🔑 SWIFT', '—'], ['📋 Account', '—'], ['👤 Name', '—'], ['🌍 Country', '—'], ['💱 Currencies', '—']];
/** The fixture's "Pro": yuan, dong and US prices. */
const PRO = ['4', 'Pro', 5900, false, 199000, 799];

describeInBothModes('payment modal', (rig, desktop) => {
  pageTest('the market region picks the first method: language, then time zone', () =>
    withPaymentPage(rig, { desktop }, async (page) => {
      /** @type {[string, string, string, string, string][]} */
      const cases = [
        // language, zone, opening method, price, QR address
        ['en', 'Asia/Ho_Chi_Minh', 'vietqr', '$7.99/month', `${API}/payment/qr/vietqr?amount=199000`],
        ['en', 'Asia/Shanghai', 'wechat', '$7.99/month', `${API}/payment/qr/wechat`],
        ['en', 'Europe/Berlin', 'bank_transfer', '$7.99/month', ''],
        ['vi', 'Europe/Berlin', 'vietqr', '199.000₫/tháng', `${API}/payment/qr/vietqr?amount=199000`],
        ['zh-CN', 'Asia/Ho_Chi_Minh', 'wechat', '¥59/月', `${API}/payment/qr/wechat`],
      ];
      for (const [language, zone, method, price, qr] of cases) {
        const outcome = await callInPage(page, 'setLanguage', [language]);
        assert.ok(outcome.ok, JSON.stringify(outcome));
        const session = await setTimeZone(page, zone);
        await callGlobal(page, 'openPaymentModal', PRO);
        const view = await modalView(page);
        assert.equal(view.shown, true);
        assert.equal(view.plan, 'Pro');
        assert.deepEqual(view.active, [method], `${language} ${zone}`);
        assert.equal(view.price.replace(/\/.*$/, ''), price.replace(/\/.*$/, ''));
        if (method === 'bank_transfer') {
          assert.deepEqual([view.qrShown, view.bankShown], [false, true]);
          assert.deepEqual(view.bankRows, BANK_ROWS);
          assert.equal(view.hint, 'Transfer to the above account, then contact support with receipt');
        } else {
          assert.deepEqual([view.qrShown, view.bankShown, view.qrSrc], [true, false, qr]);
          await waitForQrWidth(page, 1);
        }
        await callGlobal(page, 'closePaymentModal');
        await session.detach();
      }
      assert.equal((await modalView(page)).shown, false);
      // The QR amount of a yearly plan is nine dong prices.
      await callInPage(page, 'setLanguage', ['en']);
      await callGlobal(page, 'openPaymentModal', ['4', 'Pro', 5900, true, 199000, 799]);
      await callGlobal(page, 'switchPaymentMethod', ['vietqr']);
      assert.equal((await modalView(page)).qrSrc, `${API}/payment/qr/vietqr?amount=1791000`);
      await waitForQrWidth(page, 1);
      assert.ok(rig.backend.log.some((r) => r.path === '/api/v1/payment/qr/vietqr?amount=1791000'));
    }));

  pageTest('a first method hidden by the switches gives way to the first one shown', () =>
    withPaymentPage(rig, {
      desktop,
      prepare: (fixture) => {
        fixture.state.methods = [{ provider: 'vietqr', enabled: false }, { provider: 'wechat', enabled: false }, { provider: 'payos', enabled: false }];
      },
    }, async (page) => {
      await page.waitForFunction(() => /** @type {HTMLElement} */ (document.querySelector('.mp-qr-btn.vietqr')).style.display === 'none');
      const session = await setTimeZone(page, 'Asia/Ho_Chi_Minh');
      await callGlobal(page, 'openPaymentModal', PRO);
      const view = await modalView(page);
      assert.deepEqual(view.active, ['alipay']);
      assert.equal(view.qrSrc, `${API}/payment/qr/alipay`);
      assert.equal(view.hint, 'Open Alipay → Scan → Pay');
      const shown = await page.$$eval('.checkout-method', (buttons) => buttons.map((b) => [b.className.split(' ')[1], /** @type {HTMLElement} */ (b).style.display]));
      assert.deepEqual(shown.filter(([, display]) => display === 'none').map(([m]) => m), ['wechat', 'vietqr', 'payos']);
      await session.detach();
    }));

  pageTest('a QR code the backend lacks shows the grey picture; a plan without any price says so', () =>
    withPaymentPage(rig, { desktop }, async (page) => {
      await callGlobal(page, 'openPaymentModal', PRO);
      await callGlobal(page, 'switchPaymentMethod', ['payos']);
      await waitForQrWidth(page, 200);
      const view = await modalView(page);
      assert.ok(view.qrSrc.startsWith('data:image/svg+xml'), view.qrSrc.slice(0, 40));
      assert.ok(decodeURIComponent(view.qrSrc).includes('QR Not Available'));
      assert.equal(view.hint, 'Scan QR code to pay, then contact support');
      assert.deepEqual(view.active, []);
      // Back to a method the backend has.
      await callGlobal(page, 'switchPaymentMethod', ['alipay']);
      await waitForQrWidth(page, 1);
      assert.deepEqual((await modalView(page)).active, ['alipay']);

      // Vietnamese, a plan without a dong price: the US price.
      await callInPage(page, 'setLanguage', ['vi']);
      await callGlobal(page, 'openPaymentModal', ['2', 'Starter', 2900, false, 0, 399]);
      assert.equal((await modalView(page)).price.split('/')[0], '$3.99');
      // Nothing to take a price from: the method says so, nothing is sent.
      await callGlobal(page, 'openPaymentModal', ['0', 'Nothing', 0, false, 0, 0]);
      const empty = await modalView(page);
      assert.deepEqual([empty.hintError, empty.hint, empty.qrShown], [true, 'No price for this plan in VND', false]);
      await page.fill('#mp-payment-ref', 'TX-0');
      await chooseReceipt(page, RECEIPT);
      await waitForPreview(page);
      const asked = rig.backend.log.length;
      await page.click('#mp-confirm-paid-btn');
      await waitForToast(page, 'No price for this plan in VND');
      assert.equal(rig.backend.log.slice(asked).filter((r) => r.method === 'POST').length, 0);
    }));

  pageTest('a hostile plan name stays text, and every control of the modal is safe to press', () =>
    withPaymentPage(rig, { desktop }, async (page) => {
      await callGlobal(page, 'openPaymentModal', [ALL_PAYLOADS, ALL_PAYLOADS, ALL_PAYLOADS, true, ALL_PAYLOADS, ALL_PAYLOADS]);
      const view = await modalView(page);
      assert.equal(view.plan, ALL_PAYLOADS);
      // Prices that are no numbers count as none.
      assert.deepEqual([view.price, view.hintError], ['$0.00/year', true]);
      await page.evaluate(() => {
        for (const button of document.querySelectorAll('#mp-payment-modal .mp-qr-btn')) /** @type {HTMLElement} */ (button).click();
      });
      await assertNothingInjected(page, '#mp-payment-modal .mp-payment-summary');
    }));

  pageTest('a dropped text file is ignored, a dropped image previewed; a chosen text file refused', () =>
    withPaymentPage(rig, { desktop }, async (page) => {
      await callGlobal(page, 'openPaymentModal', PRO);
      const text = await dropOnReceiptZone(page, { name: 'notes.txt', type: 'text/plain', base64: Buffer.from('not a receipt').toString('base64') });
      assert.deepEqual(text, { duringDrag: true, afterDrop: false, prevented: true });
      let view = await modalView(page);
      assert.deepEqual([view.previewShown, view.placeholderShown, view.files], [false, true, 0]);

      const image = await dropOnReceiptZone(page, { name: 'shot.png', type: 'image/png', base64: PNG_BASE64 });
      assert.deepEqual(image, { duringDrag: true, afterDrop: false, prevented: true });
      await waitForPreview(page);
      view = await modalView(page);
      assert.deepEqual([view.previewShown, view.placeholderShown, view.files], [true, false, 1]);
      assert.equal(await page.$eval('#mp-receipt-file', (input) => /** @type {HTMLInputElement} */ (input).files?.[0]?.name), 'shot.png');

      // A drag that leaves takes its mark away.
      const left = await page.evaluate(() => {
        const zone = /** @type {HTMLElement} */ (document.getElementById('mp-receipt-upload'));
        zone.dispatchEvent(new DragEvent('dragenter', { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() }));
        const during = zone.classList.contains('dragover');
        zone.dispatchEvent(new DragEvent('dragleave', { bubbles: true }));
        return [during, zone.classList.contains('dragover')];
      });
      assert.deepEqual(left, [true, false]);

      // The chooser: a text file is refused and the receipt goes.
      await chooseReceipt(page, { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('not a receipt') });
      await waitForToast(page, 'Please upload a receipt screenshot');
      view = await modalView(page);
      assert.deepEqual([view.previewShown, view.placeholderShown, view.files], [false, true, 0]);
      await chooseReceipt(page, RECEIPT);
      await waitForPreview(page);

      // Closing empties the receipt, the reference and the note; opening empties the note only.
      await page.fill('#mp-payment-ref', 'TX-9');
      await page.fill('#mp-payment-note', 'n');
      await page.click('.mp-payment-close');
      view = await modalView(page);
      assert.deepEqual([view.shown, view.previewShown, view.placeholderShown, view.files, view.reference, view.note], [false, false, true, 0, '', '']);
      await callGlobal(page, 'openPaymentModal', PRO);
      await page.fill('#mp-payment-ref', 'TX-10');
      await page.fill('#mp-payment-note', 'kept?');
      await callGlobal(page, 'openPaymentModal', PRO);
      view = await modalView(page);
      assert.deepEqual([view.reference, view.note], ['TX-10', '']);
      // A click on the dark area closes it too.
      await page.$eval('#mp-payment-modal', (modal) => /** @type {HTMLElement} */ (modal).click());
      assert.equal((await modalView(page)).shown, false);
    }));
});
