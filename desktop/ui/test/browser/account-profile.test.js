// The profile edit panel against the fixture backend, in a plain browser and
// with the stand-in desktop program: the checks that send nothing, only the
// changed fields sent, the backend's refusals, a network failure, and a
// success, with the busy button while it is under way, taken into the
// header, the saved state and the saved OpenVPN credentials, with the
// password fields emptied.
import assert from 'node:assert/strict';
import { FIXTURE_OTHER_USER, FIXTURE_PASSWORD, FIXTURE_TOKEN } from '../support/fixture-backend.js';
import { storedItems, waitForToast } from '../support/main-page.js';
import { describeInBothModes, until, withPaymentPage } from '../support/payment-page.js';
import { pageTest } from '../support/page-rig.js';

/** @typedef {import('playwright-core').Page} Page */

/** @param {Page} page */
const panel = (page) =>
  page.evaluate(() => {
    const value = (/** @type {string} */ id) => /** @type {HTMLInputElement} */ (document.getElementById(id)).value;
    const button = /** @type {HTMLButtonElement} */ (document.getElementById('btn-save-profile'));
    return {
      shown: /** @type {HTMLElement} */ (document.getElementById('settings-edit-profile')).style.display !== 'none',
      fields: ['edit-nickname', 'edit-email', 'edit-current-pw', 'edit-new-pw'].map(value),
      button: `${button.disabled ? 'disabled ' : ''}${button.textContent}`,
    };
  });

/** @param {Page} page */
const header = (page) =>
  page.evaluate(() => ['sidebar-avatar', 'sidebar-username', 'settings-avatar', 'settings-name', 'settings-email'].map((id) => document.getElementById(id)?.textContent));

/**
 * Fills the panel's fields.
 * @param {Page} page
 * @param {[string, string, string, string]} values nickname, e-mail, current and new password
 */
async function fillPanel(page, values) {
  for (const [i, id] of ['#edit-nickname', '#edit-email', '#edit-current-pw', '#edit-new-pw'].entries()) await page.fill(id, values[i]);
}

describeInBothModes('profile edit', (rig, desktop) => {
  const profileRequests = () => rig.backend.requestsOf('/users/me').filter((r) => r.method === 'PUT');

  pageTest('checks and refusals: nothing sent, or the backend\'s text; the panel stays', () =>
    withPaymentPage(rig, { desktop, expectedConsoleErrors: [/\[API\] PUT .*\/users\/me failed/] }, async (page) => {
      await page.click('.nav-item[data-page="settings"]');
      await page.click('#page-settings .account-actions .profile-edit-toggle');
      assert.deepEqual(await panel(page), { shown: true, fields: ['Ann', 'ann@example.com', '', ''], button: '💾 Save' });
      const sent = profileRequests().length;
      /** @type {[[string, string, string, string], string][]} */
      const unsent = [
        [['', '', '', ''], 'No changes to save'],
        [['Ann', 'ann@example.com', '', ''], 'No changes to save'],
        [['Ann', '', '', 'longenough'], 'Please enter your current password'],
        [['', '', FIXTURE_PASSWORD, '1234567'], 'New password must be at least 8 characters'],
      ];
      for (const [values, text] of unsent) {
        await fillPanel(page, values);
        await page.click('#btn-save-profile');
        await waitForToast(page, text);
      }
      assert.equal(profileRequests().length, sent);

      /** @type {[[string, string, string, string], string, Record<string, string>][]} */
      const refused = [
        [['Ann', 'ann@example.com', 'wrong', 'newpassword'], 'Current password is incorrect', { current_password: 'wrong', new_password: 'newpassword' }],
        [['Ann', FIXTURE_OTHER_USER.email, '', ''], 'Email already registered', { email: FIXTURE_OTHER_USER.email }],
      ];
      for (const [values, text, body] of refused) {
        await fillPanel(page, values);
        await page.click('#btn-save-profile');
        await waitForToast(page, text);
        assert.deepEqual(JSON.parse(profileRequests().at(-1)?.body ?? '{}'), body);
        const shown = await panel(page);
        assert.deepEqual([shown.shown, shown.fields, shown.button], [true, values, '💾 Save']);
      }
      rig.backend.failNext('/users/me', 'drop');
      rig.backend.failNext('/users/me', 'drop');
      await fillPanel(page, ['Annie', '', '', '']);
      await page.click('#btn-save-profile');
      await waitForToast(page, 'Network error. Please try again.');
      assert.equal((await panel(page)).button, '💾 Save');
      assert.deepEqual(await header(page), ['A', 'Ann', 'A', 'Ann', 'ann@example.com']);
      // Cancel closes the panel.
      await page.click('#settings-edit-profile .profile-edit-toggle');
      assert.equal((await panel(page)).shown, false);
    }));

  pageTest('a success: only the changes sent, header, saved state and credentials follow', () =>
    withPaymentPage(rig, { desktop }, async (page, _fixture, _program, secrets) => {
      try {
        await changeProfile(page, secrets);
      } finally {
        restoreAnn();
      }
    }));

  /** Puts the default account back as it was, for the tests after one that changed it. */
  function restoreAnn() {
    const [key, account] = [...rig.backend.accounts].find(([, a]) => a.token === FIXTURE_TOKEN) ?? [];
    if (!key || !account) return;
    rig.backend.accounts.delete(key);
    account.password = FIXTURE_PASSWORD;
    account.user = { ...account.user, nickname: 'Ann', email: 'ann@example.com' };
    rig.backend.accounts.set('ann@example.com', account);
  }

  /**
   * @param {Page} page
   * @param {Map<string, string> | null} secrets
   */
  async function changeProfile(page, secrets) {
    const desktop = secrets !== null;
    await page.click('.nav-item[data-page="settings"]');
    await page.click('#page-settings .account-actions .profile-edit-toggle');
    const email = `annie-${desktop ? 'd' : 'b'}@example.com`;
    await fillPanel(page, ['  ännie ', ` ${email} `, FIXTURE_PASSWORD, 'new password 1']);
    const sent = profileRequests().length;
    const answer = rig.backend.holdNext('/users/me');
    try {
      await page.click('#btn-save-profile');
      await until(() => profileRequests().length === sent + 1, 'the change');
      assert.equal((await panel(page)).button, 'disabled ⏳ Saving...');
    } finally {
      answer();
    }
    await waitForToast(page, '✅ Profile updated!');
    assert.deepEqual(JSON.parse(profileRequests().at(-1)?.body ?? '{}'), {
      nickname: 'ännie', email, current_password: FIXTURE_PASSWORD, new_password: 'new password 1',
    });
    assert.deepEqual(await header(page), ['Ä', 'ännie', 'Ä', 'ännie', email]);
    // The button comes back once the saved credentials have followed the change.
    await page.waitForFunction(() => !(/** @type {HTMLButtonElement} */ (document.getElementById('btn-save-profile'))).disabled);
    assert.deepEqual(await panel(page), { shown: false, fields: ['  ännie ', email, '', ''], button: '💾 Save' });
    const saved = JSON.parse((await storedItems(page)).quillon_state);
    assert.deepEqual([saved.user.nickname, saved.user.email], ['ännie', email]);
    if (secrets) {
      await until(() => JSON.parse(secrets.get('quillon_vpn_auth') ?? '{}').password === 'new password 1', 'the credentials');
      assert.deepEqual(JSON.parse(secrets.get('quillon_vpn_auth') ?? ''), { email, password: 'new password 1' });
    }
    // The panel opens again on the new values; an e-mail change alone keeps the new password.
    await page.click('#page-settings .account-actions .profile-edit-toggle');
    assert.deepEqual((await panel(page)).fields, ['ännie', email, '', '']);
    await fillPanel(page, ['ännie', `x-${email}`, '', '']);
    await page.click('#btn-save-profile');
    await page.waitForFunction((e) => document.getElementById('settings-email')?.textContent === e, `x-${email}`);
    assert.deepEqual(JSON.parse(profileRequests().at(-1)?.body ?? '{}'), { email: `x-${email}` });
    if (secrets) {
      await until(() => JSON.parse(secrets.get('quillon_vpn_auth') ?? '{}').email === `x-${email}`, 'the credentials');
      assert.deepEqual(JSON.parse(secrets.get('quillon_vpn_auth') ?? ''), { email: `x-${email}`, password: 'new password 1' });
    }
    // The backend took both: the account signs in with them.
    const account = rig.backend.accounts.get(`x-${email}`);
    assert.deepEqual([account?.password, account?.user.nickname], ['new password 1', 'ännie']);
  }
});
