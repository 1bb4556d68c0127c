// What the chat page tests share: the rig with the chat routes over its
// fixture backend, a fresh fixture state per test, and signing in.
import { FIXTURE_PASSWORD, FIXTURE_USER } from './fixture-backend.js';
import { createChatFixture, installChatRoutes } from './fixture-chat.js';
import { withFreshPage } from './main-page.js';
import { startPageRig } from './page-rig.js';
import { until } from './wait.js';

export { until };

/** @typedef {import('playwright-core').Page} Page */

/** The two ways the page runs: a plain browser, and inside a stand-in desktop program. */
export const CHAT_MODES = /** @type {const} */ ([
  ['plain browser', undefined],
  ['desktop program', { 'plugin:window|is_maximized': () => false }],
]);

/** Starts the rig with the chat routes; `chat` is replaced by a fresh state before each page. */
export async function startChatRig() {
  const rig = await startPageRig();
  const chat = createChatFixture();
  installChatRoutes(rig.backend, chat);
  /**
   * A fresh page with a fresh chat state.
   * @param {(page: Page) => Promise<void>} body
   * @param {{ desktop?: Record<string, import('./stand-in-program.js').CommandAnswer>, expectedConsoleErrors?: RegExp[], beforeLoad?: (page: Page) => Promise<void> }} [options]
   */
  function withChatPage(body, options = {}) {
    Object.assign(chat, createChatFixture());
    return withFreshPage(rig, body, { desktop: options.desktop, expectedConsoleErrors: options.expectedConsoleErrors, beforeLoad: options.beforeLoad });
  }
  return { rig, chat, withChatPage, close: () => rig.close() };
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

