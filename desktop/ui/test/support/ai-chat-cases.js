// The AI chat's page tests against the fixture backend, run by one test file
// per mode (a plain browser, the stand-in desktop program): the models, a new chat whose second message stays
// in the conversation the backend made, refusals and transport failures shown
// as failures without an answer bubble, built-in tips only for an empty
// answer, Enter and Shift+Enter, the input's growth, a switch of
// conversation, sign-out, and hostile texts staying texts.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { SAMPLE_ANSWERS, SAMPLE_MARK } from '../../src/features/ai-chat/samples.js';
import { openPage, signIn, startChatRig } from './chat-pages.js';
import { CREDITS_EXHAUSTED, MODEL_NOT_IN_PLAN } from './fixture-chat.js';
import { ALL_PAYLOADS, assertNothingInjected, clickEveryButton } from './injection.js';
import { waitForToast } from './main-page.js';
import { callInPage } from './pages.js';
import { pageTest } from './page-rig.js';

/** @typedef {import('playwright-core').Page} Page */

/** @param {Page} page */
const shownMessages = (page) =>
  page.$$eval('#chat-messages .chat-msg', (list) =>
    list.map((m) => ({
      classes: m.className,
      avatar: m.querySelector('.chat-msg-avatar')?.textContent,
      body: m.querySelector('.chat-msg-body')?.innerHTML,
    })),
  );

/**
 * The page's state record.
 * @param {Page} page
 * @returns {Promise<any>}
 */
async function appState(page) {
  const outcome = await callInPage(page, 'getAppState');
  if (!outcome.ok) throw new Error(`getAppState failed: ${String(outcome.error)}`);
  return outcome.value;
}

/** @param {Page} page */
const conversationItems = (page) =>
  page.$$eval('#conv-list > *', (list) => list.map((item) => `${item.className}: ${item.textContent}`));

/**
 * Types a message and sends it with Enter.
 * @param {Page} page
 * @param {string} text
 */
async function send(page, text) {
  await page.fill('#chat-input', text);
  await page.press('#chat-input', 'Enter');
}

/**
 * Waits until this many messages are on screen.
 * @param {Page} page
 * @param {number} count
 */
const waitForMessages = (page, count) =>
  page.waitForFunction((n) => document.querySelectorAll('#chat-messages .chat-msg').length === n, count);

/** @param {Page} page */
const sendEnabled = (page) => page.waitForFunction(() => !(/** @type {HTMLButtonElement} */ (document.getElementById('btn-send'))).disabled);

/** Console errors of the request core for a transport failure the tests provoke. */
const EXPECTED_ERRORS = [/^\[API\] POST \S+\/ai\/chat failed:/];

/**
 * The AI chat's page tests in one of the two modes. Inside the desktop
 * program only the tests whose requests take the program's road run: the
 * rest is the same page code in both.
 * @param {string} mode
 * @param {Record<string, import('./stand-in-program.js').CommandAnswer> | undefined} desktop
 */
export function describeAiChat(mode, desktop) {
  /** A test of page code alone, registered in the plain browser only. */
  const plainBrowserTest = /** @type {typeof pageTest} */ (desktop === undefined ? pageTest : () => undefined);
  describe(`AI chat, ${mode}`, { concurrency: true }, () => {
    /** @type {Awaited<ReturnType<typeof startChatRig>>} */
    let rig;
    before(async () => {
      rig = await startChatRig();
    });
    after(() => rig?.close());

    {
      /** @param {(page: Page) => Promise<void>} body */
      const withPage = (body) => rig.withChatPage(async (page) => {
        await signIn(page);
        await openPage(page, 'ai');
        await page.waitForSelector('#conv-list .conv-item');
        await body(page);
      }, { desktop, expectedConsoleErrors: EXPECTED_ERRORS });

      pageTest('a new chat: the first message makes the conversation, the second goes to it', () =>
        withPage(async (page) => {
          const groups = await page.$$eval('#ai-model-select optgroup', (list) => list.map((g) => [...g.querySelectorAll('option')].map((o) => o.value)));
          assert.deepEqual(groups, [
            ['gpt-4o-mini', 'gemini-2.0-flash'],
            ['deepseek-v3', 'deepseek-r1', 'gemini-2.5-flash', 'gpt-4o', 'gpt-5'],
            ['claude-sonnet-4-6', 'gemini-2.5-pro', 'o3-mini', 'claude-opus-4-8'],
            ['gpt-4.5-preview'],
          ]);
          assert.equal(await page.inputValue('#ai-model-select'), 'gpt-5');
          assert.deepEqual(await conversationItems(page), ['conv-item: Router set-up']);

          await page.dispatchEvent('.btn-new-chat', 'click');
          assert.equal(await page.textContent('#chat-messages .chat-welcome h3'), 'AI Assistant Ready');
          await send(page, 'hello there');
          await waitForMessages(page, 2);
          assert.deepEqual(rig.chat.aiRequests[0], { model: 'gpt-5', message: 'hello there' });
          await page.waitForFunction(() => document.querySelector('#conv-list .conv-item.active')?.textContent === 'hello there');
          assert.deepEqual(await conversationItems(page), ['conv-item active: hello there', 'conv-item: Router set-up']);

          await page.selectOption('#ai-model-select', 'deepseek-r1');
          await send(page, 'and `again`');
          await waitForMessages(page, 4);
          assert.deepEqual(rig.chat.aiRequests[1], { model: 'deepseek-r1', message: 'and `again`', conversation_id: 101 });
          assert.deepEqual(await shownMessages(page), [
            { classes: 'chat-msg user', avatar: 'U', body: 'hello there' },
            { classes: 'chat-msg assistant', avatar: 'AI', body: '<strong>gpt-5</strong> says: hello there' },
            { classes: 'chat-msg user', avatar: 'U', body: 'and <code>again</code>' },
            { classes: 'chat-msg assistant', avatar: 'AI', body: '<strong>deepseek-r1</strong> says: and <code>again</code>' },
          ]);
          assert.equal(rig.chat.conversations.length, 2, 'the second message made no conversation');
        }));

      pageTest('refusals and a transport failure: an error toast, no answer bubble', () =>
        withPage(async (page) => {
          rig.chat.credits = 0;
          await send(page, 'one');
          await waitForToast(page, CREDITS_EXHAUSTED);
          await sendEnabled(page);
          await page.selectOption('#ai-model-select', 'gpt-4.5-preview');
          await send(page, 'two');
          await waitForToast(page, MODEL_NOT_IN_PLAN);
          await sendEnabled(page);
          rig.rig.backend.failNext('/ai/chat', 'reset');
          rig.rig.backend.failNext('/ai/chat', 'reset');
          await send(page, 'three');
          await waitForToast(page, 'Network error');
          await sendEnabled(page);
          const shown = await shownMessages(page);
          assert.deepEqual(shown.map((m) => `${m.classes}: ${m.body}`), ['chat-msg user: one', 'chat-msg user: two', 'chat-msg user: three']);
          const state = await appState(page);
          assert.deepEqual(state.messages.map((/** @type {any} */ m) => m.role), ['user', 'user', 'user']);
        }));

      pageTest('an accepted message without an answer: a built-in tip, marked as such', () =>
        withPage(async (page) => {
          rig.chat.silent = true;
          await send(page, 'anything');
          await waitForMessages(page, 2);
          const tip = await page.$eval('#chat-messages .chat-msg.assistant', (m) => ({
            classes: m.className,
            mark: m.querySelector('.chat-msg-tip-mark')?.textContent,
            text: /** @type {HTMLElement} */ (m.querySelector('.chat-msg-body')).innerText,
            bold: m.querySelectorAll('.chat-msg-body strong').length,
          }));
          assert.equal(tip.classes, 'chat-msg assistant builtin-tip');
          assert.equal(tip.mark, SAMPLE_MARK);
          assert.ok(tip.bold > 0);
          const shownText = tip.text.slice(SAMPLE_MARK.length).trim().replace(/\s+/g, ' ');
          const plain = SAMPLE_ANSWERS.map((a) => a.replace(/\*\*|`/g, '').replace(/\s+/g, ' '));
          assert.ok(plain.includes(shownText), shownText);
          const state = await appState(page);
          assert.deepEqual(state.messages[1].tip, true);
          // The backend's conversation is still taken.
          assert.equal(state.currentConversationId, 101);
        }));

      plainBrowserTest('Enter sends once while an answer is awaited; Shift+Enter breaks the line; the input grows to 120 px', () =>
        withPage(async (page) => {
          // The answer waits until the second Enter was pressed, however slowly a loaded machine types.
          let answer = () => {};
          rig.chat.answerHeld = new Promise((resolve) => {
            answer = resolve;
          });
          await send(page, 'first');
          await page.waitForFunction(() => (/** @type {HTMLButtonElement} */ (document.getElementById('btn-send'))).disabled);
          await send(page, 'second');
          answer();
          rig.chat.answerHeld = null;
          await waitForMessages(page, 2);
          assert.equal(rig.chat.aiRequests.length, 1);
          assert.equal(await page.inputValue('#chat-input'), 'second');

          await page.fill('#chat-input', '');
          await page.type('#chat-input', 'a');
          await page.keyboard.press('Shift+Enter');
          await page.type('#chat-input', 'b');
          assert.equal(await page.inputValue('#chat-input'), 'a\nb');
          const heights = [];
          for (let i = 0; i < 8; i += 1) {
            await page.keyboard.press('Shift+Enter');
            await page.keyboard.type(`line ${i}`);
            heights.push(await page.$eval('#chat-input', (box) => ({ style: box.style.height, scroll: box.scrollHeight })));
          }
          assert.ok(heights.every((h) => parseFloat(h.style) <= 120), JSON.stringify(heights));
          assert.equal(heights[heights.length - 1].style, '120px');
          assert.ok(heights[heights.length - 1].scroll > 120);
          assert.ok(parseFloat(heights[0].style) < 120);
          assert.equal(rig.chat.aiRequests.length, 1, 'Shift+Enter sent nothing');
          await page.press('#chat-input', 'Enter');
          await waitForMessages(page, 4);
          assert.equal(await page.inputValue('#chat-input'), '');
          assert.equal(await page.$eval('#chat-input', (box) => box.style.height), '');
        }));

      plainBrowserTest('a switch keeps the messages on screen and sends the next one to the picked conversation', () =>
        withPage(async (page) => {
          await page.dispatchEvent('.btn-new-chat', 'click');
          await send(page, 'before');
          await waitForMessages(page, 2);
          await page.dispatchEvent('#conv-list .conv-item:has-text("Router set-up")', 'click');
          await waitForToast(page, 'Switched conversation');
          await page.waitForFunction(() => document.querySelector('#conv-list .conv-item.active')?.textContent === 'Router set-up');
          assert.equal((await shownMessages(page)).length, 2);
          await send(page, 'after');
          await waitForMessages(page, 4);
          assert.equal(rig.chat.aiRequests[1].conversation_id, 11);
        }));

      plainBrowserTest('sign-out empties the chat and its list', () =>
        withPage(async (page) => {
          await send(page, 'mine');
          await waitForMessages(page, 2);
          await page.evaluate(() => /** @type {any} */ (window).handleLogout());
          await page.waitForFunction(() => document.getElementById('login-screen')?.style.display === 'flex');
          assert.equal(await page.$$eval('#chat-messages .chat-msg', (l) => l.length), 0);
          assert.equal(await page.textContent('#chat-messages .chat-welcome h3'), 'AI Assistant Ready');
          assert.equal(await page.$$eval('#conv-list > *', (l) => l.length), 0);
          const state = await appState(page);
          assert.deepEqual([state.messages, state.conversations, state.currentConversationId], [[], [], null]);
        }));

      plainBrowserTest('hostile texts in messages, answers and titles stay texts', () =>
        withPage(async (page) => {
          rig.chat.conversations = [{ id: ALL_PAYLOADS, title: ALL_PAYLOADS }, { id: 12, title: `**${ALL_PAYLOADS}** \`${ALL_PAYLOADS}\`` }];
          await page.dispatchEvent('.btn-new-chat', 'click');
          await page.waitForFunction(() => document.querySelectorAll('#conv-list .conv-item').length === 2);
          await send(page, ALL_PAYLOADS);
          await waitForMessages(page, 2);
          await send(page, `**${ALL_PAYLOADS}**\n\`${ALL_PAYLOADS}\``);
          await waitForMessages(page, 4);
          // Every item, as a user could click it.
          await page.$$eval('#conv-list .conv-item', (items) => items.forEach((item) => /** @type {HTMLElement} */ (item).click()));
          await clickEveryButton(page, '#chat-messages');
          const bodies = await page.$$eval('#chat-messages .chat-msg-body', (list) => list.map((b) => b.textContent));
          assert.equal(bodies[0], ALL_PAYLOADS);
          assert.equal(bodies[2], `${ALL_PAYLOADS}${ALL_PAYLOADS}`);
          const titles = await page.$$eval('#conv-list .conv-item', (list) => list.map((b) => b.textContent));
          assert.ok(titles.includes(ALL_PAYLOADS));
          await assertNothingInjected(page, '#chat-messages');
          await assertNothingInjected(page, '#conv-list');
        }));
    }
  });
}
