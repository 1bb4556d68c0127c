// The dashboard's quick actions and links against the fixture backend: the
// system health check with its rows, verdict and overlay (in a plain browser
// and inside the desktop program, where the public address comes from the
// program), the API health toast, the AI chat and add-user shortcuts, and
// the figure cards that open the management pages and their back buttons.
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { BACKEND_VERSION, BOT_NAME } from '../support/fixture-operator.js';
import { waitForToast, withFreshPage } from '../support/main-page.js';
import { answerDialogs, openDashboard, operatorTestContext, signIn, waitForList } from '../support/operator-page.js';
import { WAIT_MS } from '../support/wait.js';
import { pageTest } from '../support/page-rig.js';

/** @typedef {import('playwright-core').Page} Page */

/** @param {Page} page */
async function healthRows(page) {
  await page.waitForSelector('#admin-health-overlay');
  return page.evaluate(() => ({
    rows: [...document.querySelectorAll('#admin-health-overlay .admin-health-row')].map((row) =>
      [...row.children].map((cell) => cell.textContent)),
    verdict: document.querySelector('#admin-health-overlay .admin-health-verdict')?.textContent,
    color: /** @type {HTMLElement} */ (document.querySelector('#admin-health-overlay .admin-health-verdict')).style.color,
  }));
}

/** @param {Page} page */
const activePage = (page) => page.evaluate(() => ({
  page: document.querySelector('.page.active')?.id,
  nav: document.querySelector('.nav-item.active')?.id || document.querySelector('.nav-item.active')?.getAttribute('data-page'),
}));

/** The API row's detail carries a measured time. */
const API_OK = new RegExp(`^OK \\(\\d+ms\\) v${BACKEND_VERSION.replaceAll('.', '\\.')}$`);

const CASES = [
  {
    name: 'plain browser, every service fine',
    desktop: undefined,
    arrange: () => {},
    rows: [
      ['✅', '🔗 Public IP', '203.0.113.42'],
      ['✅', '📧 Email SMTP', '2 active (gmail, sendgrid), 195 remaining'],
      ['✅', '🤖 Telegram Bot', `@${BOT_NAME}`],
      ['✅', '🗄️ Database', '152 users, 6 servers online'],
      ['✅', '🛡️ VPN Servers', '6 online, 23 active connections'],
    ],
    verdict: ['✅ Tất cả dịch vụ hoạt động bình thường!', 'rgb(34, 197, 94)'],
  },
  {
    name: 'desktop program, no bot, no server online, no provider enabled',
    desktop: { check_public_ip: () => '198.51.100.99' },
    arrange: (/** @type {import('../support/fixture-operator.js').OperatorStore} */ store) => {
      store.telegramStatus = 404;
      store.stats = { users: 3, online_servers: 0, active_connections: 0 };
      store.providers = [{ name: 'gmail', enabled: false, remaining: 10, daily_limit: 10 }];
    },
    rows: [
      ['✅', '🔗 Public IP', '198.51.100.99'],
      ['⚠️', '📧 Email SMTP', '0 active (none), 0 remaining'],
      ['⚠️', '🤖 Telegram Bot', 'Not configured'],
      ['✅', '🗄️ Database', '3 users, 0 servers online'],
      ['⚠️', '🛡️ VPN Servers', '0 online, 0 active connections'],
    ],
    verdict: ['⚠️ Một số dịch vụ cần kiểm tra', 'rgb(245, 158, 11)'],
  },
];

describe('operator quick actions and links', { concurrency: true }, () => {
  const ctx = operatorTestContext();

  for (const item of CASES) {
    pageTest(`health check: ${item.name}`, () =>
      withFreshPage(ctx.rig, async (page, program) => {
        item.arrange(ctx.store);
        await signIn(page);
        await openDashboard(page, ctx.rig.backend);
        const telegramBefore = ctx.rig.backend.requestsOf('/admin/telegram/info').length;
        await page.click('#admin-qa-check-conn');
        await waitForToast(page, '🔍 Checking entire system...');
        const { rows, verdict, color } = await healthRows(page);
        assert.deepEqual(rows[0].slice(0, 2), ['✅', '🌐 API Server']);
        assert.match(String(rows[0][2]), API_OK);
        assert.deepEqual(rows.slice(1), item.rows);
        assert.deepEqual([verdict, color], item.verdict);
        // The bot is asked directly, with the bearer token.
        const [bot] = ctx.rig.backend.requestsOf('/admin/telegram/info').slice(telegramBefore);
        assert.match(String(bot.headers.authorization), /^Bearer /);
        if (item.desktop) assert.ok(program.calls.some((c) => c.cmd === 'check_public_ip'));
        // A click on the card leaves it; the button closes it.
        await page.click('#admin-health-overlay .admin-overlay-card h3');
        assert.notEqual(await page.$('#admin-health-overlay'), null);
        await page.click('#admin-health-overlay .admin-health-close');
        assert.equal(await page.$('#admin-health-overlay'), null);
      }, { desktop: /** @type {any} */ (item.desktop) }));
  }

  pageTest('API health toasts, the AI chat and add-user shortcuts', () =>
    withFreshPage(ctx.rig, async (page) => {
      const dialogs = answerDialogs(page);
      await signIn(page);
      await openDashboard(page, ctx.rig.backend);
      await page.click('#admin-qa-api-health');
      await waitForToast(page, '✅ API is working normally');
      ctx.rig.backend.failNext('/health', { status: 503, message: 'down' });
      await page.click('#admin-qa-api-health');
      await waitForToast(page, '⚠️ API trả về status 503');

      await page.click('#admin-qa-ai-chat');
      assert.deepEqual(await activePage(page), { page: 'page-ai', nav: 'ai' });

      await page.click('#nav-admin');
      await page.click('#admin-qa-add-user');
      assert.deepEqual(await activePage(page), { page: 'page-admin-users', nav: 'nav-admin' });
      const deadline = Date.now() + WAIT_MS;
      while (dialogs.seen.length === 0 && Date.now() < deadline) await page.waitForTimeout(50);
      assert.deepEqual(dialogs.seen, [{ type: 'prompt', message: 'Nickname:' }]);
      assert.equal(ctx.store.changes.length, 0);
    }));

  pageTest('the figure cards open the management pages and the back buttons return', () =>
    withFreshPage(ctx.rig, async (page) => {
      await signIn(page);
      await openDashboard(page, ctx.rig.backend);
      for (const [target, list] of [['admin-users', 'admin-user-list'], ['admin-servers', 'admin-server-list'], ['admin-sessions', 'admin-session-list'], ['admin-subs', 'admin-sub-list']]) {
        await page.click(`#page-admin .admin-stat-card[data-admin-page="${target}"]`);
        assert.deepEqual(await activePage(page), { page: `page-${target}`, nav: 'nav-admin' });
        await waitForList(page, list);
        await page.click(`#page-${target} .admin-back-btn`);
        assert.deepEqual(await activePage(page), { page: 'page-admin', nav: 'nav-admin' });
      }
    }));
});
