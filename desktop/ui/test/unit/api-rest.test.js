// Every endpoint function against the loopback backend: the method, path
// and body that arrive, what the function gives back, and that no value put
// into a path or query can change which endpoint is called.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { createEndpointSelection } from '../../src/api/endpoints.js';
import { createRequestCore, UNREACHABLE_MESSAGE } from '../../src/api/request.js';
import { createRestApi, INVALID_PATH_VALUE_CODE } from '../../src/api/rest.js';
import * as pageRest from '../../src/api/rest.js';
import { captureConsole, loopbackSettings } from '../support/api-modes.js';
import { ok, startFixtureBackend } from '../support/fixture-backend.js';
import { installMemoryStorage } from '../support/memory-storage.js';

/** @typedef {import('../../src/api/rest.js').RestApi} RestApi */

/**
 * A call, and the request it must make: method, path with query under the
 * API base, and the body (none: undefined).
 * @typedef {[string, (api: RestApi) => Promise<unknown>, string, string, unknown]} EndpointRow
 */

/** @type {EndpointRow[]} */
const ENVELOPE_ROWS = [
  ['login', (a) => a.login('+84901234567', 'pw'), 'POST', '/auth/login', { email: '+84901234567', password: 'pw' }],
  ['register with a phone', (a) => a.register({ nickname: 'Ann', email: 'a@example.com', password: 'pw', language: 'vi', phone: '+8490' }), 'POST', '/auth/register', { nickname: 'Ann', email: 'a@example.com', password: 'pw', language: 'vi', phone: '+8490' }],
  ['register without phone or language', (a) => a.register({ nickname: 'Ann', email: 'a@example.com', password: 'pw', phone: '' }), 'POST', '/auth/register', { nickname: 'Ann', email: 'a@example.com', password: 'pw', language: 'en' }],
  ['current subscription', (a) => a.getCurrentSubscription(), 'GET', '/subscriptions/current', undefined],
  ['profile: only the changed fields', (a) => a.updateProfile({ nickname: 'Bo', current_password: 'old', new_password: 'new' }), 'PUT', '/users/me', { nickname: 'Bo', current_password: 'old', new_password: 'new' }],
  ['referrals', (a) => a.getReferrals(), 'GET', '/users/me/referrals', undefined],
  ['server list', (a) => a.listServers(), 'GET', '/vpn/servers', undefined],
  ['recommended, no protocol', (a) => a.getRecommendedServers(), 'GET', '/vpn/servers/recommended', undefined],
  ['recommended for a protocol', (a) => a.getRecommendedServers('openvpn'), 'GET', '/vpn/servers/recommended?protocol=openvpn', undefined],
  ['session start', (a) => a.startVpnSession({ server_id: 3, device_id: 'dev-1', client_public_key: 'uuid-1', protocol: 'wireguard' }), 'POST', '/vpn/connect', { server_id: 3, device_id: 'dev-1', client_public_key: 'uuid-1', protocol: 'wireguard' }],
  ['session end with totals', (a) => a.endVpnSession('s-9', 100, 2000), 'POST', '/vpn/disconnect', { session_id: 's-9', bytes_uploaded: 100, bytes_downloaded: 2000 }],
  ['session end without totals sends 0', (a) => a.endVpnSession('s-9'), 'POST', '/vpn/disconnect', { session_id: 's-9', bytes_uploaded: 0, bytes_downloaded: 0 }],
  ['plans', (a) => a.getPlans(), 'GET', '/plans', undefined],
  ['checkout', (a) => a.checkoutSubscription(4, 'stripe', 'USD'), 'POST', '/subscriptions/checkout', { plan_id: 4, payment_method: 'stripe', currency: 'USD' }],
  ['payment methods', (a) => a.getPaymentMethods(), 'GET', '/payment/methods', undefined],
  ['payment history', (a) => a.getPaymentHistory(), 'GET', '/payment/history', undefined],
  ['manual payment without note or receipt', (a) => a.createPayment({ plan_id: 4, payment_method: 'vietqr', amount_cents: 249000, currency: 'VND' }), 'POST', '/payment/create', { plan_id: 4, payment_method: 'vietqr', amount_cents: 249000, currency: 'VND', note: '', receipt_url: '' }],
  ['payment status', (a) => a.getPaymentStatus(12), 'GET', '/payment/12/status', undefined],
  ['AI chat', (a) => a.sendAiMessage('gpt', 'hello', 5), 'POST', '/ai/chat', { model: 'gpt', message: 'hello', conversation_id: 5 }],
  ['AI chat without a conversation leaves its id out', (a) => a.sendAiMessage('gpt', 'hello', null), 'POST', '/ai/chat', { model: 'gpt', message: 'hello' }],
  ['AI conversations', (a) => a.getAiConversations(), 'GET', '/ai/conversations', undefined],
  ['support messages', (a) => a.getSupportMessages(), 'GET', '/support/messages', undefined],
  ['support message without attachment', (a) => a.sendSupportMessage('hi'), 'POST', '/support/messages', { content: 'hi', attachment_url: '' }],
  ['support unread', (a) => a.getSupportUnread(), 'GET', '/support/unread', undefined],
  ['support presence', (a) => a.setSupportPresence(true), 'POST', '/support/presence', { is_typing: true }],
  ['operator inbox', (a) => a.getAdminSupportConversations(), 'GET', '/admin/support/conversations', undefined],
  ['operator thread', (a) => a.getAdminSupportMessages(42), 'GET', '/admin/support/messages/42', undefined],
  ['operator reply is public unless internal', (a) => a.sendAdminSupportMessage(42, 'hi', 'shout'), 'POST', '/admin/support/messages/42', { content: 'hi', message_type: 'public' }],
  ['operator internal note', (a) => a.sendAdminSupportMessage(42, 'note', 'internal'), 'POST', '/admin/support/messages/42', { content: 'note', message_type: 'internal' }],
  ['claim', (a) => a.claimSupportConversation(42), 'POST', '/admin/support/conversations/42/claim', undefined],
  ['close', (a) => a.closeSupportConversation(42), 'POST', '/admin/support/conversations/42/close', undefined],
  ['transfer', (a) => a.transferSupportConversation(42, 'op@example.com'), 'POST', '/admin/support/conversations/42/transfer', { admin_email: 'op@example.com' }],
  ['operator presence', (a) => a.setAdminSupportPresence(42, false), 'POST', '/admin/support/conversations/42/presence', { is_typing: false }],
  ['transfer targets', (a) => a.getSupportAdmins(), 'GET', '/admin/support/admins', undefined],
  ['pending payments', (a) => a.getPendingPayments(), 'GET', '/admin/payments/pending?status=pending', undefined],
  ['approve', (a) => a.approvePayment(12), 'POST', '/admin/payments/12/approve', undefined],
  ['reject without reason', (a) => a.rejectPayment(12), 'POST', '/admin/payments/12/reject', { reason: '' }],
  ['add user', (a) => a.createAdminUser('Bo', 'bo@example.com', 'secret1'), 'POST', '/admin/users', { nickname: 'Bo', email: 'bo@example.com', password: 'secret1' }],
  ['edit user: only the changed fields', (a) => a.updateAdminUser(5, { phone: '+1', country: 'US' }), 'PUT', '/admin/users/5', { phone: '+1', country: 'US' }],
  ['delete user', (a) => a.deleteAdminUser(5), 'DELETE', '/admin/users/5', undefined],
  ['toggle active', (a) => a.toggleAdminUserStatus(5), 'PUT', '/admin/users/5/status', undefined],
  ['toggle operator', (a) => a.toggleAdminUserRole(5), 'PUT', '/admin/users/5/admin', undefined],
  ['set password', (a) => a.setAdminUserPassword(5, 'secret2'), 'PUT', '/admin/users/5/password', { password: 'secret2' }],
  ['add server', (a) => a.createAdminServer({ name: 'Tokyo', ip_address: '192.0.2.30', country: 'JP', city: 'Tokyo', protocols: ['wireguard'] }), 'POST', '/admin/servers', { name: 'Tokyo', ip_address: '192.0.2.30', country: 'JP', city: 'Tokyo', protocols: ['wireguard'], status: 'online' }],
  ['server status', (a) => a.setAdminServerStatus(8, 'offline'), 'PUT', '/admin/servers/8/status', { status: 'offline' }],
  ['delete server', (a) => a.deleteAdminServer(8), 'DELETE', '/admin/servers/8', undefined],
  ['cancel subscription', (a) => a.cancelAdminSubscription(9), 'DELETE', '/admin/subscriptions/9', undefined],
  // Values that try to reach another endpoint stay inside their segment or query value.
  ['an id with slashes and a query stays one segment', (a) => a.approvePayment('7/../../auth/login?x=1'), 'POST', '/admin/payments/7%2F..%2F..%2Fauth%2Flogin%3Fx%3D1/approve', undefined],
  ['a protocol with query syntax stays one value', (a) => a.getRecommendedServers('wireguard&status=all'), 'GET', '/vpn/servers/recommended?protocol=wireguard%26status%3Dall', undefined],
];

/** @type {EndpointRow[]} */
const PAYLOAD_ROWS = [
  ['stats', (a) => a.getAdminStats(), 'GET', '/admin/stats', undefined],
  ['analytics', (a) => a.getAdminAnalytics(), 'GET', '/admin/analytics', undefined],
  ['mail providers', (a) => a.getEmailProviders(), 'GET', '/admin/email-providers', undefined],
  ['users, no search', (a) => a.getAdminUsers(1, 15), 'GET', '/admin/users?page=1&page_size=15', undefined],
  ['users, searching', (a) => a.getAdminUsers(2, 15, 'ann & bo=#1'), 'GET', '/admin/users?page=2&page_size=15&search=ann%20%26%20bo%3D%231', undefined],
  ['servers', (a) => a.getAdminServers(), 'GET', '/admin/servers', undefined],
  ['sessions', (a) => a.getAdminSessions(), 'GET', '/admin/sessions', undefined],
  ['subscriptions', (a) => a.getAdminSubscriptions(), 'GET', '/admin/subscriptions', undefined],
];

describe('endpoint functions', () => {
  /** @type {import('../support/fixture-backend.js').FixtureBackend} */
  let backend;
  /** @type {RestApi} */
  let api;
  /** @type {ReturnType<typeof installMemoryStorage>} */
  let storage;
  before(async () => {
    backend = await startFixtureBackend();
    storage = installMemoryStorage({ quillon_api_base: backend.apiBase });
    const selection = createEndpointSelection({ settings: await loopbackSettings(backend.port), healthLimitMs: 1000 });
    const core = createRequestCore({ selection, limitMs: 3000 });
    core.setAuthToken('tok');
    api = createRestApi(core.apiRequest);
  });
  after(async () => {
    storage.remove();
    await backend.close();
  });
  afterEach(() => {
    backend.log.length = 0;
    backend.clearFailures();
  });

  /**
   * The request a row made, and a route answering it with a marker.
   * @param {EndpointRow} row
   * @param {unknown} data
   */
  function answerRow([, , method, path], data) {
    backend.route(`${method} ${path.split('?')[0]}`, () => ({ envelope: ok(data) }));
  }

  /** @param {EndpointRow} row */
  function assertRequest([, , method, path, body]) {
    assert.equal(backend.log.length, 1);
    const [request] = backend.log;
    assert.equal(`${request.method} ${request.path}`, `${method} /api/v1${path}`);
    assert.deepEqual(request.body === '' ? undefined : JSON.parse(request.body), body);
  }

  for (const row of ENVELOPE_ROWS) {
    test(`${row[0]}: gives the whole envelope`, async () => {
      answerRow(row, { marker: row[0] });
      assert.deepEqual(await row[1](api), ok({ marker: row[0] }));
      assertRequest(row);
    });
  }

  for (const row of PAYLOAD_ROWS) {
    test(`${row[0]}: gives the payload only`, async () => {
      answerRow(row, { marker: row[0] });
      assert.deepEqual(await row[1](api), { marker: row[0] });
      assertRequest(row);
    });
  }

  test('payload-only calls give nothing for an answer without data, an error answer and the network failure', { timeout: 15_000 }, async (t) => {
    captureConsole(t);
    backend.route('GET /admin/stats', () => ({ envelope: { code: 0, message: 'success' } }));
    assert.equal(await api.getAdminStats(), undefined);
    backend.route('GET /admin/stats', () => ({ status: 403, envelope: { code: 403, message: 'forbidden', data: { hint: 'x' } } }));
    assert.equal(await api.getAdminStats(), undefined);
    backend.failNext('/admin/stats', 'reset');
    backend.failNext('/admin/stats', 'reset');
    assert.equal(await api.getAdminStats(), undefined);
  });

  test('an id that would read as an empty or dot segment is answered without a request', async () => {
    for (const id of ['..', '.', '']) {
      const answer = await api.deleteAdminUser(id);
      assert.equal(answer.code, INVALID_PATH_VALUE_CODE);
      assert.match(answer.message, /cannot be placed in a request path/);
    }
    assert.deepEqual(backend.log, []);
  });

  test('a failed call gives the failure envelope to the change calls', { timeout: 15_000 }, async (t) => {
    captureConsole(t);
    backend.failNext('/admin/users/5', 'drop');
    backend.failNext('/admin/users/5', 'drop');
    assert.deepEqual(await api.deleteAdminUser(5), { code: -1, message: UNREACHABLE_MESSAGE });
  });
});

describe("the page's endpoint functions", () => {
  test('one function per endpoint, each exported by name and each called by a row above', () => {
    const names = Object.keys(createRestApi(async () => ({ code: 0, message: '' })));
    // Fifty endpoints; the configuration download is the fiftieth.
    assert.equal(names.length, 49);
    const calls = [...ENVELOPE_ROWS, ...PAYLOAD_ROWS].map((row) => row[1].toString());
    for (const name of names) {
      assert.ok(calls.some((call) => call.includes(`a.${name}(`)), `no row calls ${name}`);
    }
    for (const name of [...names, 'getServerConfig']) {
      assert.equal(typeof (/** @type {Record<string, unknown>} */ (pageRest))[name], 'function', name);
    }
  });
});
