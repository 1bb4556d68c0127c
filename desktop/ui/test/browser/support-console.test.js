// The operators' support console against the fixture backend, signed in as
// an operator: the list with its badges, chips and filters, the header of
// each kind of conversation, and claim, take over, transfer and close each
// reaching the backend with its path and body and the list following.
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { bodiesOf, consoleRig, header, listItems, openConsoleAsOperator, reloadConversations, selectConversation } from '../support/console-page.js';
import { OPERATOR_TOKEN } from '../support/fixture-console.js';
import { waitForToast, withFreshPage } from '../support/main-page.js';
import { pageTest } from '../support/page-rig.js';

/** @typedef {import('playwright-core').Page} Page */

/** @param {Page} page @param {string} filter */
async function filterBy(page, filter) {
  await page.click(`#support-admin-container .support-filter-btn[data-filter="${filter}"]`);
  await page.waitForFunction((f) => document.querySelector('.support-filter-btn.active')?.getAttribute('data-filter') === f, filter);
}

describe('support console: list, header and conversation changes', { concurrency: true }, () => {
  const context = consoleRig();

  const withPage = (/** @type {(page: Page) => Promise<void>} */ body) => withFreshPage(context.rig, body);

  pageTest('the list: labels, badges, chips, unread counts and the four filters', () =>
    withPage(async (page) => {
      await openConsoleAsOperator(page, context.rig.backend);
      const [request] = context.rig.backend.requestsOf('/admin/support/conversations').slice(-1);
      assert.equal(request.headers.authorization, `Bearer ${OPERATOR_TOKEN}`);
      assert.deepEqual(await listItems(page), [
        { id: '7', label: 'ann@example.com', badge: 'assigned me: Assigned: Me', active: false },
        { id: '8', label: 'bo@example.com', badge: 'assigned: Assigned: Max Power Smith', active: false },
        { id: '9', label: 'Cy', badge: 'unassigned: New', active: false },
        { id: '10', label: 'dee@example.com', badge: 'closed: Closed', active: false },
        { id: '11', label: 'eve@example.com', badge: 'assigned: Assigned: nina@example.com', active: false },
      ]);
      assert.equal(await page.textContent('#admin-support-conv-count'), '5');
      const first = await page.$eval('#admin-support-convs .support-conv-item', (item) => ({
        last: item.querySelector('.conv-last-msg')?.textContent,
        chips: [...item.querySelectorAll('.conv-presence-chip')].map((chip) => [chip.textContent, /** @type {HTMLElement} */ (chip).title]),
        unread: item.querySelector('.conv-badge')?.textContent,
        time: item.querySelector('.conv-meta')?.textContent,
      }));
      assert.deepEqual(first.chips, [['✍️ Max Power Smith', 'Max Power Smith is typing...'], ['👁️ Admin', 'nina@example.com is viewing']]);
      assert.equal(first.last, 'I paid by bank transfer');
      assert.equal(first.unread, '2');
      assert.ok(first.time && first.time.length > 4, first.time);
      // A time that does not parse shows nothing; no unread badge for 0.
      const eve = await page.$eval('.support-conv-item[data-user-id="11"] .conv-meta', (meta) => meta.textContent);
      assert.equal(eve, '3');
      assert.equal(await page.$$eval('.support-conv-item[data-user-id="8"] .conv-badge', (b) => b.length), 0);

      const asked = context.rig.backend.requestsOf('/admin/support/conversations').length;
      await filterBy(page, 'unassigned');
      assert.deepEqual((await listItems(page)).map((i) => i.id), ['9', '11']);
      await filterBy(page, 'me');
      assert.deepEqual((await listItems(page)).map((i) => i.id), ['7', '10']);
      await filterBy(page, 'closed');
      assert.deepEqual((await listItems(page)).map((i) => i.id), ['10']);
      assert.equal(await page.textContent('#admin-support-conv-count'), '1');
      context.records.conversations.splice(3, 1);
      await reloadConversations(page);
      assert.equal(await page.textContent('#admin-support-convs'), 'No conversations found');
      assert.equal(await page.textContent('#admin-support-conv-count'), '0');
      await filterBy(page, 'all');
      assert.equal((await listItems(page)).length, 4);
      // Filters render the loaded list: only the reload asked.
      assert.equal(context.rig.backend.requestsOf('/admin/support/conversations').length, asked + 1);
    }));

  pageTest('the header of each kind of conversation', () =>
    withPage(async (page) => {
      await openConsoleAsOperator(page, context.rig.backend);
      assert.deepEqual(await header(page), { who: 'Select a conversation', info: null, color: null, claim: null, transfer: false, close: false });
      const cases = [
        [7, { who: 'Chat with ann@example.com', info: 'Assigned to Me', color: 'rgb(16, 185, 129)', claim: null, transfer: true, close: true }],
        [8, { who: 'Chat with bo@example.com', info: 'Assigned to Max Power Smith', color: 'rgb(59, 130, 246)', claim: 'Take Over', transfer: true, close: false }],
        [9, { who: 'Chat with Cy', info: 'Unassigned', color: 'rgb(245, 158, 11)', claim: 'Claim', transfer: true, close: false }],
        [10, { who: 'Chat with dee@example.com', info: 'Closed', color: 'rgb(239, 68, 68)', claim: null, transfer: false, close: false }],
      ];
      for (const [userId, expected] of cases) {
        await selectConversation(page, context.rig.backend, Number(userId));
        assert.deepEqual(await header(page), expected, `conversation ${userId}`);
        assert.deepEqual((await listItems(page)).filter((i) => i.active).map((i) => i.id), [String(userId)]);
      }
      assert.equal(await page.$eval('#admin-support-input-bar', (bar) => /** @type {HTMLElement} */ (bar).style.display), 'flex');
    }));

  pageTest('claim and take over: the path, no body, the toast and the new header', () =>
    withPage(async (page) => {
      await openConsoleAsOperator(page, context.rig.backend);
      await selectConversation(page, context.rig.backend, 9);
      const loads = context.rig.backend.requestsOf('/admin/support/conversations').length;
      await page.click('#admin-support-claim-btn');
      await waitForToast(page, 'Conversation claimed successfully');
      assert.deepEqual(context.rig.backend.requestsOf('/admin/support/conversations/9/claim').map((r) => [r.method, r.body]), [['POST', '']]);
      await page.waitForFunction(() => document.getElementById('admin-support-chat-assign-info')?.textContent === 'Assigned to Me');
      assert.ok(context.rig.backend.requestsOf('/admin/support/conversations').length > loads);
      assert.deepEqual(await header(page), { who: 'Chat with Cy', info: 'Assigned to Me', color: 'rgb(16, 185, 129)', claim: null, transfer: true, close: true });
      assert.equal((await listItems(page)).find((i) => i.id === '9')?.badge, 'assigned me: Assigned: Me');

      await selectConversation(page, context.rig.backend, 8);
      assert.equal((await header(page)).claim, 'Take Over');
      await page.click('#admin-support-claim-btn');
      await waitForToast(page, 'Conversation claimed successfully');
      assert.equal(context.rig.backend.requestsOf('/admin/support/conversations/8/claim').length, 1);
      await page.waitForFunction(() => document.getElementById('admin-support-close-btn')?.style.display !== 'none');
      assert.equal((await header(page)).info, 'Assigned to Me');
    }));

  pageTest('transfer: the list leaves out the holder, the e-mail is sent; one operator alone reads the empty text', () =>
    withPage(async (page) => {
      await openConsoleAsOperator(page, context.rig.backend);
      await selectConversation(page, context.rig.backend, 8);
      await page.click('#admin-support-transfer-btn');
      await page.waitForFunction(() => document.getElementById('admin-support-transfer-dropdown')?.style.display === 'block');
      const entries = await page.$$eval('#admin-support-transfer-dropdown .transfer-dropdown-item', (items) =>
        items.map((item) => [/** @type {HTMLElement} */ (item).dataset.adminEmail, item.textContent]));
      // Max holds it: Olga and Nina (no nickname: "Admin") remain.
      assert.deepEqual(entries, [['olga@example.com', 'Olgaolga@example.com'], ['nina@example.com', 'Adminnina@example.com']]);
      // A click elsewhere hides the list.
      await page.click('#admin-chat-user-info');
      assert.equal(await page.$eval('#admin-support-transfer-dropdown', (d) => /** @type {HTMLElement} */ (d).style.display), 'none');
      await page.click('#admin-support-transfer-btn');
      await page.click('#admin-support-transfer-dropdown .transfer-dropdown-item[data-admin-email="nina@example.com"]');
      await waitForToast(page, 'Conversation transferred successfully to nina@example.com');
      assert.deepEqual(bodiesOf(context.rig.backend, '/admin/support/conversations/8/transfer'), [{ admin_email: 'nina@example.com' }]);
      await page.waitForFunction(() => document.getElementById('admin-support-chat-assign-info')?.textContent === 'Assigned to nina@example.com');
      assert.equal(await page.$eval('#admin-support-transfer-dropdown', (d) => /** @type {HTMLElement} */ (d).style.display), 'none');

      // An e-mail that the loaded operators do not hold is not sent.
      await page.evaluate(() => /** @type {any} */ (window).transferAdminActiveConversation('mallory@example.com'));
      assert.equal(context.rig.backend.requestsOf('/admin/support/conversations/8/transfer').length, 1);

      context.records.adminsData = { admins: [{ id: 50, email: 'olga@example.com', nickname: 'Olga' }] };
      await selectConversation(page, context.rig.backend, 9);
      await page.click('#admin-support-transfer-btn');
      await page.waitForFunction(() => document.getElementById('admin-support-transfer-dropdown')?.style.display === 'block');
      assert.equal(await page.textContent('#admin-support-transfer-dropdown'), 'Olgaolga@example.com');
      await page.click('#admin-support-transfer-btn');
      await selectConversation(page, context.rig.backend, 7);
      await page.click('#admin-support-transfer-btn');
      await page.waitForFunction(() => document.getElementById('admin-support-transfer-dropdown')?.style.display === 'block');
      assert.equal(await page.textContent('#admin-support-transfer-dropdown'), 'No other active admins');

      context.records.adminsData = null;
      await page.click('#admin-support-transfer-btn');
      await page.click('#admin-support-transfer-btn');
      await waitForToast(page, 'Failed to load active admins');
    }));

  pageTest('close, and a refused change: the toast names the backend\'s message', () =>
    withPage(async (page) => {
      await openConsoleAsOperator(page, context.rig.backend);
      await selectConversation(page, context.rig.backend, 7);
      await page.click('#admin-support-close-btn');
      await waitForToast(page, 'Conversation closed successfully');
      assert.deepEqual(context.rig.backend.requestsOf('/admin/support/conversations/7/close').map((r) => [r.method, r.body]), [['POST', '']]);
      await page.waitForFunction(() => document.getElementById('admin-support-chat-assign-info')?.textContent === 'Closed');
      assert.deepEqual(await header(page), { who: 'Chat with ann@example.com', info: 'Closed', color: 'rgb(239, 68, 68)', claim: null, transfer: false, close: false });
      assert.equal((await listItems(page)).find((i) => i.id === '7')?.badge, 'closed: Closed');

      await selectConversation(page, context.rig.backend, 9);
      context.rig.backend.failNext('/admin/support/conversations/9/claim', { status: 409, message: 'already claimed' });
      await page.click('#admin-support-claim-btn');
      await waitForToast(page, 'Failed to claim conversation: already claimed');
      assert.equal((await header(page)).info, 'Unassigned');
    }));
});
