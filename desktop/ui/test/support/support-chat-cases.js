// The customer support chat's page tests against the fixture backend, run by
// one test file per mode: the conversation as the backend orders it, names,
// initials, avatars and times, the translation toggle, attachments made
// absolute and opened without an opener, an image-only message through the
// upload, refused uploads and posts keeping what the user typed and chose,
// the operator's console in place of the chat, and hostile texts in every
// field staying texts.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { messageTime } from '../../src/features/support-chat/texts.js';
import { openPage, signIn, startChatRig } from './chat-pages.js';
import { FIXTURE_PASSWORD, addFixtureAccount } from './fixture-backend.js';
import { defaultSupportMessages } from './fixture-chat.js';
import { ALL_PAYLOADS, INJECTION_PAYLOADS, assertNothingInjected, clickEveryButton } from './injection.js';
import { waitForToast } from './main-page.js';
import { pageTest } from './page-rig.js';

/** @typedef {import('playwright-core').Page} Page */

/** Bytes of the chosen image: every byte value, so that a text decoding on the way would show. */
const IMAGE_BYTES = Buffer.from(Array.from({ length: 256 }, (_, i) => i));

/** @param {Page} page */
const shownMessages = (page) =>
  page.$$eval('#client-support-messages .support-msg', (list) =>
    list.map((m) => ({
      classes: m.className,
      avatar: m.querySelector('.support-msg-avatar')?.textContent,
      tooltip: m.querySelector('.support-msg-avatar')?.getAttribute('title'),
      picture: m.querySelector('.support-msg-avatar img')?.getAttribute('src') ?? null,
      name: m.querySelector('.support-msg-sender-name')?.textContent ?? null,
      translated: m.querySelector('.translated-text')?.textContent ?? null,
      body: m.querySelector('.support-msg-body')?.childNodes[0]?.textContent ?? '',
      attachment: m.querySelector('.support-msg-attachment-img')?.getAttribute('src') ?? null,
      time: m.querySelector('.support-msg-time')?.textContent,
    })),
  );

/**
 * Waits until the chat shows this many messages.
 * @param {Page} page
 * @param {number} count
 */
const waitForMessages = (page, count) =>
  page.waitForFunction((n) => document.querySelectorAll('#client-support-messages .support-msg').length === n, count);

/**
 * Chooses a file in the chat's file input.
 * @param {Page} page
 */
const chooseImage = (page) => page.setInputFiles('#support-file-input', { name: 'receipt.png', mimeType: 'image/png', buffer: IMAGE_BYTES });

/** @param {Page} page */
const composer = (page) =>
  page.evaluate(() => ({
    text: /** @type {HTMLTextAreaElement} */ (document.getElementById('client-support-input')).value,
    files: /** @type {HTMLInputElement} */ (document.getElementById('support-file-input')).files?.length ?? 0,
    preview: /** @type {HTMLElement} */ (document.getElementById('support-attachment-preview')).style.display,
    name: document.getElementById('support-attachment-name')?.textContent,
  }));

/** Records the addresses the page opens in new windows, instead of opening them. @param {Page} page */
const recordOpened = (page) =>
  page.evaluate(() => {
    const opened = /** @type {unknown[][]} */ ([]);
    /** @type {any} */ (window).__opened = opened;
    window.open = (/** @type {unknown[]} */ ...args) => {
      opened.push(args);
      return null;
    };
  });

/**
 * The support chat's page tests in one of the two modes.
 * @param {string} mode
 * @param {Record<string, import('./stand-in-program.js').CommandAnswer> | undefined} desktop
 */
export function describeSupportChat(mode, desktop) {
  describe(`support chat, ${mode}`, { concurrency: true }, () => {
    /** @type {Awaited<ReturnType<typeof startChatRig>>} */
    let rig;
    before(async () => {
      rig = await startChatRig((backend) => {
        addFixtureAccount(backend.accounts, { user: { id: 50, nickname: 'Op', email: 'op@example.com', is_admin: true } });
        addFixtureAccount(backend.accounts, { user: { id: 51, nickname: 'Pia', email: 'pia@example.com', is_admin: false, avatar_url: '/api/v1/uploads/pia.png' } });
      });
    });
    after(() => rig?.close());

    /**
     * @param {(page: Page) => Promise<void>} body
     * @param {{ email?: string }} [options] the account; the default one when absent
     */
    const withPage = (body, options = {}) =>
      rig.withChatPage(async (page) => {
        await signIn(page, options.email, FIXTURE_PASSWORD);
        await body(page);
      }, { desktop });

    // The pages' security policy loads pictures over https only: an absolute address on the backend host.
    const absolute = () => 'https://api.aurelix.app:443/api/v1/uploads/absolute.png?size=full';

    pageTest('the conversation: order, names, initials, avatars, attachments and times', () =>
      withPage(async (page) => {
        rig.chat.supportMessages = defaultSupportMessages(absolute());
        await openPage(page, 'support');
        await waitForMessages(page, 6);
        const origin = 'https://api.aurelix.app';
        const times = rig.chat.supportMessages.map((m) => messageTime(m.created_at, 'en'));
        assert.deepEqual(await shownMessages(page), [
          { classes: 'support-msg user', avatar: 'Y', tooltip: 'You', picture: null, name: null, translated: null, body: 'My payment is not shown', attachment: null, time: times[0] },
          { classes: 'support-msg admin', avatar: 'MB', tooltip: 'mia van berg', picture: null, name: 'mia van berg', translated: 'We are checking it', body: 'We are checking it', attachment: null, time: times[1] },
          { classes: 'support-msg admin', avatar: 'OS', tooltip: 'oskar.l', picture: null, name: 'oskar.l', translated: null, body: 'Here is the receipt we got', attachment: `${origin}/api/v1/uploads/seen.png`, time: times[2] },
          { classes: 'support-msg admin', avatar: 'A', tooltip: 'Support', picture: null, name: 'Support', translated: null, body: 'Automatic reply', attachment: null, time: times[3] },
          { classes: 'support-msg user', avatar: 'Y', tooltip: 'You', picture: null, name: null, translated: null, body: '', attachment: 'https://api.aurelix.app/api/v1/uploads/absolute.png?size=full', time: times[4] },
          { classes: 'support-msg admin', avatar: '', tooltip: 'lena', picture: `${origin}/api/v1/uploads/lena.png`, name: 'lena', translated: null, body: 'Done', attachment: null, time: times[5] },
        ]);
        assert.match(times[0], /^Mar 5, \d\d:\d\d [AP]M$/);
        // The pictures load from the backend.
        await page.waitForFunction(() => [...document.querySelectorAll('#client-support-messages img')].every((img) => /** @type {HTMLImageElement} */ (img).naturalWidth > 0));
        await recordOpened(page);
        await page.dispatchEvent('#client-support-messages .support-msg-attachment-img >> nth=0', 'click');
        assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).__opened), [[`${origin}/api/v1/uploads/seen.png`, '_blank', 'noopener,noreferrer']]);
        assert.equal(await page.$eval('#support-client-container', (c) => /** @type {HTMLElement} */ (c).style.display), 'flex');
        assert.equal(await page.$eval('#support-admin-container', (c) => /** @type {HTMLElement} */ (c).style.display), 'none');
      }));

    pageTest('the translation toggle shows and hides the source text; an own picture replaces the letter', () =>
      withPage(async (page) => {
        rig.chat.messagesShape = 'record';
        rig.chat.supportMessages = defaultSupportMessages(absolute()).slice(0, 2);
        await openPage(page, 'support');
        await waitForMessages(page, 2);
        const [own] = await shownMessages(page);
        assert.deepEqual([own.avatar, own.tooltip, own.picture], ['', 'You', 'https://api.aurelix.app/api/v1/uploads/pia.png']);
        const state = () =>
          page.$eval('#client-support-messages .support-msg.admin', (m) => ({
            translated: /** @type {HTMLElement} */ (m.querySelector('.translated-text')).checkVisibility(),
            source: /** @type {HTMLElement} */ (m.querySelector('.original-text.support-msg-original-text')).checkVisibility(),
            sourceText: m.querySelector('.support-msg-original-text')?.textContent,
            button: m.querySelector('.translation-toggle-btn')?.textContent,
          }));
        assert.deepEqual(await state(), { translated: true, source: false, sourceText: 'Chúng tôi đang kiểm tra', button: 'Show Original' });
        await page.dispatchEvent('.translation-toggle-btn', 'click');
        assert.deepEqual(await state(), { translated: true, source: true, sourceText: 'Chúng tôi đang kiểm tra', button: 'Show Translation' });
        await page.dispatchEvent('.translation-toggle-btn', 'click');
        assert.deepEqual(await state(), { translated: true, source: false, sourceText: 'Chúng tôi đang kiểm tra', button: 'Show Original' });
      }, { email: 'pia@example.com' }));

    pageTest('an image-only message: uploaded, then posted with empty content and the address', () =>
      withPage(async (page) => {
        await openPage(page, 'support');
        await page.waitForSelector('#client-support-messages .chat-welcome');
        await chooseImage(page);
        assert.deepEqual(await composer(page), { text: '', files: 1, preview: 'block', name: 'receipt.png' });
        await page.dispatchEvent('#btn-support-send', 'click');
        await waitForMessages(page, 1);
        assert.equal(rig.chat.uploads.length, 1);
        assert.deepEqual({ ...rig.chat.uploads[0], bytes: rig.chat.uploads[0].bytes.equals(IMAGE_BYTES) }, {
          name: 'receipt.png', type: 'image/png', bytes: true, authorization: 'Bearer fixture-access-token',
        });
        assert.deepEqual(rig.chat.posted, [{ content: '', attachment_url: '/api/v1/uploads/receipt-1.png' }]);
        assert.deepEqual(await composer(page), { text: '', files: 0, preview: 'none', name: '' });
        const [shown] = await shownMessages(page);
        assert.equal(shown.attachment, 'https://api.aurelix.app/api/v1/uploads/receipt-1.png');
      }));

    pageTest('a refused upload or post keeps the text and the chosen file', () =>
      withPage(async (page) => {
        await openPage(page, 'support');
        await page.waitForSelector('#client-support-messages .chat-welcome');
        await page.fill('#client-support-input', 'see the receipt');
        await chooseImage(page);
        rig.chat.refuseUpload = 'Image too large';
        await page.press('#client-support-input', 'Enter');
        await waitForToast(page, 'Image too large');
        assert.deepEqual(await composer(page), { text: 'see the receipt', files: 1, preview: 'block', name: 'receipt.png' });
        assert.deepEqual(rig.chat.posted, []);

        rig.chat.refusePost = 'Conversation closed';
        await page.dispatchEvent('#btn-support-send', 'click');
        await waitForToast(page, 'Conversation closed');
        assert.deepEqual(await composer(page), { text: 'see the receipt', files: 1, preview: 'block', name: 'receipt.png' });

        await page.dispatchEvent('#btn-support-send', 'click');
        await waitForMessages(page, 1);
        assert.deepEqual(rig.chat.posted, [{ content: 'see the receipt', attachment_url: '/api/v1/uploads/receipt-2.png' }]);
        assert.deepEqual(await composer(page), { text: '', files: 0, preview: 'none', name: '' });
        // Shift+Enter breaks the line and sends nothing.
        await page.type('#client-support-input', 'a');
        await page.keyboard.press('Shift+Enter');
        await page.keyboard.type('b');
        assert.equal((await composer(page)).text, 'a\nb');
        assert.equal(rig.chat.posted.length, 1);
      }));

    pageTest('an operator sees the console and reports no presence', () =>
      withPage(async (page) => {
        await page.evaluate(async () => {
          const script = /** @type {HTMLScriptElement} */ (document.querySelector('script[type="module"]'));
          const main = await import(script.src);
          /** @type {any} */ (window).__consoleShown = 0;
          main.provideFeatures({ openSupportConsole: () => void (/** @type {any} */ (window).__consoleShown += 1) });
        });
        const loads = rig.rig.backend.requestsOf('/support/messages').length;
        await openPage(page, 'support');
        await page.waitForFunction(() => /** @type {any} */ (window).__consoleShown === 1);
        assert.equal(await page.$eval('#support-admin-container', (c) => /** @type {HTMLElement} */ (c).style.display), 'flex');
        assert.equal(await page.$eval('#support-client-container', (c) => /** @type {HTMLElement} */ (c).style.display), 'none');
        assert.deepEqual(rig.chat.presence, []);
        assert.equal(rig.rig.backend.requestsOf('/support/messages').length, loads);
      }, { email: 'op@example.com' }));

    pageTest('hostile texts in every field stay texts', () =>
      withPage(async (page) => {
        const admin = { nickname: ALL_PAYLOADS, email: ALL_PAYLOADS, avatar_url: INJECTION_PAYLOADS.javascript };
        rig.chat.supportMessages = [
          { direction: 'user_to_admin', content: ALL_PAYLOADS, created_at: ALL_PAYLOADS, attachment_url: INJECTION_PAYLOADS.data },
          { direction: ALL_PAYLOADS, content: ALL_PAYLOADS, translated_text: ALL_PAYLOADS, created_at: ALL_PAYLOADS, attachment_url: INJECTION_PAYLOADS.cssUrl, admin },
          { direction: 'admin_to_user', content: ALL_PAYLOADS, admin: { email: ALL_PAYLOADS, avatar_url: INJECTION_PAYLOADS.cssUrl }, attachment_url: INJECTION_PAYLOADS.javascript },
          ...Object.values(INJECTION_PAYLOADS).map((payload) => ({ direction: 'admin_to_user', content: payload, translated_text: payload, admin: { nickname: payload, avatar_url: payload }, attachment_url: payload })),
        ];
        rig.chat.activeAdmins = [{ nickname: ALL_PAYLOADS, is_typing: true }];
        await openPage(page, 'support');
        await waitForMessages(page, 3 + Object.keys(INJECTION_PAYLOADS).length);
        await page.waitForFunction(() => document.getElementById('client-support-presence-status')?.style.display === 'flex');
        assert.equal(await page.textContent('#client-support-presence-status'), `✍️ ${ALL_PAYLOADS} is typing...`);
        await clickEveryButton(page, '#client-support-messages');
        const shown = await shownMessages(page);
        assert.equal(shown[0].body, ALL_PAYLOADS);
        assert.equal(shown[1].name, ALL_PAYLOADS);
        assert.equal(shown[1].translated, ALL_PAYLOADS);
        assert.ok(shown.every((m) => m.attachment === null && m.picture === null && m.time === ''));
        await assertNothingInjected(page, '#client-support-messages');
        await assertNothingInjected(page, '#client-support-presence-status');
      }));
  });
}
