// What the chat page tests share: the rig with the chat routes over its
// fixture backend, a fresh fixture state per test, and signing in.
import { FIXTURE_PASSWORD, FIXTURE_USER } from './fixture-backend.js';
import { createChatFixture, installChatRoutes } from './fixture-chat.js';
import { withFreshPage } from './main-page.js';
import { PAGE_LANES, startPageRig } from './page-rig.js';
import { until } from './wait.js';

export { until };

/** @typedef {import('playwright-core').Page} Page */

/** The two ways the page runs: a plain browser, and inside a stand-in desktop program. */
export const CHAT_MODES = /** @type {const} */ ([
  ['plain browser', undefined],
  ['desktop program', { 'plugin:window|is_maximized': () => false }],
]);

/**
 * Starts the rig with the chat routes, its cases (`pageTest`) side by side:
 * each lane's backend has a chat state of its own, replaced by a fresh one
 * before each page; `chat` is the state of the running case's lane.
 * @param {(backend: import('./fixture-backend.js').FixtureBackend) => void} [arrange] runs on each
 *   lane's backend once, with the chat routes
 */
export async function startChatRig(arrange = () => {}) {
  const rig = await startPageRig({ lanes: PAGE_LANES });
  /** @type {Map<import('./fixture-backend.js').FixtureBackend, ReturnType<typeof createChatFixture>>} */
  const chats = new Map();
  const chatOfLane = () => {
    let chat = chats.get(rig.backend);
    if (!chat) {
      chat = createChatFixture();
      chats.set(rig.backend, chat);
      installChatRoutes(rig.backend, chat);
      arrange(rig.backend);
    }
    return chat;
  };
  /**
   * A fresh page with a fresh chat state.
   * @param {(page: Page) => Promise<void>} body
   * @param {{ desktop?: Record<string, import('./stand-in-program.js').CommandAnswer>, expectedConsoleErrors?: RegExp[], beforeLoad?: (page: Page) => Promise<void> }} [options]
   */
  function withChatPage(body, options = {}) {
    Object.assign(chatOfLane(), createChatFixture());
    return withFreshPage(rig, body, { desktop: options.desktop, expectedConsoleErrors: options.expectedConsoleErrors, beforeLoad: options.beforeLoad });
  }
  return {
    rig,
    get chat() {
      return chatOfLane();
    },
    withChatPage,
    close: () => rig.close(),
  };
}

/**
 * Signs in with the form, as the given account, and waits for the app area.
 * @param {Page} page
 * @param {string} [email]
 * @param {string} [password]
 */
export async function signIn(page, email = FIXTURE_USER.email, password = FIXTURE_PASSWORD) {
  await page.fill('#login-email', email);
  await page.fill('#login-password', password);
  await page.click('#login-btn');
  await page.waitForFunction(() => document.getElementById('app')?.style.display === 'flex');
}

/**
 * Shows a page through its navigation item.
 * @param {Page} page
 * @param {string} name
 */
export function openPage(page, name) {
  return page.click(`.nav-item[data-page="${name}"]`);
}

