// The operator's servers, subscriptions and active connections pages against
// the fixture backend: the rows, switching a server, deleting and adding one
// (the protocols answer split and trimmed), cancelling a subscription, the
// connection times, refused changes, and both list forms of the answers.
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { waitForToast, withFreshPage } from '../support/main-page.js';
import { afterRequest, answerDialogs, changesSince, openDashboard, openFromCard, operatorTestContext, signIn } from '../support/operator-page.js';
import { pageTest } from '../support/page-rig.js';
import { settle } from '../support/requests.js';

/** @typedef {import('playwright-core').Page} Page */

/** @param {string} card */
const cardOf = (card) => `#page-admin .admin-stat-card[data-admin-page="${card}"]`;

/**
 * @param {Page} page
 * @param {string} list
 */
const rowsOf = (page, list) =>
  page.$$eval(`#${list} > .admin-item`, (rows) => rows.map((row) => [
    row.querySelector('.admin-item-avatar')?.textContent,
    row.querySelector('.admin-item-name')?.textContent,
    row.querySelector('.admin-item-meta')?.textContent,
    [...row.querySelectorAll('.admin-badge')].map((b) => `${b.className.replace('admin-badge ', '')}:${b.textContent}`).join(' '),
    [...row.querySelectorAll('.admin-action-btn')].map((b) => `${b.textContent}${/** @type {HTMLElement} */ (b).title}`).join(' '),
  ]));

describe('operator records pages', { concurrency: true }, () => {
  const ctx = operatorTestContext();

  pageTest('servers: rows, switching, deleting and adding', () =>
    withFreshPage(ctx.rig, async (page) => {
      const dialogs = answerDialogs(page);
      await signIn(page);
      await openDashboard(page, ctx.rig.backend);
      await openFromCard(page, ctx.rig.backend, cardOf('admin-servers'), '/admin/servers', 'admin-server-list');
      const rows = await rowsOf(page, 'admin-server-list');
      assert.equal(rows.length, 6);
      assert.deepEqual(rows.slice(0, 4), [
        ['🇩🇪', 'Frankfurt 1', '192.0.2.11 · DE Frankfurt', 'online:🟢 Online plan:vless_reality, hysteria2', '🔴Toggle Status 🗑️Delete'],
        ['🌐', 'Amsterdam WG', '192.0.2.12 · NL Amsterdam', 'online:🟢 Online plan:wireguard', '🔴Toggle Status 🗑️Delete'],
        ['🌐', 'New York', '192.0.2.13 · US New York', 'offline:🔴 Offline plan:openvpn', '🟢Toggle Status 🗑️Delete'],
        ['🌐', '', '192.0.2.14 · SG Singapore', 'online:🟢 Online plan:', '🔴Toggle Status 🗑️Delete'],
      ]);
      const from = ctx.store.changes.length;
      await page.click('#admin-server-list > .admin-item:nth-child(1) .admin-action-btn[title="Toggle Status"]');
      await waitForToast(page, '✅ Server status updated');
      await page.click('#admin-server-list > .admin-item:nth-child(3) .admin-action-btn[title="Toggle Status"]');
      await page.waitForFunction(() => document.querySelectorAll('#toast-container .toast').length >= 2);
      dialogs.answers.push({ accept: false });
      await page.click('#admin-server-list > .admin-item:nth-child(2) .admin-action-btn[title="Delete"]');
      dialogs.answers.push({ accept: true });
      await afterRequest(ctx.rig.backend, '/admin/servers', () => page.click('#admin-server-list > .admin-item:nth-child(2) .admin-action-btn[title="Delete"]'), 'GET');
      await waitForToast(page, '✅ Server deleted');
      // The next delete is refused by the backend: the row stays.
      await page.waitForFunction(() => document.querySelectorAll('#admin-server-list > .admin-item').length === 5);
      ctx.store.servers.splice(0, 1);
      dialogs.answers.push({ accept: true });
      await page.click('#admin-server-list > .admin-item:nth-child(1) .admin-action-btn[title="Delete"]');
      await waitForToast(page, '❌ server not found');
      assert.equal(await page.textContent('#admin-server-list > .admin-item:nth-child(1) .admin-item-name'), 'Frankfurt 1');

      dialogs.answers.push({ accept: true, text: 'Vietnam HCM' }, { accept: true, text: '192.0.2.77' }, { accept: true, text: '' },
        { accept: true, text: '' }, { accept: true, text: ' wireguard , hysteria2 ' });
      await afterRequest(ctx.rig.backend, '/admin/servers', () => page.click('#btn-admin-add-server'), 'POST');
      await waitForToast(page, 'Server created');
      dialogs.answers.push({ accept: true, text: 'No address' }, { accept: false });
      await page.click('#btn-admin-add-server');
      await settle(page);
      assert.deepEqual(changesSince(ctx.store, from), [
        ['PUT', '/admin/servers/11/status', { status: 'offline' }],
        ['PUT', '/admin/servers/13/status', { status: 'online' }],
        ['DELETE', '/admin/servers/12', null],
        ['DELETE', '/admin/servers/11', null],
        ['POST', '/admin/servers', { name: 'Vietnam HCM', ip_address: '192.0.2.77', country: 'US', city: '', protocols: ['wireguard', 'hysteria2'], status: 'online' }],
      ]);
      assert.deepEqual(dialogs.seen.map((d) => d.message), [
        'Delete server "Amsterdam WG"?', 'Delete server "Amsterdam WG"?', 'Delete server "Frankfurt 1"?',
        'Server name (e.g. Vietnam HCM):', 'IP address:', 'Country code (e.g. VN):', 'City:',
        'Protocols (comma separated, e.g. vless_reality,wireguard,hysteria2):',
        'Server name (e.g. Vietnam HCM):', 'IP address:',
      ]);
    }));

  pageTest('subscriptions: rows and cancelling; connections: rows with their times', () =>
    withFreshPage(ctx.rig, async (page) => {
      const dialogs = answerDialogs(page);
      await signIn(page);
      await openDashboard(page, ctx.rig.backend);
      await openFromCard(page, ctx.rig.backend, cardOf('admin-subs'), '/admin/subscriptions', 'admin-sub-list');
      const expires = new Date('2027-01-01T00:00:00Z').toLocaleDateString('en-US');
      const expired = new Date('2026-01-01T00:00:00Z').toLocaleDateString('en-US');
      assert.deepEqual(await rowsOf(page, 'admin-sub-list'), [
        ['L', 'Lan', `Pro · Expires ${expires}`, 'active:✅ Active', '🚫Cancel'],
        ['?', 'noname@example.com', `Starter · Expires ${expired}`, 'inactive:❌ expired', ''],
        ['?', 'Unknown', 'Plan · Expires —', 'inactive:❌ expired', ''],
      ]);
      const from = ctx.store.changes.length;
      dialogs.answers.push({ accept: false });
      await page.click('#admin-sub-list .admin-action-btn[title="Cancel"]');
      dialogs.answers.push({ accept: true });
      await afterRequest(ctx.rig.backend, '/admin/subscriptions', () => page.click('#admin-sub-list .admin-action-btn[title="Cancel"]'), 'GET');
      await waitForToast(page, '✅ Subscription cancelled');
      assert.deepEqual(changesSince(ctx.store, from), [['DELETE', '/admin/subscriptions/sub-1', null]]);
      assert.deepEqual(dialogs.seen.map((d) => d.message), ['Cancel this subscription?', 'Cancel this subscription?']);
      await page.waitForFunction(() => document.querySelector('#admin-sub-list .admin-badge')?.textContent === '❌ cancelled');

      await page.click('#page-admin-subs .admin-back-btn');
      ctx.store.sessions[0].connected_at = new Date(Date.now() - 3_725_000).toISOString();
      await openFromCard(page, ctx.rig.backend, cardOf('admin-sessions'), '/admin/sessions', 'admin-session-list');
      const sessions = await rowsOf(page, 'admin-session-list');
      assert.match(String(sessions[0][2]), /^Frankfurt 1 · vless_reality · 01:02:0[5-7]$/);
      assert.deepEqual(sessions.map((r) => [r[0], r[1], r[3]]), [
        ['L', 'Lan', 'online:🟢 Connected plan:198.51.100.7'],
        ['?', 'x@example.com', 'online:🟢 Connected plan:198.51.100.8'],
      ]);
      assert.equal(sessions[1][2], 'Server · wireguard · —');
    }));

  pageTest('empty lists show their boxes; a failed list request shows the empty state', () =>
    withFreshPage(ctx.rig, async (page) => {
      ctx.store.servers.length = 0;
      ctx.store.subscriptions.length = 0;
      await signIn(page);
      await openDashboard(page, ctx.rig.backend);
      assert.equal(await page.textContent('#admin-server-load'), '🖥️ Chưa có máy chủ');
      await openFromCard(page, ctx.rig.backend, cardOf('admin-servers'), '/admin/servers', 'admin-server-list');
      assert.equal(await page.textContent('#admin-server-list'), '🖥️ No servers');
      await page.click('#page-admin-servers .admin-back-btn');
      await openFromCard(page, ctx.rig.backend, cardOf('admin-subs'), '/admin/subscriptions', 'admin-sub-list');
      assert.equal(await page.textContent('#admin-sub-list'), '⭐ No subscriptions');
      await page.click('#page-admin-subs .admin-back-btn');
      ctx.rig.backend.failNext('/admin/sessions', { status: 500, message: 'broken' });
      await openFromCard(page, ctx.rig.backend, cardOf('admin-sessions'), '/admin/sessions', 'admin-session-list');
      assert.equal(await page.textContent('#admin-session-list'), '🔗 No active sessions');
    }));
});
