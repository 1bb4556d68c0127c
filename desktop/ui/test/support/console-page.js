// The operators' support console in page tests: signing in as the fixture's
// operator and starting the console as the support page does for an operator.
import { after, before } from 'node:test';
import { installConsoleFixture, OPERATOR, OPERATOR_PASSWORD } from './fixture-console.js';
import { PAGE_LANES, startPageRig } from './page-rig.js';
import { until } from './wait.js';

export { until };

/** @typedef {import('playwright-core').Page} Page */
/** @typedef {import('./fixture-backend.js').FixtureBackend} FixtureBackend */

/**
 * The page rig with the console's fixture, for the tests of one describe
 * block (`pageTest`, side by side): started before them, the records of the
 * case's lane reset before each, closed after.
 */
export function consoleRig() {
  /** @type {Map<FixtureBackend, ReturnType<typeof installConsoleFixture>>} */
  const recordsOf = new Map();
  const context = {
    /** @type {Awaited<ReturnType<typeof startPageRig>>} */
    rig: /** @type {any} */ (undefined),
    /** @returns {ReturnType<typeof installConsoleFixture>} */
    get records() {
      return /** @type {any} */ (recordsOf.get(this.rig.backend));
    },
  };
  before(async () => {
    context.rig = await startPageRig({
      lanes: PAGE_LANES,
      eachCase: (backend) => {
        const records = recordsOf.get(backend);
        if (records) records.reset();
        else recordsOf.set(backend, installConsoleFixture(backend));
      },
    });
  });
  after(() => context.rig?.close());
  return context;
}

/**
 * Signs in as the operator, shows the support page and starts the console
 * on it, as the support page does for an operator; waits for the list.
 * @param {Page} page
 * @param {FixtureBackend} backend
 */
export async function openConsoleAsOperator(page, backend) {
  await page.fill('#login-email', OPERATOR.email);
  await page.fill('#login-password', OPERATOR_PASSWORD);
  await page.click('#login-btn');
  await page.waitForFunction(() => document.getElementById('app')?.style.display === 'flex');
  const asked = backend.requestsOf('/admin/support/conversations').length;
  await page.evaluate(async () => {
    const script = /** @type {HTMLScriptElement} */ (document.querySelector('script[type="module"]'));
    const main = await import(script.src);
    // The support page's operator branch: the console in place of the chat.
    main.provideFeatures({ loadSupportPage: () => undefined });
    /** @type {HTMLElement} */ (document.querySelector('.nav-item[data-page="support"]')).click();
    /** @type {HTMLElement} */ (document.getElementById('support-client-container')).style.display = 'none';
    /** @type {HTMLElement} */ (document.getElementById('support-admin-container')).style.display = 'flex';
    await main.features.openSupportConsole();
  });
  await until(() => backend.requestsOf('/admin/support/conversations').length > asked, 'the console asked for the conversations');
  await page.locator('#admin-support-convs > *').first().waitFor({ state: 'attached' });
}

/**
 * Loads the conversations again, as the support page's next showing does.
 * @param {Page} page
 */
export function reloadConversations(page) {
  return page.evaluate(async () => {
    const script = /** @type {HTMLScriptElement} */ (document.querySelector('script[type="module"]'));
    await (await import(script.src)).features.openSupportConsole();
  });
}

/**
 * The conversation list as the operator sees it.
 * @param {Page} page
 */
export function listItems(page) {
  return page.$$eval('#admin-support-convs .support-conv-item', (items) =>
    items.map((item) => ({
      id: /** @type {HTMLElement} */ (item).dataset.userId,
      label: item.querySelector('.conv-label')?.textContent,
      badge: item.querySelector('.support-item-status-badge')?.className.replace('support-item-status-badge', '').trim()
        + ': ' + item.querySelector('.support-item-status-badge')?.textContent,
      active: item.classList.contains('active'),
    })));
}

/**
 * Selects a conversation by clicking its item and waits for its thread.
 * @param {Page} page
 * @param {FixtureBackend} backend
 * @param {number} userId
 */
export async function selectConversation(page, backend, userId) {
  const asked = backend.requestsOf(`/admin/support/messages/${userId}`).length;
  await page.click(`#admin-support-convs .support-conv-item[data-user-id="${userId}"]`);
  await until(() => backend.requestsOf(`/admin/support/messages/${userId}`).length > asked, `the thread of ${userId} was asked for`);
  await page.locator('#admin-support-messages > *').first().waitFor({ state: 'attached' });
}

/**
 * The header of the selected conversation: what is shown of it.
 * @param {Page} page
 */
export function header(page) {
  return page.evaluate(() => {
    const shown = (/** @type {string} */ id) => {
      const element = /** @type {HTMLElement} */ (document.getElementById(id));
      return element.style.display === 'none' ? null : element.textContent;
    };
    const info = /** @type {HTMLElement} */ (document.getElementById('admin-support-chat-assign-info'));
    return {
      who: document.getElementById('admin-chat-user-info')?.textContent,
      info: shown('admin-support-chat-assign-info'),
      color: info.style.display === 'none' ? null : info.style.color,
      claim: shown('admin-support-claim-btn'),
      transfer: shown('admin-support-transfer-btn') !== null,
      close: shown('admin-support-close-btn') !== null,
    };
  });
}

/**
 * The bodies of the requests of a path, parsed, in order.
 * @param {FixtureBackend} backend
 * @param {string} path
 */
export const bodiesOf = (backend, path) => backend.requestsOf(path).map((r) => (r.body === '' ? null : JSON.parse(r.body)));
