// The payment history and the referral programme of the settings page,
// against the fixture backend in a plain browser and with the stand-in
// desktop program: amounts, status labels and colours, date locales, the
// empty and failure boxes, the referral figures, the copy button, the
// payload suite shown as text, and a sign-out emptying both.
import assert from 'node:assert/strict';
import { FIXTURE_PASSWORD, FIXTURE_USER } from '../support/fixture-backend.js';
import { assertNothingInjected, clickEveryButton, INJECTION_PAYLOADS } from '../support/injection.js';
import { waitForToast } from '../support/main-page.js';
import { callInPage } from '../support/pages.js';
import { describeInBothModes, until, withPaymentPage } from '../support/payment-page.js';
import { pageTest } from '../support/page-rig.js';
import { settle } from '../support/requests.js';

/** @typedef {import('playwright-core').Page} Page */

const CREATED = '2026-01-05T10:00:00Z';
const DATE_OPTIONS = /** @type {const} */ ({ month: 'short', day: 'numeric', year: 'numeric' });

const HISTORY = [
  { amount_cents: 891000, currency: 'VND', payment_method: 'vietqr', status: 'pending', created_at: CREATED, metadata: { plan_name: 'Starter' } },
  { amount_cents: 2873, currency: 'CNY', payment_method: 'wechat', status: 'completed', created_at: CREATED, metadata: { plan_name: 'Pro' } },
  { amount_cents: 799, currency: 'USD', payment_method: 'bank_transfer', status: 'rejected', created_at: CREATED, metadata: {} },
  { amount_cents: 26100, currency: 'CNY', payment_method: 'payos', status: 'refunded', created_at: 'not a date' },
];

/**
 * The rows of the history as the user sees them.
 * @param {Page} page
 */
function historyRows(page) {
  return page.$$eval('#settings-payment-history > *', (rows) => rows.map((row) => {
    if (!row.classList.contains('setting-row')) return { box: `${row.className}: ${row.textContent}` };
    const status = /** @type {HTMLElement} */ (row.querySelector('.payment-history-status'));
    return {
      title: row.querySelector('.payment-history-title')?.textContent,
      line: row.querySelector('.setting-desc')?.textContent,
      status: status.textContent,
      colour: status.style.color,
    };
  }));
}

/** @param {Page} page @param {number} rows */
const waitForRows = (page, rows) =>
  page.waitForFunction((n) => document.querySelectorAll('#settings-payment-history > *').length === n, rows);

/** @param {Page} page */
async function openSettings(page) {
  await page.click('.nav-item[data-page="settings"]');
}

describeInBothModes('payment history and referrals', (rig, desktop) => {
  pageTest('history: amounts, labels, colours and dates by language; empty and refused', () =>
    withPaymentPage(rig, { desktop, prepare: (f) => { f.state.history = HISTORY; } }, async (page, fixture) => {
      await openSettings(page);
      await waitForRows(page, 4);
      const date = new Date(CREATED).toLocaleDateString('en-US', DATE_OPTIONS);
      assert.deepEqual(await historyRows(page), [
        { title: '🏦 Starter — 891.000₫', line: `vietqr · ${date}`, status: '⏳ Pending', colour: 'rgb(245, 158, 11)' },
        { title: '💚 Pro — ¥28.73', line: `wechat · ${date}`, status: '✅ Completed', colour: 'rgb(34, 197, 94)' },
        { title: '🌐 Payment — $7.99', line: `bank_transfer · ${date}`, status: '❌ Rejected', colour: 'rgb(239, 68, 68)' },
        { title: '💳 Payment — ¥261', line: 'payos · not a date', status: 'refunded', colour: 'rgb(156, 163, 175)' },
      ]);
      for (const [language, locale] of [['zh-TW', 'zh-TW'], ['es', 'es'], ['ja', 'ja-JP']]) {
        const outcome = await callInPage(page, 'setLanguage', [language]);
        assert.ok(outcome.ok);
        const asked = rig.backend.requestsOf('/payment/history').length;
        await openSettings(page);
        await until(() => rig.backend.requestsOf('/payment/history').length > asked, 'the history');
        const expected = `vietqr · ${new Date(CREATED).toLocaleDateString(locale, DATE_OPTIONS)}`;
        await page.waitForFunction((line) => document.querySelector('#settings-payment-history .setting-desc')?.textContent === line, expected);
      }
      await callInPage(page, 'setLanguage', ['en']);
      fixture.state.history = [];
      await openSettings(page);
      await page.waitForFunction(() => document.querySelector('#settings-payment-history .admin-empty')?.textContent === '📋 No payment records');
      // An answer with an error code shows the empty state too.
      fixture.state.history = HISTORY;
      rig.backend.failNext('/payment/history', { status: 500, message: 'boom' });
      await openSettings(page);
      await settle(page);
      assert.deepEqual(await historyRows(page), [{ box: 'admin-empty: 📋 No payment records' }]);
    }));

  pageTest('a language switch writes the plan badge, the history and the referral figures again, and back', () =>
    withPaymentPage(rig, { desktop, prepare: (f) => { f.state.history = HISTORY.slice(0, 2); } }, async (page, fixture) => {
      fixture.state.referrals = { referral_code: 'ANN-7', total_referred: 2, active_subs: 1, reward_days: 7, referred_users: [] };
      await openSettings(page);
      await waitForRows(page, 2);
      await page.waitForSelector('#settings-referral-stats .referral-figures');
      await page.waitForFunction(() => document.getElementById('settings-plan')?.textContent === 'Pro');
      /** What code wrote on the account's sections, as the user sees it. */
      const shown = () => page.evaluate(() => ({
        badge: [document.getElementById('sidebar-plan')?.textContent, document.getElementById('settings-plan')?.textContent],
        statuses: [...document.querySelectorAll('#settings-payment-history .payment-history-status')].map((s) => s.textContent),
        figures: document.querySelector('#settings-referral-stats .referral-figures')?.textContent,
      }));
      const english = await shown();
      assert.deepEqual(english, {
        badge: ['Pro', 'Pro'], statuses: ['⏳ Pending', '✅ Completed'], figures: '👥 2 referred✅ 1 active🎁 +7 reward days',
      });
      /** @type {[string, any][]} */
      const ROUND = [
        ['vi', { badge: ['Chuyên nghiệp', 'Chuyên nghiệp'], statuses: ['⏳ Đang chờ', '✅ Hoàn tất'], figures: '👥 2 đã giới thiệu✅ 1 đang hoạt động🎁 +7 ngày thưởng' }],
        ['en', english],
      ];
      for (const [language, expected] of ROUND) {
        assert.ok((await callInPage(page, 'setLanguage', [language])).ok);
        // Nothing is opened again: the switch alone writes the texts.
        let now = await shown();
        for (let i = 0; i < 100 && JSON.stringify(now) !== JSON.stringify(expected); i++) {
          await new Promise((resolve) => setTimeout(resolve, 50));
          now = await shown();
        }
        assert.deepEqual(now, expected, language);
      }
      // The empty history's box too.
      fixture.state.history = [];
      await openSettings(page);
      await page.waitForFunction(() => document.querySelector('#settings-payment-history .admin-empty')?.textContent === '📋 No payment records');
      assert.ok((await callInPage(page, 'setLanguage', ['vi'])).ok);
      await page.waitForFunction(() => document.querySelector('#settings-payment-history .admin-empty')?.textContent === '📋 Chưa có giao dịch thanh toán nào');
      assert.ok((await callInPage(page, 'setLanguage', ['en'])).ok);
      await page.waitForFunction(() => document.querySelector('#settings-payment-history .admin-empty')?.textContent === '📋 No payment records');
    }));

  pageTest('referrals: figures, users, an empty programme and the copy button', () =>
    withPaymentPage(rig, { desktop }, async (page, fixture) => {
      await page.evaluate(() => {
        const copied = /** @type {string[]} */ ([]);
        /** @type {any} */ (window).__copied = copied;
        Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (/** @type {string} */ t) => void copied.push(t) } });
      });
      fixture.state.referrals = {
        referral_code: 'ANN-7', total_referred: 0, active_subs: 0, reward_days: 0,
        referred_users: [{ nickname: 'Cy', has_subscription: true, created_at: '2026-01-01' }],
      };
      await openSettings(page);
      await page.waitForFunction(() => document.getElementById('settings-referral-code')?.textContent === 'ANN-7');
      // No one referred: the empty message, whatever the list holds.
      assert.equal(await page.textContent('#settings-referral-stats'), '👥 No referrals yet. Share your code!');
      await page.click('#btn-copy-referral');
      await waitForToast(page, '📋 Referral code copied!');
      assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).__copied), ['ANN-7']);

      fixture.state.referrals = {
        referral_code: 'ANN-7', total_referred: 2, active_subs: 1, reward_days: 7,
        referred_users: [{ nickname: 'Cy', has_subscription: true, created_at: '2026-01-01' }, { nickname: 'Di', created_at: '2026-01-02T08:00:00Z' }],
      };
      await openSettings(page);
      await page.waitForSelector('#settings-referral-stats .referral-figures');
      const stats = await page.$eval('#settings-referral-stats', (s) => ({
        figures: s.querySelector('.referral-figures')?.textContent,
        bold: [...s.querySelectorAll('.referral-figures b')].map((b) => b.textContent),
        rows: [...s.querySelectorAll('.setting-row')].map((r) => [...r.children].map((c) => c.textContent)),
      }));
      assert.deepEqual(stats, {
        figures: '👥 2 referred✅ 1 active🎁 +7 reward days',
        bold: ['2', '1', '+7'],
        rows: [['✅ Cy', '2026-01-01'], ['⚪ Di', '2026-01-02T08:00:00Z']],
      });
      // Without a code: "—", and the copy button does nothing.
      fixture.state.referrals = { total_referred: 0 };
      await openSettings(page);
      await page.waitForFunction(() => document.getElementById('settings-referral-code')?.textContent === '—');
      await page.click('#btn-copy-referral');
      await settle(page);
      assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).__copied), ['ANN-7']);
      // Refused: the same as an empty record.
      rig.backend.failNext('/users/me/referrals', { status: 401, message: 'unauthorized' });
      await openSettings(page);
      await settle(page);
      assert.equal(await page.textContent('#settings-referral-code'), '—');
    }));

  pageTest('a sign-in onto the settings page fills both sections at once; every page opens at its top', () =>
    withPaymentPage(rig, { desktop, prepare: (f) => { f.state.history = HISTORY; } }, async (page) => {
      await openSettings(page);
      await waitForRows(page, 4);
      const scrolled = () => page.evaluate(() => /** @type {HTMLElement} */ (document.querySelector('.main-content')).scrollTop);
      const scrollDown = () => page.evaluate(() => { /** @type {HTMLElement} */ (document.querySelector('.main-content')).scrollTop = 400; });
      // Both pages longer than the window, so that a kept position would show.
      await page.evaluate(() => {
        for (const id of ['page-settings', 'page-marketplace']) {
          const spacer = document.createElement('div');
          spacer.style.height = '2000px';
          document.getElementById(id)?.append(spacer);
        }
      });
      await scrollDown();
      assert.ok((await scrolled()) > 0, 'the settings page scrolls');
      await page.click('.nav-item[data-page="marketplace"]');
      assert.equal(await scrolled(), 0, 'the plans open at their top');
      await scrollDown();
      await page.click('.nav-item[data-page="settings"]');
      assert.equal(await scrolled(), 0, 'the settings open at their top');

      await page.evaluate(() => /** @type {any} */ (window).handleLogout());
      await page.evaluate(() => /** @type {HTMLElement} */ (document.querySelector('.nav-item[data-page="settings"]')).click());
      await page.fill('#login-email', FIXTURE_USER.email);
      await page.fill('#login-password', FIXTURE_PASSWORD);
      await page.click('#login-btn');
      // Both sections fill without leaving the page.
      await waitForRows(page, 4);
      await page.waitForFunction(() => document.getElementById('settings-referral-code')?.textContent !== '—');
      assert.equal(await page.$eval('#page-settings', (p) => p.classList.contains('active')), true);
    }));

  pageTest('the payload suite stays text in both sections; a sign-out empties them', () =>
    withPaymentPage(rig, { desktop }, async (page, fixture) => {
      const payloads = Object.values(INJECTION_PAYLOADS);
      fixture.state.history = payloads.map((text, i) => ({
        amount_cents: 100 + i, currency: text, payment_method: text, status: text, created_at: text, metadata: { plan_name: text },
      }));
      fixture.state.referrals = {
        referral_code: payloads[0], total_referred: payloads.length, active_subs: 1, reward_days: 3,
        referred_users: payloads.map((text) => ({ nickname: text, has_subscription: false, created_at: text })),
      };
      await openSettings(page);
      await waitForRows(page, payloads.length);
      await page.waitForSelector('#settings-referral-stats .referral-figures');
      const rows = await historyRows(page);
      assert.deepEqual(rows.map((r) => r.status), payloads);
      assert.deepEqual(rows.map((r) => r.title), payloads.map((text, i) => `💳 ${text} — $${((100 + i) / 100).toFixed(2)}`));
      assert.deepEqual(rows.map((r) => r.line), payloads.map((text) => `${text} · ${text}`));
      assert.equal(await page.textContent('#settings-referral-code'), payloads[0]);
      const users = await page.$$eval('#settings-referral-stats .setting-row', (r) => r.map((row) => row.firstElementChild?.textContent));
      assert.deepEqual(users, payloads.map((text) => `⚪ ${text}`));
      await clickEveryButton(page, '#settings-payment-history');
      await clickEveryButton(page, '#settings-referral-stats');
      await assertNothingInjected(page, '#settings-payment-history');
      await assertNothingInjected(page, '#settings-referral-stats');
      assert.ok(!rig.site.requested.some((path) => path.includes('injected')));

      await page.evaluate(() => /** @type {any} */ (window).handleLogout());
      assert.equal(await page.$eval('#settings-payment-history', (h) => h.childElementCount), 0);
      assert.equal(await page.$eval('#settings-referral-stats', (h) => h.childElementCount), 0);
      assert.equal(await page.textContent('#settings-referral-code'), '—');
    }));
});
