// Who reaches the operator console: a normal user never sees the operator
// entry, the console's code is never loaded for one, and none of its window
// globals or page switches asks the backend for anything; the fixture itself
// refuses such an account. After an operator signs out, nothing of what the
// console showed is left for the next account.
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { FIXTURE_PASSWORD, FIXTURE_TOKEN, FIXTURE_USER } from '../support/fixture-backend.js';
import { OPERATOR_TOKEN } from '../support/fixture-operator.js';
import { withFreshPage } from '../support/main-page.js';
import { answerDialogs, openDashboard, operatorTestContext, signIn } from '../support/operator-page.js';
import { pageTest } from '../support/page-rig.js';
import { settle } from '../support/requests.js';

const MODES = [
  ['plain browser', undefined],
  ['desktop program', { get_system_info: () => ({ os: 'windows', arch: 'x86_64', app_version: '1.4.2' }) }],
];

/** Every operator global, with arguments an operator's page would pass. */
const GLOBAL_CALLS = [
  ['adminApprovePayment', ['pay-1']], ['adminRejectPayment', ['pay-1']], ['showReceiptLightbox', ['/uploads/receipt-1.svg']],
  ['adminGoPage', [2]], ['adminEditUser', [2]], ['adminDeleteUser', [2]], ['adminToggleStatus', [2]], ['adminToggleAdmin', [2]],
  ['adminResetPwd', [2]], ['adminToggleServer', [11, 'offline']], ['adminDeleteServer', [11]], ['adminCancelSub', ['sub-1']],
];

const OPERATOR_PAGES = ['admin', 'admin-users', 'admin-servers', 'admin-subs', 'admin-sessions'];

/** @param {import('../support/fixture-backend.js').FixtureBackend} backend */
const adminRequests = (backend) => backend.log.filter((r) => r.path.startsWith('/api/v1/admin'));

describe('operator console guard', { concurrency: true }, () => {
  const ctx = operatorTestContext();

  for (const [mode, desktop] of MODES) {
    pageTest(`${mode}: a normal user reaches no operator page and the entry stays hidden`, () =>
      withFreshPage(ctx.rig, async (page) => {
        const dialogs = answerDialogs(page);
        await signIn(page, FIXTURE_USER.email, FIXTURE_PASSWORD);
        ctx.rig.site.requested.length = 0;
        const before = adminRequests(ctx.rig.backend).length;
        assert.equal(await page.isVisible('#nav-admin'), false);
        for (const name of OPERATOR_PAGES) await page.evaluate((p) => /** @type {any} */ (window).switchPage(p), name);
        const outcomes = await page.evaluate(async (calls) => {
          const results = [];
          for (const [name, args] of calls) results.push(await /** @type {any} */ (window)[name](...args));
          return results;
        }, /** @type {any} */ (GLOBAL_CALLS));
        assert.deepEqual(outcomes, GLOBAL_CALLS.map(() => undefined));
        await settle(page);
        assert.deepEqual(adminRequests(ctx.rig.backend).slice(before), []);
        assert.equal(dialogs.seen.length, 0);
        assert.deepEqual(ctx.rig.site.requested.filter((p) => /\/assets\/console-.*\.js$/.test(p)), []);
        assert.equal(await page.$('#receipt-lightbox'), null);
        const shown = await page.evaluate(() => ['admin-user-list', 'admin-server-load', 'admin-pending-payments'].map((id) => document.getElementById(id)?.childElementCount));
        assert.deepEqual(shown, [0, 0, 0]);
        assert.equal(await page.isVisible('#nav-admin'), false);
      }, { desktop: /** @type {any} */ (desktop) }));
  }

  pageTest('the fixture refuses a request without an operator token', async () => {
    /** @param {string} path @param {string | null} token @param {string} [method] */
    const ask = async (path, token, method = 'GET') => {
      const answer = await fetch(`${ctx.rig.backend.apiBase}${path}`, { method, headers: token ? { Authorization: `Bearer ${token}` } : {} });
      return [answer.status, (await answer.json()).code];
    };
    assert.deepEqual(await ask('/admin/stats', null), [401, 401]);
    assert.deepEqual(await ask('/admin/users?page=1', FIXTURE_TOKEN), [403, 403]);
    assert.deepEqual(await ask('/admin/users/2', FIXTURE_TOKEN, 'DELETE'), [403, 403]);
    assert.deepEqual(await ask('/admin/telegram/info', FIXTURE_TOKEN), [403, 403]);
    assert.deepEqual(await ask('/admin/stats', OPERATOR_TOKEN), [200, 0]);
  });

  pageTest('after an operator signs out, the next account sees nothing of the console', () =>
    withFreshPage(ctx.rig, async (page) => {
      ctx.rig.site.requested.length = 0;
      await signIn(page);
      await openDashboard(page, ctx.rig.backend);
      // The console's code is loaded for an operator.
      assert.equal(ctx.rig.site.requested.filter((p) => /\/assets\/console-.*\.js$/.test(p)).length, 1);
      await page.click('#page-admin .admin-stat-card[data-admin-page="admin-users"]');
      await page.waitForSelector('#admin-user-list > .admin-item');
      await page.evaluate(() => /** @type {any} */ (window).handleLogout());
      await page.waitForSelector('#login-screen', { state: 'visible' });
      const shown = await page.evaluate(() => ['admin-user-list', 'admin-user-pagination', 'admin-server-load', 'admin-pending-payments', 'admin-email-providers']
        .map((id) => document.getElementById(id)?.childElementCount));
      assert.deepEqual(shown, [0, 0, 0, 0, 0]);
      await signIn(page, FIXTURE_USER.email, FIXTURE_PASSWORD);
      assert.equal(await page.isVisible('#nav-admin'), false);
      const before = adminRequests(ctx.rig.backend).length;
      await page.evaluate(() => /** @type {any} */ (window).switchPage('admin-users'));
      await settle(page);
      assert.deepEqual(adminRequests(ctx.rig.backend).slice(before), []);
    }));
});
