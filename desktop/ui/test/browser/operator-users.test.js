// The operator's users page against the fixture backend: pages of 15 with
// ten page buttons and previous / next reaching the pages after them, the
// search sent once after typing stops, the rows' badges, and the edit dialog
// sending only changed fields.
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { SEARCH_DELAY_MS } from '../../src/features/operator/users.js';
import { pauseClockAt } from '../support/clock.js';
import { waitForToast, withFreshPage } from '../support/main-page.js';
import { afterRequest, changesSince, openUsers, operatorTestContext, userAction as action, waitForList, waitForRequest } from '../support/operator-page.js';
import { pageTest } from '../support/page-rig.js';

/** @typedef {import('playwright-core').Page} Page */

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

describe('operator users page', { concurrency: true }, () => {
  const ctx = operatorTestContext();

  pageTest('pages of 15: ten buttons, previous and next reach page 11; one search after typing stops', () =>
    withFreshPage(ctx.rig, async (page) => {
      await openUsers(page, ctx.rig.backend);
      assert.equal((await rowsOf(page)).length, 15);
      const tens = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '10'];
      assert.deepEqual(await pageButtons(page), ['‹ disabled', '1 active', ...tens.slice(1), '›', '152 users']);
      await afterRequest(ctx.rig.backend, '/admin/users', () => page.click('#admin-user-pagination .admin-page-btn[data-page="10"]:not([title])'));
      await page.waitForSelector('#admin-user-pagination .admin-page-btn.active >> text=10');
      await afterRequest(ctx.rig.backend, '/admin/users', () => page.click('#admin-user-pagination .admin-page-btn[title="Next page"]'));
      await page.waitForFunction(() => document.querySelectorAll('#admin-user-list > .admin-item').length === 2);
      assert.deepEqual(await pageButtons(page), ['‹', ...tens, '› disabled', '152 users']);
      assert.match(ctx.rig.backend.requestsOf('/admin/users').at(-1)?.path ?? '', /\?page=11&page_size=15$/);
      await afterRequest(ctx.rig.backend, '/admin/users', () => page.click('#admin-user-pagination .admin-page-btn[title="Previous page"]'));
      await page.waitForSelector('#admin-user-pagination .admin-page-btn.active >> text=10');

      // The search waits for the typing to stop: on a paused clock the keys
      // come however slowly the machine sends them, and none is searched.
      await pauseClockAt(page.clock, new Date());
      const before = ctx.rig.backend.requestsOf('/admin/users').length;
      await page.type('#admin-user-search', 'user 01');
      await page.clock.runFor(SEARCH_DELAY_MS - 1);
      assert.equal(ctx.rig.backend.requestsOf('/admin/users').length, before, 'no search while typing goes on');
      await page.clock.runFor(1);
      await waitForRequest(ctx.rig.backend, '/admin/users', before);
      const searches = ctx.rig.backend.requestsOf('/admin/users').slice(before);
      assert.deepEqual(searches.map((r) => r.path), ['/api/v1/admin/users?page=1&page_size=15&search=user%2001']);
      await waitForList(page, 'admin-user-list');
      assert.deepEqual(await pageButtons(page), ['10 users']);
    }));

  pageTest('rows: avatar, name, badges and the actions each user gets', () =>
    withFreshPage(ctx.rig, async (page) => {
      await openUsers(page, ctx.rig.backend);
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

  pageTest('the edit dialog sends only changed fields and keeps a language it does not offer', () =>
    withFreshPage(ctx.rig, async (page) => {
      await openUsers(page, ctx.rig.backend);
      // Lan: language fr, country kept in lower case.
      await page.click(action(2, 'Edit User'));
      const language = await page.$eval('#admin-edit-language', (select) => ({
        value: /** @type {HTMLSelectElement} */ (select).value,
        options: [.../** @type {HTMLSelectElement} */ (select).options].map((o) => o.value),
      }));
      assert.deepEqual(language, { value: 'fr', options: ['vi', 'en', 'zh', 'fr'] });
      assert.equal(await page.$eval('#admin-edit-country', (input) => /** @type {HTMLInputElement} */ (input).maxLength), 5);
      let from = ctx.store.changes.length;
      await afterRequest(ctx.rig.backend, '/admin/users', () => page.click('#admin-edit-save'), 'GET');
      await waitForToast(page, '✅ User updated');
      assert.deepEqual(changesSince(ctx.store, from), [['PUT', '/admin/users/2', { country: 'VN' }]]);
      assert.equal(await page.$('#admin-edit-dialog'), null);

      // User 004 holds US: typing it in lower case changes nothing.
      await page.click(action(4, 'Edit User'));
      await page.fill('#admin-edit-country', 'us');
      await page.click('#admin-edit-save');
      await waitForToast(page, 'No changes to save');
      assert.equal(await page.$('#admin-edit-dialog'), null);

      // Olga: a trimmed nickname, a phone and another language.
      from = ctx.store.changes.length;
      await page.click(action(1, 'Edit User'));
      await page.fill('#admin-edit-nickname', '  Olga B ');
      await page.fill('#admin-edit-phone', '+49 30 1');
      await page.selectOption('#admin-edit-language', 'zh');
      await page.click('#admin-edit-save');
      await waitForToast(page, '✅ User updated');
      assert.deepEqual(changesSince(ctx.store, from), [['PUT', '/admin/users/1', { nickname: 'Olga B', phone: '+49 30 1', language: 'zh' }]]);

      // A refused change keeps the dialog open with the backend's message.
      await page.click(action(3, 'Edit User'));
      ctx.store.users.splice(2, 1);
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

});
