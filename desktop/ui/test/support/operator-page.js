// Helpers for the operator console's page tests: signing in, waiting for
// the fixture to be asked, and answering the page's dialogs.
import { after, before } from 'node:test';
import { installOperatorFixture, OPERATOR_PASSWORD, OPERATOR_USER } from './fixture-operator.js';
import { PAGE_LANES, startPageRig } from './page-rig.js';
import { WAIT_MS } from './wait.js';

/** @typedef {import('playwright-core').Page} Page */
/** @typedef {import('./fixture-backend.js').FixtureBackend} FixtureBackend */
/** @typedef {Awaited<ReturnType<typeof startPageRig>>} PageRig */

/**
 * Signs in through the form and waits for the application area.
 * @param {Page} page
 * @param {string} [email] the operator's when absent
 * @param {string} [password]
 */
export async function signIn(page, email = OPERATOR_USER.email, password = OPERATOR_PASSWORD) {
  await page.fill('#login-email', email);
  await page.fill('#login-password', password);
  await page.click('#login-btn');
  await page.waitForSelector('#app', { state: 'visible' });
}

/**
 * Waits until the fixture has seen more requests of a path than before.
 * @param {FixtureBackend} backend
 * @param {string} path under the API prefix, without query
 * @param {number} before
 * @param {string} [method]
 */
export async function waitForRequest(backend, path, before, method) {
  const count = () => backend.requestsOf(path).filter((r) => method === undefined || r.method === method).length;
  const deadline = Date.now() + WAIT_MS;
  while (count() <= before) {
    if (Date.now() > deadline) throw new Error(`${method ?? ''} ${path} was not asked`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/**
 * Runs an action and waits until it has made a request of a path.
 * @param {FixtureBackend} backend
 * @param {string} path
 * @param {() => Promise<unknown>} action
 * @param {string} [method]
 */
export async function afterRequest(backend, path, action, method) {
  const before = backend.requestsOf(path).filter((r) => method === undefined || r.method === method).length;
  await action();
  await waitForRequest(backend, path, before, method);
}

/**
 * Opens the dashboard and waits until its panels have rendered.
 * @param {Page} page
 * @param {FixtureBackend} backend
 */
export async function openDashboard(page, backend) {
  // Emptied first, so that what is waited for is this load's.
  await page.evaluate(() => {
    for (const id of ['admin-server-load', 'admin-pending-payments', 'admin-email-providers']) document.getElementById(id)?.replaceChildren();
  });
  await afterRequest(backend, '/admin/stats', () => page.click('#nav-admin'));
  await page.waitForFunction(() =>
    ['admin-server-load', 'admin-pending-payments', 'admin-email-providers'].every((id) => document.getElementById(id)?.childElementCount),
  undefined);
}

/**
 * Opens a management page from the dashboard's figure card and waits until its
 * list is rendered.
 * @param {Page} page
 * @param {FixtureBackend} backend
 * @param {string} card selector of the figure card
 * @param {string} path of the list's request
 * @param {string} list id of the list
 */
export async function openFromCard(page, backend, card, path, list) {
  await afterRequest(backend, path, () => page.click(card));
  await waitForList(page, list);
}

/**
 * Waits until a list shows something other than its loading box.
 * @param {Page} page
 * @param {string} list
 */
export function waitForList(page, list) {
  return page.waitForFunction((id) => {
    const element = document.getElementById(id);
    return element !== null && element.childElementCount > 0 && !element.textContent?.includes('⏳');
  }, list);
}

/**
 * Answers the page's dialogs in order (accept, with a text for a prompt, or
 * dismiss) and keeps their messages. A dialog beyond the answers is dismissed.
 * @param {Page} page
 * @returns {{ answers: ({ accept: boolean, text?: string })[], seen: { type: string, message: string }[] }}
 */
export function answerDialogs(page) {
  const state = { answers: /** @type {{ accept: boolean, text?: string }[]} */ ([]), seen: /** @type {{ type: string, message: string }[]} */ ([]) };
  page.on('dialog', (dialog) => {
    state.seen.push({ type: dialog.type(), message: dialog.message() });
    const answer = state.answers.shift();
    if (answer?.accept) void dialog.accept(answer.text);
    else void dialog.dismiss();
  });
  return state;
}

/**
 * The changes the fixture saw since a count, as method, path and body.
 * @param {import('./fixture-operator.js').OperatorStore} store
 * @param {number} from
 */
export const changesSince = (store, from) => store.changes.slice(from).map((c) => [c.method, c.path, c.body]);

/**
 * An action button of a row of the users page.
 * @param {number} n row number on the page, from 1
 * @param {string} title
 */
export const userAction = (n, title) => `#admin-user-list > .admin-item:nth-child(${n}) .admin-action-btn[title="${title}"]`;

/**
 * Signs in as the operator and opens the users page from its figure card.
 * @param {Page} page
 * @param {FixtureBackend} backend
 */
export async function openUsers(page, backend) {
  await signIn(page);
  await openDashboard(page, backend);
  await openFromCard(page, backend, '#page-admin .admin-stat-card[data-admin-page="admin-users"]', '/admin/users', 'admin-user-list');
}

/**
 * @typedef {object} OperatorTestContext
 * @property {PageRig} rig one page rig for the whole file
 * @property {import('./fixture-operator.js').OperatorStore} store a fresh one in the
 *   backend of the case's lane before each case
 */

/**
 * Registers the hooks of an operator test file, whose cases (`pageTest`) run
 * side by side, and gives what they make.
 * @param {(store: import('./fixture-operator.js').OperatorStore) => void} [arrange] runs on each fresh store
 * @returns {OperatorTestContext} filled in by the hooks
 */
export function operatorTestContext(arrange = () => {}) {
  /** @type {Map<FixtureBackend, import('./fixture-operator.js').OperatorStore>} */
  const stores = new Map();
  const context = /** @type {OperatorTestContext} */ ({
    get store() {
      return stores.get(this.rig.backend);
    },
  });
  before(async () => {
    context.rig = await startPageRig({
      lanes: PAGE_LANES,
      eachCase: (backend) => {
        const store = installOperatorFixture(backend);
        stores.set(backend, store);
        arrange(store);
      },
    });
  });
  after(() => context.rig?.close());
  return context;
}
