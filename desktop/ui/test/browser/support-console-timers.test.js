// The timers of the operators' support console on a fake clock: the list
// refresh every 10 s, the presence report every 5 s with the customer's
// typing and the operators present, the operator's typing until 3 s without
// input, nothing while the page is not shown, and sign-out stopping all of
// them and emptying what the console showed.
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { consoleRig, openConsoleAsOperator, selectConversation, until } from '../support/console-page.js';
import { OPERATOR } from '../support/fixture-console.js';
import { pauseClockAt } from '../support/clock.js';
import { withFreshPage } from '../support/main-page.js';
import { settle, trackRequests } from '../support/requests.js';
import { pageTest } from '../support/page-rig.js';

/** @typedef {import('playwright-core').Page} Page */

describe('support console: timers', { concurrency: true }, () => {
  const context = consoleRig();
  const backend = () => context.rig.backend;
  const conversationLoads = () => backend().requestsOf('/admin/support/conversations').length;
  const threadLoads = (/** @type {number} */ userId) => backend().requestsOf(`/admin/support/messages/${userId}`).length;
  const presence = (/** @type {number} */ userId) =>
    backend().requestsOf(`/admin/support/conversations/${userId}/presence`).map((r) => JSON.parse(r.body).is_typing);
  const consoleRequests = () => backend().log.filter((r) => r.path.includes('/admin/support/')).length;

  /**
   * For the page's load: a fake clock that runs only when told to.
   * @param {Page} page
   */
  async function onFakeClock(page) {
    await trackRequests(page);
    await pauseClockAt(page.clock, new Date());
  }

  pageTest('refresh every 10 s, presence every 5 s, typing until 3 s without input; nothing off the page', () =>
    withFreshPage(context.rig, async (page) => {
      await openConsoleAsOperator(page, backend());
      let loads = conversationLoads();
      await page.clock.runFor(9_000);
      assert.equal(conversationLoads(), loads);
      await page.clock.runFor(1_000);
      await until(() => conversationLoads() === loads + 1, 'the 10 s refresh');

      await selectConversation(page, backend(), 7);
      await until(() => presence(7).length === 1, 'the report at selection');
      const threads = threadLoads(7);
      loads = conversationLoads();
      await page.clock.runFor(5_000);
      await until(() => presence(7).length === 2, 'the 5 s report');
      await page.clock.runFor(5_000);
      await until(() => presence(7).length === 3 && conversationLoads() === loads + 1 && threadLoads(7) === threads + 1, 'the refresh with the thread');
      assert.deepEqual(presence(7), [false, false, false]);

      // Typing starts 1 s after a report: the next one falls inside the idle time.
      await page.clock.runFor(1_000);
      await page.type('#admin-support-input', 'abc');
      await until(() => presence(7).length === 4, 'the report at the first input');
      await page.clock.runFor(2_000);
      await page.type('#admin-support-input', 'd');
      await page.clock.runFor(2_500);
      await until(() => presence(7).length === 5, 'the 5 s report while typing');
      await settle(page);
      assert.equal(presence(7).length, 5);
      await page.clock.runFor(500);
      await until(() => presence(7).length === 6, 'the report after 3 s without input');
      assert.deepEqual(presence(7).slice(3), [true, true, false]);

      context.records.customerTyping = true;
      await page.clock.runFor(4_000);
      await until(() => presence(7).length === 7, 'the next 5 s report');
      await page.waitForFunction(() => document.getElementById('admin-support-typing-status')?.style.display === 'inline-block');
      const viewers = await page.$eval('#admin-support-viewing-admins', (box) =>
        [...box.children].map((chip) => [chip.textContent, /** @type {HTMLElement} */ (chip).title]));
      assert.deepEqual(viewers, [['Admins:', ''], ['👁️ Olga', 'Olga'], ['👁️ Admin', 'nina@example.com']]);

      // Off the support page the presence timer stops itself and the refresh does nothing.
      await page.click('.nav-item[data-page="dashboard"]');
      const reports = presence(7).length;
      loads = conversationLoads();
      // Requests under way end first: the jump would run out their limits.
      await settle(page);
      await page.clock.runFor(30_000);
      await settle(page);
      assert.equal(presence(7).length, reports);
      assert.equal(conversationLoads(), loads);
    }, { beforeLoad: onFakeClock }));

  pageTest('sign-out empties the console and stops the refresh, presence and typing timers', () =>
    withFreshPage(context.rig, async (page) => {
      await openConsoleAsOperator(page, backend());
      await selectConversation(page, backend(), 7);
      await page.type('#admin-support-input', 'draft for Ann');
      await until(() => presence(7).includes(true), 'typing reported');
      await page.evaluate(() => /** @type {any} */ (window).handleLogout());
      const shown = await page.evaluate(() => ({
        list: document.getElementById('admin-support-convs')?.textContent,
        count: document.getElementById('admin-support-conv-count')?.textContent,
        who: document.getElementById('admin-chat-user-info')?.textContent,
        messages: document.getElementById('admin-support-messages')?.childElementCount,
        info: document.getElementById('admin-support-chat-assign-info')?.style.display,
        close: document.getElementById('admin-support-close-btn')?.style.display,
        input: /** @type {HTMLTextAreaElement} */ (document.getElementById('admin-support-input')).value,
        viewers: document.getElementById('admin-support-viewing-admins')?.childElementCount,
      }));
      assert.deepEqual(shown, { list: 'No conversations found', count: '0', who: 'Select a conversation', messages: 0, info: 'none', close: 'none', input: '', viewers: 0 });

      // An operator on the support page again, without the console being
      // opened: a timer still running would now act.
      await page.evaluate(async (operator) => {
        const script = /** @type {HTMLScriptElement} */ (document.querySelector('script[type="module"]'));
        (await import(script.src)).updateAppState({ user: operator });
        document.getElementById('page-support')?.classList.add('active');
      }, { ...OPERATOR });
      const before = consoleRequests();
      // Requests under way end first: the jump would run out their limits.
      await settle(page);
      await page.clock.runFor(30_000);
      await settle(page);
      assert.equal(consoleRequests(), before);
    }, { beforeLoad: onFakeClock }));
});
