// The operator's changes on the users page against the fixture backend:
// status, operator role (one's own only after a confirmation), passwords
// typed into a masked field, deletion, and adding a user.
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { waitForToast, withFreshPage } from '../support/main-page.js';
import { afterRequest, answerDialogs, changesSince, openUsers, operatorTestContext, userAction as action, waitForList } from '../support/operator-page.js';
import { pageTest } from '../support/page-rig.js';
import { settle } from '../support/requests.js';


describe('operator user changes', { concurrency: true }, () => {
  const ctx = operatorTestContext();

  pageTest('status, operator role, password and deletion reach the fixture', () =>
    withFreshPage(ctx.rig, async (page) => {
      const dialogs = answerDialogs(page);
      await openUsers(page, ctx.rig.backend);
      const from = ctx.store.changes.length;
      await page.click(action(2, 'Toggle Status'));
      await waitForToast(page, '✅ Status updated');
      await page.click(action(3, 'Toggle Admin'));
      await waitForToast(page, '✅ Admin role updated');
      assert.equal(dialogs.seen.length, 0);

      // One's own operator role goes only after a confirmation.
      dialogs.answers.push({ accept: false });
      await page.click(action(1, 'Toggle Admin'));
      await settle(page);
      assert.match(dialogs.seen.at(-1)?.message ?? '', /^Remove your own admin role\?/);
      assert.equal(ctx.store.changes.length, from + 2);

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
      await settle(page);
      dialogs.answers.push({ accept: true });
      await afterRequest(ctx.rig.backend, '/admin/users', () => page.click(action(2, 'Delete')), 'GET');
      await waitForToast(page, '✅ User deleted');
      // A refused deletion shows the message and keeps the row.
      dialogs.answers.push({ accept: true });
      await page.click(action(1, 'Delete'));
      await waitForToast(page, '❌ cannot delete yourself');
      assert.equal(await page.textContent('#admin-user-list > .admin-item:nth-child(1) .admin-item-name'), 'Olga');
      assert.deepEqual(changesSince(ctx.store, from), [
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

  pageTest('adding a user: two prompts and a masked password of at least 6 characters', () =>
    withFreshPage(ctx.rig, async (page) => {
      const dialogs = answerDialogs(page);
      await openUsers(page, ctx.rig.backend);
      const from = ctx.store.changes.length;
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
      await afterRequest(ctx.rig.backend, '/admin/stats', () => page.click('#admin-password-ok'));
      await waitForToast(page, 'User created');
      assert.deepEqual(changesSince(ctx.store, from), [['POST', '/admin/users', { nickname: 'Nia', email: 'nia@example.com', password: 'longpass' }]]);
      assert.deepEqual(dialogs.seen.map((d) => d.message), ['Nickname:', 'Nickname:', 'Email:', 'Nickname:', 'Email:']);
      await waitForList(page, 'admin-user-list');
      await page.waitForSelector('#admin-user-list > .admin-item:nth-child(1) >> text=Nia');
    }));
});
