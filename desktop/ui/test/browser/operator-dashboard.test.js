// The operator dashboard against the fixture backend: the figures with the
// compact numbers and the token bar, the load of the first servers (a server
// without a load shows no number), the two charts, the e-mail providers, and
// the pending payments with their amounts, notes and receipts, the lightbox,
// approval and rejection (a cancelled rejection rejects nothing).
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { waitForToast, withFreshPage } from '../support/main-page.js';
import { afterRequest, answerDialogs, openDashboard, operatorTestContext, signIn } from '../support/operator-page.js';
import { pageTest } from '../support/page-rig.js';
import { settle } from '../support/requests.js';

/** @typedef {import('playwright-core').Page} Page */

/**
 * How many pixels of a canvas are close to a colour.
 * @param {Page} page
 * @param {string} id
 * @param {[number, number, number]} rgb
 */
function pixelsLike(page, id, rgb) {
  return page.evaluate(([canvasId, [r, g, b]]) => {
    const canvas = /** @type {HTMLCanvasElement} */ (document.getElementById(/** @type {string} */ (canvasId)));
    const data = /** @type {CanvasRenderingContext2D} */ (canvas.getContext('2d')).getImageData(0, 0, canvas.width, canvas.height).data;
    let count = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] > 200 && Math.abs(data[i] - r) < 24 && Math.abs(data[i + 1] - g) < 24 && Math.abs(data[i + 2] - b) < 24) count += 1;
    }
    return count;
  }, /** @type {const} */ ([id, rgb]));
}

/** @param {Page} page */
const pendingRows = (page) =>
  page.$$eval('#admin-pending-payments .admin-payment', (rows) => rows.map((row) => {
    const thumb = /** @type {HTMLImageElement | null} */ (row.querySelector('.admin-receipt-thumb'));
    return {
      icon: row.querySelector('.admin-payment-icon')?.textContent,
      user: row.querySelector('.admin-payment-user')?.textContent,
      line: row.querySelector('.admin-payment-line')?.textContent?.split(' · ').slice(0, 2).join(' · '),
      note: row.querySelector('.admin-payment-note')?.textContent ?? null,
      thumb: thumb === null ? null : { shown: thumb.style.display !== 'none' && thumb.complete && thumb.naturalWidth > 0, title: thumb.title },
    };
  }));

describe('operator dashboard', { concurrency: true }, () => {
  const ctx = operatorTestContext();

  pageTest('figures, token bar, server load, charts and e-mail providers', () =>
    withFreshPage(ctx.rig, async (page) => {
      await signIn(page);
      assert.equal(await page.isVisible('#nav-admin'), true);
      await openDashboard(page, ctx.rig.backend);
      await page.waitForFunction(() => document.getElementById('admin-stat-users')?.textContent === '152');
      const figures = await page.evaluate(() => Object.fromEntries(
        ['users', 'subs', 'servers', 'sessions', 'revenue', 'tokens'].map((name) => [name, document.getElementById(`admin-stat-${name}`)?.textContent])));
      assert.deepEqual(figures, { users: '152', subs: '87', servers: '6', sessions: '23', revenue: '$12346', tokens: '1.2M' });
      assert.equal(await page.textContent('#admin-token-used'), '1.2M');
      assert.equal(await page.textContent('#admin-token-total'), '10.0M');
      const tokenWidth = await page.$eval('#admin-token-bar', (bar) => parseFloat(/** @type {HTMLElement} */ (bar).style.width));
      assert.ok(Math.abs(tokenWidth - 12.34567) < 0.001, String(tokenWidth));

      const load = await page.$$eval('#admin-server-load .admin-load-item', (rows) => rows.map((row) => [
        row.querySelector('.admin-load-flag')?.textContent,
        row.querySelector('.admin-load-name')?.textContent,
        /** @type {HTMLElement} */ (row.querySelector('.admin-load-bar')).style.width,
        row.querySelector('.admin-load-value')?.textContent,
      ]));
      assert.deepEqual(load, [
        ['🇩🇪', 'Frankfurt', '42%', '42%'],
        ['🇳🇱', 'Amsterdam', '0%', '—'],
        ['🇺🇸', 'New', '0%', '0%'],
        ['🇸🇬', 'SG', '97%', '97%'],
        ['🇯🇵', 'Tokyo', '12%', '12%'],
      ]);

      await page.waitForFunction(() => {
        const canvas = /** @type {HTMLCanvasElement} */ (document.getElementById('admin-revenue-chart'));
        return canvas.width > 0;
      });
      assert.ok((await pixelsLike(page, 'admin-revenue-chart', [0x22, 0xc5, 0x5e])) > 50, 'revenue bars are drawn');
      assert.equal(await pixelsLike(page, 'admin-users-chart', [0xa8, 0x55, 0xf7]), 0, 'no user bars without points');
      assert.ok((await pixelsLike(page, 'admin-users-chart', [0x64, 0x74, 0x8b])) > 0, 'the empty chart says so');

      const providers = await page.$$eval('#admin-email-providers .admin-provider', (rows) => rows.map((row) => {
        const bar = /** @type {HTMLElement} */ (row.querySelector('.admin-provider-bar'));
        return [row.querySelector('.admin-provider-icon')?.textContent, row.querySelector('.admin-provider-dot')?.textContent,
          row.querySelector('.admin-provider-user')?.textContent, bar.style.width, bar.style.backgroundColor,
          row.querySelector('.admin-provider-count')?.textContent, row.querySelector('.admin-provider-badge')?.textContent];
      }));
      assert.deepEqual(providers, [
        ['📧', '●', 'mailer@example.com', '81%', 'rgb(239, 68, 68)', '405/500', 'Active'],
        ['📨', '●', 'Not configured', '0%', 'rgb(34, 197, 94)', '0/0', 'Active'],
        ['📨', '○', 'mg@example.com', '10%', 'rgb(71, 85, 105)', '10/100', 'Off'],
      ]);
      assert.equal(await page.textContent('#admin-email-total-badge'), '195/500');
      assert.equal(await page.textContent('#admin-email-providers .admin-provider-summary'), 'Mode: fallback · Remaining: 195 / 500 today');
    }));

  pageTest('stats without data leave the figures; a zero token limit gives an empty bar', () =>
    withFreshPage(ctx.rig, async (page) => {
      ctx.store.stats = { users: 5, monthly_tokens: 900, token_limit: 0 };
      await signIn(page);
      await openDashboard(page, ctx.rig.backend);
      await page.waitForFunction(() => document.getElementById('admin-stat-users')?.textContent === '5');
      assert.equal(await page.$eval('#admin-token-bar', (bar) => /** @type {HTMLElement} */ (bar).style.width), '0%');
      assert.equal(await page.textContent('#admin-token-total'), '0');
      assert.equal(await page.textContent('#admin-stat-tokens'), '900');
      ctx.store.stats = null;
      await page.click('.nav-item[data-page="dashboard"]');
      await openDashboard(page, ctx.rig.backend);
      assert.equal(await page.textContent('#admin-stat-users'), '5');
    }));

  pageTest('pending payments: amounts from the price rules, notes, receipts and the lightbox', () =>
    withFreshPage(ctx.rig, async (page) => {
      await signIn(page);
      await openDashboard(page, ctx.rig.backend);
      assert.equal(await page.textContent('#admin-pending-count'), '3');
      await page.waitForFunction(() => [...document.querySelectorAll('.admin-receipt-thumb')].every((img) =>
        /** @type {HTMLImageElement} */ (img).complete));
      assert.deepEqual(await pendingRows(page), [
        { icon: '💚', user: 'Lan', line: '¥59 · Pro', note: "📝 paid from my wife's account", thumb: { shown: true, title: 'Click to enlarge receipt' } },
        { icon: '🏦', user: 'user9@example.com', line: '199.000₫ · Pro', note: null, thumb: { shown: false, title: 'Click to enlarge receipt' } },
        { icon: '💳', user: 'User', line: '$7.99 · —', note: null, thumb: null },
      ]);
      const src = await page.$eval('.admin-receipt-thumb', (img) => /** @type {HTMLImageElement} */ (img).src);
      assert.equal(src, 'https://api.aurelix.app/api/v1/uploads/receipt-1.svg');
      await page.click('.admin-receipt-thumb');
      assert.equal(await page.$eval('#receipt-lightbox img', (img) => /** @type {HTMLImageElement} */ (img).src), src);
      await page.click('#receipt-lightbox');
      assert.equal(await page.$('#receipt-lightbox'), null);
      // A lightbox asked for an address the page refuses shows nothing.
      await page.evaluate(() => /** @type {any} */ (window).showReceiptLightbox('javascript:alert(1)'));
      assert.equal(await page.$('#receipt-lightbox'), null);
    }));

  pageTest('approval and rejection reach the fixture with the right ids; declining sends nothing', () =>
    withFreshPage(ctx.rig, async (page) => {
      const dialogs = answerDialogs(page);
      await signIn(page);
      await openDashboard(page, ctx.rig.backend);
      const buttons = '#admin-pending-payments .admin-payment';

      dialogs.answers.push({ accept: false });
      await page.click(`${buttons}:nth-child(1) .admin-action-btn[title="Approve"]`);
      dialogs.answers.push({ accept: false });
      await page.click(`${buttons}:nth-child(2) .admin-action-btn[title="Reject"]`);
      await settle(page);
      assert.deepEqual(dialogs.seen, [
        { type: 'confirm', message: 'Approve this payment and activate subscription?' },
        { type: 'prompt', message: 'Reject reason (optional):' },
      ]);
      assert.equal(ctx.store.changes.length, 0);

      dialogs.answers.push({ accept: true });
      await afterRequest(ctx.rig.backend, '/admin/stats', () => page.click(`${buttons}:nth-child(1) .admin-action-btn[title="Approve"]`));
      await waitForToast(page, '✅ Payment approved! Subscription activated.');
      await page.waitForFunction(() => document.getElementById('admin-pending-count')?.textContent === '2');

      dialogs.answers.push({ accept: true, text: '' });
      await afterRequest(ctx.rig.backend, '/admin/payments/pending', () => page.click(`${buttons}:nth-child(1) .admin-action-btn[title="Reject"]`));
      await waitForToast(page, 'Payment rejected');
      await page.waitForFunction(() => document.getElementById('admin-pending-count')?.textContent === '1');

      dialogs.answers.push({ accept: true, text: 'blurry <b>receipt</b>' });
      await afterRequest(ctx.rig.backend, '/admin/payments/pending', () => page.click(`${buttons}:nth-child(1) .admin-action-btn[title="Reject"]`));
      assert.deepEqual(ctx.store.changes.map((c) => [c.method, c.path, c.params.id, c.body]), [
        ['POST', '/admin/payments/pay-1/approve', 'pay-1', null],
        ['POST', '/admin/payments/pay%2F2/reject', 'pay/2', { reason: '' }],
        ['POST', '/admin/payments/pay-3/reject', 'pay-3', { reason: 'blurry <b>receipt</b>' }],
      ]);
      await page.waitForSelector('#admin-pending-payments .admin-empty');
      assert.equal(await page.textContent('#admin-pending-payments'), '✅ No pending payments');

      // A refused approval shows the backend's message.
      ctx.store.payments.push({ id: 'gone', amount_cents: 100, currency: 'USD', user: { nickname: 'Z' } });
      await page.click('.nav-item[data-page="dashboard"]');
      await openDashboard(page, ctx.rig.backend);
      await page.waitForSelector(`${buttons} >> text=Z`);
      ctx.store.payments.length = 0;
      dialogs.answers.push({ accept: true });
      await page.click(`${buttons}:nth-child(1) .admin-action-btn[title="Approve"]`);
      await waitForToast(page, 'payment not found');
    }));

  pageTest('the pending answer as a plain list shows no payments', () =>
    withFreshPage(ctx.rig, async (page) => {
      ctx.store.pendingShape = 'list';
      await signIn(page);
      await openDashboard(page, ctx.rig.backend);
      assert.equal(await page.textContent('#admin-pending-count'), '0');
      assert.equal(await page.textContent('#admin-pending-payments'), '✅ No pending payments');
    }));
});
