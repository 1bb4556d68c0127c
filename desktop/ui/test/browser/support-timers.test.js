// The support chat's timers on the page's fake clock: the unread count every
// 60 s from the page's start and only for a signed-in user, presence every
// 5 s while the page is shown, the typing report and its 3 s idle end, the
// 15 s refresh of a shown conversation, what a sign-out stops and empties,
// and an upload that runs out of time keeping the text and the file.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { UPLOAD_LIMIT_MS } from '../../src/features/support-chat/chat.js';
import { openPage, signIn, startChatRig } from '../support/chat-pages.js';
import { pauseClockAt } from '../support/clock.js';
import { waitForToast } from '../support/main-page.js';
import { pageTest } from '../support/page-rig.js';
import { callInPage } from '../support/pages.js';
import { advance, settle, trackRequests } from '../support/requests.js';

/** @typedef {import('playwright-core').Page} Page */

/** The page's clock stands at this time from its load on. */
const START = new Date('2026-03-05T12:00:00Z');

/** @param {Page} page */
async function freezeClock(page) {
  await trackRequests(page);
  await pauseClockAt(page.clock, START);
}

/** @param {Page} page */
const badge = (page) =>
  page.$eval('#support-nav-badge', (b) => `${/** @type {HTMLElement} */ (b).style.display}:${b.textContent}`);

describe('support chat timers', { concurrency: true }, () => {
  /** @type {Awaited<ReturnType<typeof startChatRig>>} */
  let rig;
  before(async () => {
    rig = await startChatRig();
  });
  after(() => rig?.close());

  /** @param {(page: Page) => Promise<void>} body */
  const withClock = (body) =>
    rig.withChatPage(async (page) => {
      await signIn(page);
      await settle(page);
      await body(page);
    }, { beforeLoad: freezeClock });

  const unreadChecks = () => rig.rig.backend.requestsOf('/support/unread').length;
  const messageLoads = () => rig.rig.backend.requestsOf('/support/messages').filter((r) => r.method === 'GET').length;

  pageTest('the unread badge: every 60 s from the start, for a signed-in user only', () =>
    withClock(async (page) => {
      const before = unreadChecks();
      rig.chat.unread = 3;
      await advance(page, 59_999);
      assert.equal(unreadChecks(), before);
      await advance(page, 1);
      assert.equal(unreadChecks(), before + 1);
      assert.equal(await badge(page), 'inline:3');
      // Opening the support page leaves the badge as it is.
      await openPage(page, 'support');
      await settle(page);
      assert.equal(await badge(page), 'inline:3');
      rig.chat.unread = 0;
      await advance(page, 60_000);
      assert.equal(unreadChecks(), before + 2);
      assert.equal((await badge(page)).split(':')[0], 'none');
      rig.chat.unread = 5;
      await advance(page, 60_000);
      assert.equal(await badge(page), 'inline:5');
      await page.evaluate(() => /** @type {any} */ (window).handleLogout());
      await settle(page);
      assert.equal((await badge(page)).split(':')[0], 'none');
      await advance(page, 120_000);
      assert.equal(unreadChecks(), before + 3, 'no check without a signed-in user');
    }));

  pageTest('presence every 5 s while shown; typing at the first input, idle after 3 s', () =>
    withClock(async (page) => {
      rig.chat.activeAdmins = [{ nickname: 'Mia', is_typing: false }, { is_typing: false }];
      await openPage(page, 'support');
      await settle(page);
      assert.deepEqual(rig.chat.presence, [false]);
      assert.equal(await page.textContent('#client-support-presence-status'), '👁️ Mia, Support is viewing this conversation');
      await page.type('#client-support-input', 'he');
      await settle(page);
      assert.deepEqual(rig.chat.presence, [false, true], 'one report for the first input only');
      await advance(page, 2999);
      assert.deepEqual(rig.chat.presence, [false, true]);
      await advance(page, 1);
      assert.deepEqual(rig.chat.presence, [false, true, false], 'idle after 3 s');
      await advance(page, 2000);
      assert.deepEqual(rig.chat.presence, [false, true, false, false], 'the 5 s tick');
      await page.type('#client-support-input', 'l');
      await advance(page, 1000);
      await page.type('#client-support-input', 'p');
      await advance(page, 2999);
      assert.deepEqual(rig.chat.presence.slice(4), [true], 'a later input restarts the idle time');
      await advance(page, 1);
      assert.deepEqual(rig.chat.presence.slice(4), [true, false]);
      rig.chat.activeAdmins = [{ nickname: 'Mia', is_typing: true }];
      await advance(page, 1000);
      assert.deepEqual(rig.chat.presence.slice(4), [true, false, false]);
      assert.equal(await page.textContent('#client-support-presence-status'), '✍️ Mia is typing...');
      rig.chat.activeAdmins = [];
      await advance(page, 5000);
      assert.equal(await page.$eval('#client-support-presence-status', (s) => /** @type {HTMLElement} */ (s).style.display), 'none');

      // Away from the page the next tick stops the timer; coming back starts it again.
      await openPage(page, 'dashboard');
      const away = rig.chat.presence.length;
      await advance(page, 15_000);
      assert.equal(rig.chat.presence.length, away);
      await openPage(page, 'support');
      await settle(page);
      assert.deepEqual(rig.chat.presence.slice(away), [false]);
      await advance(page, 5000);
      assert.deepEqual(rig.chat.presence.slice(away), [false, false]);

      // A send ends the typing at once.
      await page.fill('#client-support-input', '');
      await page.type('#client-support-input', 'x');
      await page.press('#client-support-input', 'Enter');
      await settle(page);
      assert.deepEqual(rig.chat.presence.slice(away + 2), [true, false]);
      assert.deepEqual(rig.chat.posted, [{ content: 'x', attachment_url: '' }]);
    }));

  pageTest('the 15 s refresh: only after a shown conversation, only while the page is shown', () =>
    withClock(async (page) => {
      const before = messageLoads();
      await openPage(page, 'support');
      await settle(page);
      await page.waitForSelector('#client-support-messages .chat-welcome');
      await advance(page, 15_000);
      assert.equal(messageLoads(), before + 1, 'no refresh after an empty conversation');

      rig.chat.supportMessages = [{ direction: 'admin_to_user', content: 'Hello', admin: { nickname: 'Mia' } }];
      await openPage(page, 'support');
      await settle(page);
      assert.equal(messageLoads(), before + 2);
      await advance(page, 14_999);
      assert.equal(messageLoads(), before + 2);
      await advance(page, 1);
      assert.equal(messageLoads(), before + 3);
      rig.chat.supportMessages = [...rig.chat.supportMessages, { direction: 'admin_to_user', content: 'Still there?', admin: { nickname: 'Mia' } }];
      await advance(page, 15_000);
      assert.equal(messageLoads(), before + 4);
      assert.equal(await page.$$eval('#client-support-messages .support-msg', (l) => l.length), 2);

      await openPage(page, 'ai');
      await advance(page, 45_000);
      assert.equal(messageLoads(), before + 4, 'the refresh does nothing away from the page');
      // A failed load keeps what is shown and starts no refresh.
      rig.rig.backend.failNext('/support/messages', { status: 500, code: 500, message: 'down' });
      await openPage(page, 'support');
      await settle(page);
      assert.equal(await page.$$eval('#client-support-messages .support-msg', (l) => l.length), 2);
      await advance(page, 15_000);
      // The timer of the earlier load still ticks.
      assert.equal(messageLoads(), before + 6);
    }));

  pageTest('sign-out stops presence and refresh and empties the chat', () =>
    withClock(async (page) => {
      rig.chat.supportMessages = [{ direction: 'admin_to_user', content: 'Private answer', admin: { nickname: 'Mia' } }];
      rig.chat.activeAdmins = [{ nickname: 'Mia', is_typing: false }];
      await openPage(page, 'support');
      await settle(page);
      await page.type('#client-support-input', 'draft');
      await page.setInputFiles('#support-file-input', { name: 'r.png', mimeType: 'image/png', buffer: Buffer.from('png') });
      await settle(page);
      await page.evaluate(() => /** @type {any} */ (window).handleLogout());
      await settle(page);
      const presence = rig.chat.presence.length;
      const loads = messageLoads();
      // The support page stays the active page behind the sign-in screen: a language change there loads nothing.
      const changed = await callInPage(page, 'setLanguage', ['de']);
      assert.ok(changed.ok, JSON.stringify(changed));
      await settle(page);
      await advance(page, 30_000);
      assert.equal(rig.chat.presence.length, presence);
      assert.equal(messageLoads(), loads);
      assert.deepEqual(await page.evaluate(() => ({
        messages: document.querySelectorAll('#client-support-messages .support-msg').length,
        welcome: document.querySelector('#client-support-messages .chat-welcome h3')?.textContent,
        presence: /** @type {HTMLElement} */ (document.getElementById('client-support-presence-status')).style.display,
        input: /** @type {HTMLTextAreaElement} */ (document.getElementById('client-support-input')).value,
        files: /** @type {HTMLInputElement} */ (document.getElementById('support-file-input')).files?.length,
        preview: /** @type {HTMLElement} */ (document.getElementById('support-attachment-preview')).style.display,
      })), { messages: 0, welcome: 'Wie können wir helfen?', presence: 'none', input: '', files: 0, preview: 'none' });
    }));

  pageTest('an upload that runs out of time keeps the text and the file', () =>
    withClock(async (page) => {
      await openPage(page, 'support');
      await settle(page);
      await page.fill('#client-support-input', 'receipt attached');
      await page.setInputFiles('#support-file-input', { name: 'r.png', mimeType: 'image/png', buffer: Buffer.from('png') });
      rig.rig.backend.failNext('/receipt-upload', 'hang');
      await page.dispatchEvent('#btn-support-send', 'click');
      const isUpload = (/** @type {string} */ url) => url.endsWith('/receipt-upload');
      await advance(page, UPLOAD_LIMIT_MS - 1000, isUpload);
      assert.equal(await page.locator('#toast-container .toast-error').count(), 0);
      await advance(page, 1000, isUpload);
      await waitForToast(page, 'Network error');
      assert.deepEqual(rig.chat.posted, []);
      assert.deepEqual(await page.evaluate(() => ({
        input: /** @type {HTMLTextAreaElement} */ (document.getElementById('client-support-input')).value,
        files: /** @type {HTMLInputElement} */ (document.getElementById('support-file-input')).files?.length,
        preview: /** @type {HTMLElement} */ (document.getElementById('support-attachment-preview')).style.display,
      })), { input: 'receipt attached', files: 1, preview: 'block' });
    }));
});
