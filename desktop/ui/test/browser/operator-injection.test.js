// The payload suite in every text the operator console shows: user, server,
// plan, note, provider, connection and health texts, and record ids that are
// sent back as path parameters. Each view is rendered, every button in it
// clicked (dialogs dismissed), and nothing of the payloads may take effect.
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { ALL_PAYLOADS as P, assertNothingInjected, clickEveryButton, INJECTION_PAYLOADS } from '../support/injection.js';
import { waitForToast, withFreshPage } from '../support/main-page.js';
import { afterRequest, answerDialogs, openDashboard, openFromCard, operatorTestContext, signIn, waitForList } from '../support/operator-page.js';
import { pageTest } from '../support/page-rig.js';

/** @typedef {import('../support/fixture-operator.js').OperatorStore} OperatorStore */

const PLAN = { id: P, name: P, name_vi: P, name_zh: P };
/** An id that tries to leave its path segment. */
const HOSTILE_ID = `../${P}`;

/** @param {OperatorStore} store */
function fillWithPayloads(store) {
  store.payments = [{
    id: HOSTILE_ID, user: { nickname: P, email: P }, amount_cents: 100, currency: P, payment_method: P, created_at: P,
    metadata: { plan_name: P, note: P, receipt_url: INJECTION_PAYLOADS.javascript },
  }, {
    id: 'p2', user: { email: P }, amount_cents: 100, currency: 'VND', payment_method: 'vietqr', created_at: P,
    metadata: { plan_name: P, receipt_url: INJECTION_PAYLOADS.data },
  }];
  store.providers = [{ name: P, user: P, enabled: true, sent_today: 1, daily_limit: 2, remaining: 1 }];
  store.servers = [{ id: HOSTILE_ID, name: P, ip_address: P, country: P, city: P, status: 'online', protocols: [P, P], load: 10, flag: P }];
  store.analytics = { daily_revenue: [{ date: P, amount: 100 }], daily_users: [{ date: P, count: 1 }] };
  store.users.splice(0, store.users.length,
    { id: HOSTILE_ID, nickname: P, email: P, phone: P, language: P, country: P, status: P, created_at: P, subscriptions: [{ plan: PLAN }] });
  store.subscriptions = [{ id: HOSTILE_ID, user: { nickname: P, email: P }, plan: PLAN, status: 'active', expires_at: P }];
  store.sessions = [{ user: { nickname: P }, server: { name: P }, protocol: P, client_ip: P, connected_at: P }];
}

describe('operator console with hostile backend texts', { concurrency: true }, () => {
  const ctx = operatorTestContext(fillWithPayloads);

  pageTest('dashboard panels, pending payments and the health check', () =>
    withFreshPage(ctx.rig, async (page) => {
      answerDialogs(page);
      await signIn(page);
      await openDashboard(page, ctx.rig.backend);
      assert.equal(await page.$$eval('#admin-pending-payments img', (images) => images.length), 0, 'refused receipt addresses load nothing');
      assert.ok((await clickEveryButton(page, '#admin-pending-payments')) >= 4);
      await page.click('#admin-qa-check-conn');
      await page.waitForSelector('#admin-health-overlay');
      assert.ok((await page.textContent('#admin-health-overlay'))?.includes(P));
      await assertNothingInjected(page, '#page-admin');
      await assertNothingInjected(page, '#admin-health-overlay');
      // The hostile id stayed one path segment.
      assert.deepEqual(ctx.store.changes.map((c) => c.params.id), []);
      assert.equal(ctx.rig.backend.log.filter((r) => r.path.includes('/admin/payments/') && !r.path.includes('pending')).length, 0);
    }));

  pageTest('users page and its edit dialog', () =>
    withFreshPage(ctx.rig, async (page) => {
      const dialogs = answerDialogs(page);
      await signIn(page);
      await openDashboard(page, ctx.rig.backend);
      await openFromCard(page, ctx.rig.backend, '#page-admin .admin-stat-card[data-admin-page="admin-users"]', '/admin/users', 'admin-user-list');
      assert.ok((await page.textContent('#admin-user-list'))?.includes(P));
      await page.click('#admin-user-list > .admin-item:nth-child(1) .admin-action-btn[title="Edit User"]');
      assert.equal(await page.inputValue('#admin-edit-nickname'), P);
      await assertNothingInjected(page, '#admin-edit-dialog');
      // The country goes in upper case, so saving sends a change.
      await page.click('#admin-edit-save');
      await waitForToast(page, '✅ User updated');
      await waitForList(page, 'admin-user-list');
      // Status and role changes go out with the hostile id as one segment.
      // Each reload shows the loading box before it asks, so once the fixture
      // has the request, waiting for the list waits for that reload.
      for (const title of ['Toggle Status', 'Toggle Admin']) {
        await afterRequest(ctx.rig.backend, '/admin/users', () => page.click(`#admin-user-list > .admin-item:nth-child(1) .admin-action-btn[title="${title}"]`), 'GET');
        await waitForList(page, 'admin-user-list');
      }
      assert.ok((await clickEveryButton(page, '#admin-user-list')) >= 5);
      await assertNothingInjected(page, '#page-admin-users');
      assert.deepEqual(ctx.store.changes.slice(0, 3).map((c) => [c.method, c.params.id]), [['PUT', HOSTILE_ID], ['PUT', HOSTILE_ID], ['PUT', HOSTILE_ID]]);
      assert.ok(ctx.store.changes.every((c) => c.params.id === HOSTILE_ID));
      assert.ok(dialogs.seen.length > 0);
    }));

  pageTest('servers, subscriptions and connections pages', () =>
    withFreshPage(ctx.rig, async (page) => {
      answerDialogs(page);
      await signIn(page);
      await openDashboard(page, ctx.rig.backend);
      for (const [card, path, list] of [['admin-servers', '/admin/servers', 'admin-server-list'], ['admin-subs', '/admin/subscriptions', 'admin-sub-list'], ['admin-sessions', '/admin/sessions', 'admin-session-list']]) {
        await page.click('#nav-admin');
        await openFromCard(page, ctx.rig.backend, `#page-admin .admin-stat-card[data-admin-page="${card}"]`, path, list);
        assert.ok((await page.textContent(`#${list}`))?.includes(P), list);
        await clickEveryButton(page, `#${list}`);
        await assertNothingInjected(page, `#page-${card}`);
      }
      // Every change went out with the hostile id as one path segment.
      assert.ok(ctx.store.changes.length >= 1);
      assert.ok(ctx.store.changes.every((c) => c.params.id === HOSTILE_ID), JSON.stringify(ctx.store.changes.map((c) => c.path)));
    }));
});
