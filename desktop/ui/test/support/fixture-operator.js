// The operator endpoints of the fixture backend over one small store: the
// figures, the analytics, servers, users (more than ten pages of them),
// subscriptions, live sessions, pending payments in both answer forms, the
// e-mail providers and the messaging bot. Only a bearer token of an operator
// account gets through (401 without a known token, 403 for anybody else);
// every change is kept in `changes` with its method, path, ids and body.
import { addFixtureAccount, failed, FIXTURE_PASSWORD, ok } from './fixture-backend.js';

/** @typedef {import('./fixture-backend.js').Route} Route */
/** @typedef {import('./fixture-backend.js').FixtureBackend} FixtureBackend */

export const OPERATOR_USER = Object.freeze({ id: 1, nickname: 'Olga', email: 'olga@example.com', is_admin: true, language: 'en', status: 'active' });
export const OPERATOR_TOKEN = 'fixture-operator-token';
export const OPERATOR_PASSWORD = FIXTURE_PASSWORD;
/** Users the list holds, the operator among them: eleven pages of 15. */
export const USER_COUNT = 152;
export const BACKEND_VERSION = '2.3.1';
export const BOT_NAME = 'quillon_bot';

const PLAN_PRO = { id: 4, name: 'Pro', name_vi: 'Chuyên nghiệp', name_zh: '专业版' };
const PLAN_STARTER = { id: 2, name: 'Starter', name_vi: 'Khởi đầu', name_zh: '入门版' };

/**
 * A user of the generated list. Some have no plan, some spell their
 * subscriptions in upper case, some are inactive, one keeps its country in
 * lower case and one has a language the edit dialog does not offer.
 * @param {number} id 2 and above
 */
function generatedUser(id) {
  const user = {
    id,
    nickname: `User ${String(id).padStart(3, '0')}`,
    email: `user${id}@example.com`,
    phone: id % 4 === 0 ? `+8490000${id}` : '',
    language: ['vi', 'en', 'zh'][id % 3],
    country: ['VN', 'US', 'CN'][id % 3],
    status: id % 10 === 3 ? 'inactive' : id % 10 === 7 ? 'disabled' : 'active',
    is_admin: false,
    created_at: `2026-0${1 + (id % 9)}-1${id % 10}T08:00:00Z`,
  };
  if (id % 5 === 0) return { ...user, subscriptions: [] };
  if (id % 2 === 0) return { ...user, Subscriptions: [{ Plan: PLAN_PRO }] };
  return { ...user, subscriptions: [{ plan: PLAN_STARTER }] };
}

/** The special users at the head of the list. */
const HEAD_USERS = [
  { ...OPERATOR_USER, phone: '', country: 'DE', created_at: '2025-12-01T08:00:00Z', subscriptions: [{ plan: PLAN_PRO }] },
  { id: 2, nickname: 'Lan', email: 'lan@example.com', phone: '+84901', language: 'fr', country: 'vn', status: 'inactive', is_admin: false, created_at: '2026-02-03T08:00:00Z' },
  { id: 3, nickname: '', email: 'nonick@example.com', phone: '', language: '', country: '', status: 'active', is_admin: true, created_at: '2026-02-04T08:00:00Z', Subscriptions: [{ Plan: PLAN_STARTER }] },
];

export function createOperatorStore() {
  return {
    /** @type {{ method: string, path: string, params: Record<string, string>, body: any }[]} */
    changes: [],
    stats: /** @type {Record<string, unknown> | null} */ ({
      users: USER_COUNT, active_subscribers: 87, online_servers: 6, active_connections: 23,
      monthly_revenue: 1234599, monthly_tokens: 1234567,
    }),
    analytics: /** @type {unknown} */ ({
      daily_revenue: Array.from({ length: 30 }, (_, i) => ({ date: `2026-05-${String(i + 1).padStart(2, '0')}T00:00:00Z`, amount: (i + 1) * 1000 })),
      daily_users: [],
    }),
    /** @type {any[]} */
    users: [...structuredClone(HEAD_USERS), ...Array.from({ length: USER_COUNT - HEAD_USERS.length }, (_, i) => generatedUser(i + HEAD_USERS.length + 1))],
    /** @type {any[]} */
    servers: [
      { id: 11, name: 'Frankfurt 1', ip_address: '192.0.2.11', country: 'DE', city: 'Frankfurt', status: 'online', protocols: ['vless_reality', 'hysteria2'], load: 42, flag: '🇩🇪' },
      { id: 12, name: 'Amsterdam WG', ip_address: '192.0.2.12', country: 'NL', city: 'Amsterdam', status: 'online', protocols: ['wireguard'] },
      { id: 13, name: 'New York', ip_address: '192.0.2.13', country: 'US', city: 'New York', status: 'offline', protocols: ['openvpn'], load: 0 },
      { id: 14, name: '', ip_address: '192.0.2.14', country: 'SG', city: 'Singapore', status: 'online', protocols: [], load: 97 },
      { id: 15, name: 'Tokyo JP', ip_address: '192.0.2.15', country: 'JP', city: 'Tokyo', status: 'online', protocols: ['vless_reality'], load: 12 },
      { id: 16, name: 'Sixth', ip_address: '192.0.2.16', country: 'GB', city: 'London', status: 'online', protocols: ['vless_reality'], load: 5 },
    ],
    /** @type {any[]} */
    subscriptions: [
      { id: 'sub-1', User: { nickname: 'Lan', email: 'lan@example.com' }, Plan: PLAN_PRO, status: 'active', expires_at: '2027-01-01T00:00:00Z' },
      { id: 'sub-2', user: { email: 'noname@example.com' }, plan: PLAN_STARTER, status: 'expired', expires_at: '2026-01-01T00:00:00Z' },
      { id: 'sub/3', user: {}, plan: null, status: '' },
    ],
    /** @type {any[]} */
    sessions: [
      { User: { nickname: 'Lan' }, Server: { name: 'Frankfurt 1' }, protocol: 'vless_reality', client_ip: '198.51.100.7', connected_at: new Date(Date.now() - 3_725_000).toISOString() },
      { user: { email: 'x@example.com' }, server: {}, protocol: 'wireguard', client_ip: '198.51.100.8' },
    ],
    /** Which form the pending payments answer in: `payments` with `amount_cents`, or the list itself with `amount`. */
    pendingShape: /** @type {'payments' | 'list'} */ ('payments'),
    /** @type {any[]} */
    payments: [
      { id: 'pay-1', user: { nickname: 'Lan', email: 'lan@example.com' }, amount_cents: 5900, currency: 'CNY', payment_method: 'wechat', created_at: '2026-05-31T09:05:00Z',
        metadata: { plan_name: 'Pro', note: 'paid from my wife\'s account', receipt_url: '/uploads/receipt-1.svg' }, reference_code: 'QL-1', user_id: 2 },
      { id: 'pay/2', user: { email: 'user9@example.com' }, amount_cents: 199000, currency: 'VND', payment_method: 'vietqr', created_at: '2026-05-30T21:40:00Z',
        metadata: { plan_name: 'Pro', receipt_url: '/uploads/missing.png' }, reference_code: 'QL-2', user_id: 9 },
      { id: 'pay-3', user: {}, amount_cents: 799, currency: 'USD', payment_method: 'stripe', created_at: '2026-05-29T10:00:00Z', reference_code: 'QL-3', user_id: 10 },
    ],
    /** @type {unknown} */
    providers: [
      { name: 'gmail', user: 'mailer@example.com', enabled: true, sent_today: 405, daily_limit: 500, remaining: 95 },
      { name: 'sendgrid', user: '', enabled: true, sent_today: 0, daily_limit: 0, remaining: 100 },
      { name: 'mailgun', user: 'mg@example.com', enabled: false, sent_today: 10, daily_limit: 100, remaining: 90 },
    ],
    /** Status of the messaging bot's endpoint; 200 answers the bot's name. */
    telegramStatus: 200,
  };
}

/** @typedef {ReturnType<typeof createOperatorStore>} OperatorStore */

/** @param {string} body */
function jsonBody(body) {
  try {
    return body === '' ? null : JSON.parse(body);
  } catch {
    return { unparsable: body };
  }
}

/**
 * The routes of the store, each behind the operator check.
 * @param {OperatorStore} store
 * @param {Map<string, import('./fixture-backend.js').FixtureAccount>} accounts
 * @returns {Record<string, Route>}
 */
export function operatorRoutes(store, accounts) {
  /** @param {Route} route @returns {Route} */
  const guarded = (route) => (request, params, query) => {
    const token = String(request.headers.authorization ?? '').replace(/^Bearer /, '');
    const account = [...accounts.values()].find((a) => a.token === token);
    if (!account) return { status: 401, envelope: failed(401, 'Unauthorized') };
    if (account.user.is_admin !== true) return { status: 403, envelope: failed(403, 'Admin access required') };
    return route(request, params, query);
  };
  /**
   * A change: logged, then applied.
   * @param {(params: Record<string, string>, body: any) => unknown} apply gives a message to refuse it
   * @returns {Route}
   */
  const change = (apply) => guarded((request, params) => {
    const body = jsonBody(request.body);
    store.changes.push({ method: request.method, path: request.path.replace(/^\/api\/v1/, ''), params, body });
    const refusal = apply(params, body);
    return typeof refusal === 'string' ? { status: 400, envelope: failed(400, refusal) } : { envelope: ok(null) };
  });
  /** @param {any[]} list @param {string} id */
  const find = (list, id) => list.find((item) => String(item.id) === id);
  /** @param {any[]} list @param {string} id @param {string} what */
  const remove = (list, id, what) => {
    const index = list.findIndex((item) => String(item.id) === id);
    if (index < 0) return `${what} not found`;
    list.splice(index, 1);
    return undefined;
  };

  /** @type {Record<string, Route>} */
  const routes = {
    'GET /health': () => ({ envelope: { status: 'ok', version: BACKEND_VERSION } }),
    'GET /admin/stats': () => ({ envelope: store.stats === null ? { code: 0, message: 'success' } : ok(store.stats) }),
    'GET /admin/analytics': () => ({ envelope: ok(store.analytics) }),
    'GET /admin/email-providers': () => ({ envelope: ok(store.providers) }),
    'GET /admin/telegram/info': () => (store.telegramStatus === 200
      ? { envelope: ok({ username: BOT_NAME }) }
      : { status: store.telegramStatus, envelope: failed(store.telegramStatus, 'bot not configured') }),
    'GET /admin/payments/pending': (_request, _params, query) => {
      const pending = query.get('status') === 'pending' ? store.payments : [];
      if (store.pendingShape === 'list') {
        return { envelope: ok(pending.map((p) => ({ id: p.id, reference_code: p.reference_code, user_id: p.user_id, amount: p.amount_cents, currency: p.currency }))) };
      }
      return { envelope: ok({ payments: pending }) };
    },
    'POST /admin/payments/:id/approve': change((params) => remove(store.payments, params.id, 'payment')),
    'POST /admin/payments/:id/reject': change((params) => remove(store.payments, params.id, 'payment')),
    'GET /admin/users': (_request, _params, query) => {
      const search = (query.get('search') ?? '').toLowerCase();
      const matching = store.users.filter((u) => search === '' || `${u.nickname} ${u.email}`.toLowerCase().includes(search));
      const size = Number(query.get('page_size') ?? 15);
      const page = Number(query.get('page') ?? 1);
      return { envelope: ok({ users: matching.slice((page - 1) * size, page * size), total: matching.length }) };
    },
    'POST /admin/users': change((_params, body) => {
      if (!body?.nickname || !body?.email || !body?.password) return 'nickname, email and password are required';
      store.users.unshift({ id: 1000 + store.users.length, nickname: body.nickname, email: body.email, status: 'active', is_admin: false, created_at: new Date().toISOString() });
      return undefined;
    }),
    'PUT /admin/users/:id': change((params, body) => {
      const user = find(store.users, params.id);
      if (!user) return 'user not found';
      Object.assign(user, body);
      return undefined;
    }),
    'DELETE /admin/users/:id': change((params) => (params.id === String(OPERATOR_USER.id) ? 'cannot delete yourself' : remove(store.users, params.id, 'user'))),
    'PUT /admin/users/:id/status': change((params) => {
      const user = find(store.users, params.id);
      if (!user) return 'user not found';
      user.status = user.status === 'active' ? 'disabled' : 'active';
      return undefined;
    }),
    'PUT /admin/users/:id/admin': change((params) => {
      const user = find(store.users, params.id);
      if (!user) return 'user not found';
      user.is_admin = !user.is_admin;
      return undefined;
    }),
    'PUT /admin/users/:id/password': change((params, body) => (!find(store.users, params.id) ? 'user not found' : typeof body?.password === 'string' && body.password.length >= 6 ? undefined : 'password too short')),
    'GET /admin/servers': () => ({ envelope: ok(store.servers) }),
    'POST /admin/servers': change((_params, body) => {
      if (!body?.name || !body?.ip_address) return 'name and ip_address are required';
      store.servers.push({ id: 100 + store.servers.length, ...body });
      return undefined;
    }),
    'PUT /admin/servers/:id/status': change((params, body) => {
      const server = find(store.servers, params.id);
      if (!server) return 'server not found';
      if (body?.status !== 'online' && body?.status !== 'offline') return 'bad status';
      server.status = body.status;
      return undefined;
    }),
    'DELETE /admin/servers/:id': change((params) => remove(store.servers, params.id, 'server')),
    'GET /admin/subscriptions': () => ({ envelope: ok({ subscriptions: store.subscriptions }) }),
    'DELETE /admin/subscriptions/:id': change((params) => {
      const sub = find(store.subscriptions, params.id);
      if (!sub) return 'subscription not found';
      sub.status = 'cancelled';
      return undefined;
    }),
    'GET /admin/sessions': () => ({ envelope: ok(store.sessions) }),
    'GET /uploads/:name': (_request, params) => (params.name === 'receipt-1.svg'
      ? { text: '<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20"><rect width="20" height="20" fill="#0a0"/></svg>', contentType: 'image/svg+xml' }
      : { status: 404, envelope: failed(404, 'not found') }),
  };
  // The health probe and the receipt images answer anybody.
  const open = new Set(['GET /health', 'GET /uploads/:name']);
  return Object.fromEntries(Object.entries(routes).map(([key, route]) => {
    if (open.has(key) || key.startsWith('POST') || key.startsWith('PUT') || key.startsWith('DELETE')) return [key, route];
    return [key, guarded(route)];
  }));
}

/**
 * Puts a fresh store's routes and the operator account into a fixture
 * backend; a later call replaces the store.
 * @param {FixtureBackend} backend
 * @returns {OperatorStore}
 */
export function installOperatorFixture(backend) {
  const store = createOperatorStore();
  addFixtureAccount(backend.accounts, { password: OPERATOR_PASSWORD, user: { ...OPERATOR_USER }, token: OPERATOR_TOKEN });
  for (const [key, route] of Object.entries(operatorRoutes(store, backend.accounts))) backend.route(key, route);
  return store;
}
