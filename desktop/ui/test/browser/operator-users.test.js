// The operator's users page against the fixture backend: pages of 15 with
// ten page buttons and previous / next reaching the pages after them, the
// search sent once after typing stops, the rows' badges, the edit dialog
// sending only changed fields, status, operator role (one's own only after a
// confirmation), passwords typed into a masked field, deletion and adding.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { installOperatorFixture } from '../support/fixture-operator.js';
import { waitForToast, withFreshPage } from '../support/main-page.js';
import { afterRequest, answerDialogs, openDashboard, openFromCard, signIn, waitForList } from '../support/operator-page.js';
import { startPageRig } from '../support/page-rig.js';

/** @typedef {import('playwright-core').Page} Page */
/** @typedef {import('../support/fixture-operator.js').OperatorStore} OperatorStore */

const USERS_CARD = '#page-admin .admin-stat-card[data-admin-page="admin-users"]';

/** @param {number} n row number on the page, from 1 @param {string} title */
const action = (n, title) => `#admin-user-list > .admin-item:nth-child(${n}) .admin-action-btn[title="${title}"]`;

/** @param {Page} page */
const pageButtons = (page) =>
  page.$$eval('#admin-user-pagination > *', (items) => items.map((item) => {
    const button = /** @type {HTMLButtonElement} */ (item);
    return `${item.textContent}${button.disabled ? ' disabled' : ''}${item.classList.contains('active') ? ' active' : ''}`;
  }));

/** @param {Page} page */
const rowsOf = (page) =>
  page.$$eval('#admin-user-list > .admin-item', (rows) => rows.map((row) => [
    row.querySelector('.admin-item-avatar')?.textContent,
    row.querySelector('.admin-item-name')?.textContent,
    [...row.querySelectorAll('.admin-badge')].map((b) => `${b.className.replace('admin-badge ', '')}:${b.textContent}`).join(' '),
    [...row.querySelectorAll('.admin-action-btn')].map((b) => b.textContent).join(''),
  ]));

/** @param {OperatorStore} store @param {number} from */
const changesSince = (store, from) => store.changes.slice(from).map((c) => [c.method, c.path, c.body]);

/**
 * Signs in and opens the users page.
 * @param {Page} page
 * @param {import('../support/fixture-backend.js').FixtureBackend} backend
 */
async function openUsers(page, backend) {
  await signIn(page);
  await openDashboard(page, backend);
  await openFromCard(page, backend, USERS_CARD, '/admin/users', 'admin-user-list');
}

describe('operator users page', { timeout: 150_000 }, () => {
  /** @type {Awaited<ReturnType<typeof startPageRig>>} */
  let rig;
  /** @type {OperatorStore} */
  let store;
  before(async () => {
    rig = await startPageRig();
  });
  beforeEach(() => {
    store = installOperatorFixture(rig.backend);
  });
  after(() => rig?.close());

  test('pages of 15: ten buttons, previous and next reach page 11; one search after typing stops', { timeout: 30_000 }, () =>
    withFreshPage(rig, async (page) => {
      await openUsers(page, rig.backend);
      assert.equal((await rowsOf(page)).length, 15);
      const tens = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '10'];
      assert.deepEqual(await pageButtons(page), ['‹ disabled', '1 active', ...tens.slice(1), '›', '152 users']);
      await afterRequest(rig.backend, '/admin/users', () => page.click('#admin-user-pagination .admin-page-btn[data-page="10"]:not([title])'));
      await page.waitForSelector('#admin-user-pagination .admin-page-btn.active >> text=10');
      await afterRequest(rig.backend, '/admin/users', () => page.click('#admin-user-pagination .admin-page-btn[title="Next page"]'));
      await page.waitForFunction(() => document.querySelectorAll('#admin-user-list > .admin-item').length === 2);
      assert.deepEqual(await pageButtons(page), ['‹', ...tens, '› disabled', '152 users']);
      assert.match(rig.backend.requestsOf('/admin/users').at(-1)?.path ?? '', /\?page=11&page_size=15$/);
      await afterRequest(rig.backend, '/admin/users', () => page.click('#admin-user-pagination .admin-page-btn[title="Previous page"]'));
      await page.waitForSelector('#admin-user-pagination .admin-page-btn.active >> text=10');

      const before = rig.backend.requestsOf('/admin/users').length;
      await page.type('#admin-user-search', 'user 01', { delay: 30 });
      await page.waitForTimeout(700);
      const searches = rig.backend.requestsOf('/admin/users').slice(before);
      assert.deepEqual(searches.map((r) => r.path), ['/api/v1/admin/users?page=1&page_size=15&search=user%2001']);
      await waitForList(page, 'admin-user-list');
      assert.deepEqual(await pageButtons(page), ['10 users']);
    }));

  test('rows: avatar, name, badges and the actions each user gets', { timeout: 30_000 }, () =>
    withFreshPage(rig, async (page) => {
      await openUsers(page, rig.backend);
      const rows = await rowsOf(page);
      assert.deepEqual(rows.slice(0, 5), [
        ['O', 'Olga', 'admin:⭐ Admin active:✅ Active plan:Pro plan:🌐 EN plan:📍 DE', '✏️🚫👤🔑🗑️'],
        ['L', 'Lan', 'inactive:🚫 Inactive plan:Free plan:🌐 FR plan:📍 vn', '✏️✅⭐🔑🗑️'],
        ['N', 'unnamed', 'admin:⭐ Admin active:✅ Active plan:Starter', '✏️🚫👤🔑🗑️'],
        ['U', 'User 004', 'active:✅ Active plan:Pro plan:🌐 EN plan:📍 US', '✏️🚫⭐🔑🗑️'],
        ['U', 'User 005', 'active:✅ Active plan:Free plan:🌐 ZH plan:📍 CN', '✏️🚫⭐🔑🗑️'],
      ]);
      const meta = await page.textContent('#admin-user-list > .admin-item:nth-child(2) .admin-item-meta');
      assert.equal(meta, `lan@example.com · Joined ${new Date('2026-02-03T08:00:00Z').toLocaleDateString('en-US')}`);
    }));

  test('the edit dialog sends only changed fields and keeps a language it does not offer', { timeout: 30_000 }, () =>
    withFreshPage(rig, async (page) => {
      await openUsers(page, rig.backend);
      // Lan: language fr, country kept in lower case.
      await page.click(action(2, 'Edit User'));
      const language = await page.$eval('#admin-edit-language', (select) => ({
        value: /** @type {HTMLSelectElement} */ (select).value,
        options: [.../** @type {HTMLSelectElement} */ (select).options].map((o) => o.value),
      }));
      assert.deepEqual(language, { value: 'fr', options: ['vi', 'en', 'zh', 'fr'] });
      assert.equal(await page.$eval('#admin-edit-country', (input) => /** @type {HTMLInputElement} */ (input).maxLength), 5);
      let from = store.changes.length;
      await afterRequest(rig.backend, '/admin/users', () => page.click('#admin-edit-save'), 'GET');
      await waitForToast(page, '✅ User updated');
      assert.deepEqual(changesSince(store, from), [['PUT', '/admin/users/2', { country: 'VN' }]]);
      assert.equal(await page.$('#admin-edit-dialog'), null);

      // User 004 holds US: typing it in lower case changes nothing.
      await page.click(action(4, 'Edit User'));
      await page.fill('#admin-edit-country', 'us');
      await page.click('#admin-edit-save');
      await waitForToast(page, 'No changes to save');
      assert.equal(await page.$('#admin-edit-dialog'), null);

      // Olga: a trimmed nickname, a phone and another language.
      from = store.changes.length;
      await page.click(action(1, 'Edit User'));
      await page.fill('#admin-edit-nickname', '  Olga B ');
      await page.fill('#admin-edit-phone', '+49 30 1');
      await page.selectOption('#admin-edit-language', 'zh');
      await page.click('#admin-edit-save');
      await waitForToast(page, '✅ User updated');
      assert.deepEqual(changesSince(store, from), [['PUT', '/admin/users/1', { nickname: 'Olga B', phone: '+49 30 1', language: 'zh' }]]);

      // A refused change keeps the dialog open with the backend's message.
      await page.click(action(3, 'Edit User'));
      store.users.splice(2, 1);
      await page.fill('#admin-edit-email', 'other@example.com');
      await page.click('#admin-edit-save');
      await waitForToast(page, '❌ user not found');
      assert.notEqual(await page.$('#admin-edit-dialog'), null);
      await page.click('#admin-edit-cancel');
      assert.equal(await page.$('#admin-edit-dialog'), null);
      await page.click(action(4, 'Edit User'));
      await page.mouse.click(5, 5);
      assert.equal(await page.$('#admin-edit-dialog'), null);
    }));

  test('status, operator role, password and deletion reach the fixture', { timeout: 30_000 }, () =>
    withFreshPage(rig, async (page) => {
      const dialogs = answerDialogs(page);
      await openUsers(page, rig.backend);
      const from = store.changes.length;
      await page.click(action(2, 'Toggle Status'));
      await waitForToast(page, '✅ Status updated');
      await page.click(action(3, 'Toggle Admin'));
      await waitForToast(page, '✅ Admin role updated');
      assert.equal(dialogs.seen.length, 0);

      // One's own operator role goes only after a confirmation.
      dialogs.answers.push({ accept: false });
      await page.click(action(1, 'Toggle Admin'));
      await page.waitForTimeout(200);
      assert.match(dialogs.seen.at(-1)?.message ?? '', /^Remove your own admin role\?/);
      assert.equal(store.changes.length, from + 2);

      // A password is typed into a masked field, never into a prompt.
      await page.click(action(2, 'Reset Password'));
      assert.equal(await page.getAttribute('#admin-password-input', 'type'), 'password');
      await page.fill('#admin-password-input', 'abc');
      await page.click('#admin-password-ok');
      await page.click(action(2, 'Reset Password'));
      await page.click('#admin-password-cancel');
      await page.click(action(2, 'Reset Password'));
      await page.fill('#admin-password-input', 'secret7');
      await page.press('#admin-password-input', 'Enter');
      await waitForToast(page, '✅ Password reset');

      dialogs.answers.push({ accept: false });
      await page.click(action(2, 'Delete'));
      await page.waitForTimeout(200);
      dialogs.answers.push({ accept: true });
      await afterRequest(rig.backend, '/admin/users', () => page.click(action(2, 'Delete')), 'GET');
      await waitForToast(page, '✅ User deleted');
      // A refused deletion shows the message and keeps the row.
      dialogs.answers.push({ accept: true });
      await page.click(action(1, 'Delete'));
      await waitForToast(page, '❌ cannot delete yourself');
      assert.equal(await page.textContent('#admin-user-list > .admin-item:nth-child(1) .admin-item-name'), 'Olga');
      assert.deepEqual(changesSince(store, from), [
        ['PUT', '/admin/users/2/status', null],
        ['PUT', '/admin/users/3/admin', null],
        ['PUT', '/admin/users/2/password', { password: 'secret7' }],
        ['DELETE', '/admin/users/2', null],
        ['DELETE', '/admin/users/1', null],
      ]);
      assert.deepEqual(dialogs.seen.map((d) => `${d.type}: ${d.message}`), [
        'confirm: Remove your own admin role? You will no longer reach the admin pages.',
        'confirm: Delete user "Lan"? This cannot be undone.',
        'confirm: Delete user "Lan"? This cannot be undone.',
        'confirm: Delete user "Olga"? This cannot be undone.',
      ]);
    }));

  test('adding a user: two prompts and a masked password of at least 6 characters', { timeout: 30_000 }, () =>
    withFreshPage(rig, async (page) => {
      const dialogs = answerDialogs(page);
      await openUsers(page, rig.backend);
      const from = store.changes.length;
      dialogs.answers.push({ accept: false });
      await page.click('#btn-admin-add-user');
      dialogs.answers.push({ accept: true, text: 'Nia' }, { accept: true, text: '  nia@example.com ' });
      await page.click('#btn-admin-add-user');
      await page.fill('#admin-password-input', 'short');
      await page.click('#admin-password-ok');
      await waitForToast(page, 'Password must be at least 6 characters');
      dialogs.answers.push({ accept: true, text: 'Nia' }, { accept: true, text: 'nia@example.com' });
      await page.click('#btn-admin-add-user');
      await page.fill('#admin-password-input', 'longpass');
      await afterRequest(rig.backend, '/admin/stats', () => page.click('#admin-password-ok'));
      await waitForToast(page, 'User created');
      assert.deepEqual(changesSince(store, from), [['POST', '/admin/users', { nickname: 'Nia', email: 'nia@example.com', password: 'longpass' }]]);
      assert.deepEqual(dialogs.seen.map((d) => d.message), ['Nickname:', 'Nickname:', 'Email:', 'Nickname:', 'Email:']);
      await waitForList(page, 'admin-user-list');
      await page.waitForSelector('#admin-user-list > .admin-item:nth-child(1) >> text=Nia');
    }));
});
