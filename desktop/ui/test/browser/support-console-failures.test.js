// The operators' support console when the backend cannot be reached or
// refuses the account: a reply that could not be sent stays in the input,
// and a customer's account sees nothing of the operators' inbox.
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { consoleRig, openConsoleAsOperator, reloadConversations, selectConversation, until } from '../support/console-page.js';
import { FIXTURE_PASSWORD, FIXTURE_USER } from '../support/fixture-backend.js';
import { withFreshPage } from '../support/main-page.js';
import { pageTest } from '../support/page-rig.js';
import { settle } from '../support/requests.js';

/** @typedef {import('playwright-core').Page} Page */

/** @param {Page} page */
const input = (page) => page.$eval('#admin-support-input', (box) => /** @type {HTMLTextAreaElement} */ (box).value);

describe('support console: unreachable and refused', { concurrency: true }, () => {
  const context = consoleRig();

  pageTest('a network failure of a reply keeps the text too', () =>
    withFreshPage(context.rig, async (page) => {
      await openConsoleAsOperator(page, context.rig.backend);
      await selectConversation(page, context.rig.backend, 8);
      await page.fill('#admin-support-input', 'Hello Bo');
      context.rig.backend.failNext('/admin/support/messages/8', 'reset');
      context.rig.backend.failNext('/admin/support/messages/8', 'reset');
      await page.click('#btn-admin-support-send');
      await page.locator('#toast-container .toast-message', { hasText: 'Send reply failed' }).or(page.locator('#toast-container .toast-message', { hasText: 'Network error' })).first().waitFor();
      assert.equal(await input(page), 'Hello Bo');
    }, { expectedConsoleErrors: [/\[API\] .*messages\/8 failed/] }));

  pageTest('a customer\'s account is refused by the backend and the console shows nothing', () =>
    withFreshPage(context.rig, async (page) => {
      await page.fill('#login-email', FIXTURE_USER.email);
      await page.fill('#login-password', FIXTURE_PASSWORD);
      await page.click('#login-btn');
      await page.waitForFunction(() => document.getElementById('app')?.style.display === 'flex');
      const asked = context.rig.backend.requestsOf('/admin/support/conversations').length;
      await reloadConversations(page);
      await until(() => context.rig.backend.requestsOf('/admin/support/conversations').length > asked, 'the list was asked for');
      await settle(page);
      assert.equal(await page.$$eval('#admin-support-convs > *', (items) => items.length), 0);
      assert.equal(await page.textContent('#admin-support-conv-count'), '0');
      await page.evaluate(() => /** @type {any} */ (window).selectAdminSupportUser(7, 'ann@example.com'));
      await until(() => context.rig.backend.requestsOf('/admin/support/messages/7').length > 0, 'the thread was asked for');
      await settle(page);
      assert.equal(await page.$$eval('#admin-support-messages > *', (items) => items.length), 0);
    }));
});
