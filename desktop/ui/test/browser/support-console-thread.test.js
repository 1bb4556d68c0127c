// One conversation in the operators' support console: every kind of message
// with its translation, notes and receipt cards; attachments opening only
// through the address check without an opener; replies and internal notes
// reaching the backend as what they are; a refused reply keeping its text.
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { consoleRig, openConsoleAsOperator, selectConversation, until } from '../support/console-page.js';
import { waitForToast, withFreshPage } from '../support/main-page.js';
import { buildSettings } from '../../src/build-settings.js';
import { pageTest } from '../support/page-rig.js';
import { settle } from '../support/requests.js';

/** The backend host, which the rig carries to the fixture backend. */
const HOST = `https://${buildSettings.backendHost}`;

/** @typedef {import('playwright-core').Page} Page */

/** @param {Page} page */
const thread = (page) =>
  page.$$eval('#admin-support-messages .support-msg', (messages) =>
    messages.map((message) => {
      const avatar = /** @type {HTMLElement} */ (message.querySelector('.support-msg-avatar'));
      const card = message.querySelector('.support-ocr-card');
      return {
        kind: message.className.replace('support-msg ', ''),
        avatar: avatar.textContent,
        name: message.querySelector('.support-msg-sender-name')?.textContent,
        body: [...(message.querySelector('.support-msg-body')?.children ?? [])].map((c) => c.textContent).join(' | ')
          || message.querySelector('.support-msg-body')?.textContent,
        card: card ? [...card.children].map((row) => row.textContent) : null,
      };
    }));

/** @param {Page} page */
const input = (page) =>
  page.$eval('#admin-support-input', (box) => {
    const area = /** @type {HTMLTextAreaElement} */ (box);
    return { value: area.value, placeholder: area.placeholder, border: area.style.border };
  });

/** @param {Page} page @param {'public' | 'internal'} mode */
const waitForMode = (page, mode) =>
  page.waitForFunction((m) => document.querySelector('.reply-mode-btn.active')?.id === `btn-desktop-mode-${m}`, mode);

describe('support console: one conversation', { concurrency: true }, () => {
  const context = consoleRig();

  pageTest('notes, translations, replies and receipt cards', () =>
    withFreshPage(context.rig, async (page) => {
      await openConsoleAsOperator(page, context.rig.backend);
      await selectConversation(page, context.rig.backend, 7);
      assert.deepEqual(await thread(page), [
        { kind: 'admin', avatar: 'C', name: 'Customer', body: 'VI/EN: I paid by bank transfer | Original (vi): Tôi đã chuyển khoản', card: null },
        { kind: 'user', avatar: 'OL', name: 'Olga', body: 'Thanks, checking now | Translated (vi): Cảm ơn, đang kiểm tra', card: null },
        { kind: 'internal', avatar: 'MS', name: '🔒 Max Power Smith (Internal)', body: '🔒 Looks like a VCB transfer', card: null },
        { kind: 'internal', avatar: '🔒', name: '🔒 Admin Note (Internal)', body: '🔒 Note without an author', card: null },
        { kind: 'admin', avatar: 'C', name: 'Customer', body: 'Here is the receipt',
          card: ['🤖 AI Receipt Extract', 'Bank: Vietcombank', 'Amount: 199.000₫', 'Ref Code:  qln-ann-7 ', 'Verify & Match Payment'] },
        { kind: 'admin', avatar: 'C', name: 'Customer', body: 'Second photo', card: null },
        { kind: 'admin', avatar: 'C', name: 'Customer', body: 'Third photo', card: null },
        { kind: 'admin', avatar: 'C', name: 'Customer', body: 'Fourth photo', card: ['🤖 AI Receipt Extract', 'Bank: ACB', 'Amount: N/A', 'Ref Code: N/A', 'Verify & Match Payment'] },
        { kind: 'user', avatar: 'A', name: 'Admin', body: 'Reply without an author', card: null },
      ]);
      const shown = await page.$eval('#admin-support-messages .original-text', (source) => getComputedStyle(source).display);
      assert.equal(shown, 'block');
      const times = await page.$$eval('#admin-support-messages .support-msg-time', (items) => items.map((t) => t.textContent));
      assert.ok(times.every((t) => /\d\d.\d\d/.test(String(t))), times.join(','));

      // A thread without messages; the earlier one does not stay under the new header.
      await page.click('.support-conv-item[data-user-id="9"]');
      await page.waitForFunction(() => document.querySelector('#admin-support-messages .chat-welcome h3')?.textContent === 'No messages');
    }));

  pageTest('a receipt image opens through the address check, without an opener', () =>
    withFreshPage(context.rig, async (page) => {
      await page.addInitScript(() => {
        /** @type {any} */ (window).__opened = [];
        window.open = (/** @type {any[]} */ ...args) => {
          /** @type {any} */ (window).__opened.push(args);
          return null;
        };
      });
      await page.reload({ waitUntil: 'load' });
      context.records.threads.set('9', [
        { direction: 'user_to_admin', content: 'a', attachment_url: '/uploads/r.png' },
        { direction: 'user_to_admin', content: 'b', attachment_url: 'javascript:alert(1)' },
        { direction: 'user_to_admin', content: 'c', attachment_url: '//elsewhere.example/r.png' },
        { direction: 'user_to_admin', content: 'd', attachment_url: `${HOST}/files/r.png` },
      ]);
      await openConsoleAsOperator(page, context.rig.backend);
      await selectConversation(page, context.rig.backend, 9);
      const images = await page.$$eval('#admin-support-messages img', (list) => list.map((img) => /** @type {HTMLImageElement} */ (img).getAttribute('src')));
      assert.deepEqual(images, [`${HOST}/uploads/r.png`, `${HOST}/files/r.png`]);
      await page.$$eval('#admin-support-messages img', (list) => list.forEach((img) => /** @type {HTMLElement} */ (img).click()));
      assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).__opened), [
        [`${HOST}/uploads/r.png`, '_blank', 'noopener,noreferrer'],
        [`${HOST}/files/r.png`, '_blank', 'noopener,noreferrer'],
      ]);
    }));

  pageTest('a public reply with Enter, an internal note, and the mode going back to public', () =>
    withFreshPage(context.rig, async (page) => {
      await openConsoleAsOperator(page, context.rig.backend);
      await selectConversation(page, context.rig.backend, 7);
      const before = context.rig.backend.requestsOf('/admin/support/messages/7').length;
      const posts = () => context.rig.backend.requestsOf('/admin/support/messages/7').slice(before).filter((r) => r.method === 'POST').map((r) => JSON.parse(r.body));
      assert.deepEqual(await input(page), { value: '', placeholder: 'Type reply in English/Vietnamese...', border: '1px solid var(--border-color)' });
      await page.fill('#admin-support-input', '  Your plan is active  ');
      await page.press('#admin-support-input', 'Enter');
      await until(() => posts().length === 1, 'the reply was sent');
      await page.waitForFunction(() => document.querySelectorAll('#admin-support-messages .support-msg').length === 10);

      await page.click('#btn-desktop-mode-internal');
      await waitForMode(page, 'internal');
      assert.deepEqual(await input(page), { value: '', placeholder: "Type internal note (Customer won't see this)...", border: '1px dashed rgb(245, 158, 11)' });
      await page.fill('#admin-support-input', 'Checked the bank: paid');
      await page.click('#btn-admin-support-send');
      await waitForMode(page, 'public');
      assert.equal((await input(page)).placeholder, 'Type reply in English/Vietnamese...');
      assert.deepEqual(posts(), [
        { content: 'Your plan is active', message_type: 'public' },
        { content: 'Checked the bank: paid', message_type: 'internal' },
      ]);
      await page.waitForFunction(() => document.querySelector('#admin-support-messages .support-msg:last-child .support-msg-body')?.textContent === '🔒 Checked the bank: paid');
      // Shift+Enter is a line break; an empty text sends nothing.
      await page.press('#admin-support-input', 'Shift+Enter');
      await page.press('#admin-support-input', 'Enter');
      assert.equal(posts().length, 2);
      await page.fill('#admin-support-input', 'First line');
      await page.press('#admin-support-input', 'Shift+Enter');
      await page.type('#admin-support-input', 'second line');
      await settle(page);
      assert.equal(posts().length, 2);
      assert.equal((await input(page)).value, 'First line\nsecond line');
      await page.press('#admin-support-input', 'Enter');
      await until(() => posts().length === 3, 'the two-line reply was sent');
      assert.deepEqual(posts()[2], { content: 'First line\nsecond line', message_type: 'public' });
    }));

  pageTest('a failed reply or note stays in the input', () =>
    withFreshPage(context.rig, async (page) => {
      await openConsoleAsOperator(page, context.rig.backend);
      await selectConversation(page, context.rig.backend, 7);
      const before = context.rig.backend.requestsOf('/admin/support/messages/7').length;
      await page.click('#btn-desktop-mode-internal');
      await page.fill('#admin-support-input', 'Internal: check the refund');
      context.rig.backend.failNext('/admin/support/messages/7', { status: 500, message: 'database is down' });
      await page.click('#btn-admin-support-send');
      await waitForToast(page, 'database is down');
      assert.equal((await input(page)).value, 'Internal: check the refund');
      assert.equal(await page.$eval('.reply-mode-btn.active', (b) => b.id), 'btn-desktop-mode-internal');

      await page.click('#btn-desktop-mode-public');
      await page.fill('#admin-support-input', 'Public answer');
      context.rig.backend.failNext('/admin/support/messages/7', { status: 400, code: 400, message: '' });
      await page.click('#btn-admin-support-send');
      await waitForToast(page, 'Send reply failed');
      assert.equal((await input(page)).value, 'Public answer');
      const posted = context.rig.backend.requestsOf('/admin/support/messages/7').slice(before).filter((r) => r.method === 'POST').map((r) => JSON.parse(r.body));
      assert.deepEqual(posted, [{ content: 'Internal: check the refund', message_type: 'internal' }, { content: 'Public answer', message_type: 'public' }]);
    }));
});
