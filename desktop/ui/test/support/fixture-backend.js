// A loopback stand-in for the account backend's REST interface. Answers are
// `{code, message, data}` envelopes; every request is logged, and failures
// can be injected per path. The default routes cover the health probe, sign
// in and registration, the server list and recommendations, the
// configuration downloads in each form, and the calls the page makes at start.
import { createServer } from 'node:http';
import { fixtureConfigAnswer } from './fixture-configs.js';

/**
 * @typedef {object} LoggedRequest
 * @property {string} method
 * @property {string} path path and query, e.g. "/api/v1/health"
 * @property {Record<string, string | string[] | undefined>} headers
 * @property {string} body
 * @property {Buffer} raw the body's bytes, for multipart uploads
 */

/**
 * @typedef {object} Answer
 * @property {number} [status] 200 when absent
 * @property {unknown} [envelope] sent as JSON
 * @property {string} [text] sent as is instead of an envelope, by default as plain text
 * @property {string} [contentType] content type of `text` or `bytes`
 * @property {Uint8Array} [bytes] sent as is instead of an envelope or a text, e.g. an image
 */

/**
 * One injected failure:
 * - an HTTP status with an error envelope;
 * - `{ status, html }`: an HTML error page, as a proxy in front answers;
 * - `{ status, text, contentType }`: any other body;
 * - "empty": status 200 with an empty body;
 * - "drop": the connection closed without an answer;
 * - "reset": the connection reset without an answer;
 * - "hang": the request accepted and never answered.
 * @typedef {{ status: number, code?: number, message?: string }
 *   | { status: number, html: string }
 *   | { status: number, text: string, contentType?: string }
 *   | 'empty' | 'drop' | 'reset' | 'hang'} Failure
 */

/**
 * A route's answer. `params` holds the values of ":name" segments of its key,
 * decoded; `query` the request's query.
 * @typedef {(request: LoggedRequest, params: Record<string, string>, query: URLSearchParams) => Answer | Promise<Answer>} Route
 */

export const API_PREFIX = '/api/v1';

/** Path of the update manifest on the backend host, outside the API. */
export const MANIFEST_PATH = '/landing/version.json';
/**
 * Header with the port of the backend host's address that a request was
 * carried from (set by `mapOutsideHosts`); empty for the default port.
 */
export const PORT_HEADER = 'x-fixture-port';

/**
 * The update manifest's answer on one port: a manifest (status 200 unless
 * given), or a failure such as `{ status: 404, text }`, a body that is not
 * JSON (`{ status: 200, text }`) or "hang".
 * @typedef {{ manifest: unknown, status?: number } | Failure} ManifestAnswer
 */

// A fresh connection for every request: a browser silently repeats a request
// whose reused connection was dropped, which would hide an injected drop.
const CORS_HEADERS = {
  connection: 'close',
  'access-control-allow-origin': '*',
  // The wildcard does not cover Authorization: it must be named.
  'access-control-allow-headers': '*, Authorization',
  'access-control-allow-methods': 'GET, POST, PUT, DELETE',
};

/**
 * @param {unknown} data
 * @param {string} [message]
 */
export function ok(data, message = 'success') {
  return { code: 0, message, data };
}

/**
 * @param {number} code
 * @param {string} message
 */
export function failed(code, message) {
  return { code, message };
}

/** Account of the default sign-in. */
export const FIXTURE_USER = Object.freeze({ id: 7, nickname: 'Ann', email: 'ann@example.com', is_admin: false, language: 'en' });
export const FIXTURE_TOKEN = 'fixture-access-token';

/** Password of the default account. */
export const FIXTURE_PASSWORD = 'pw';
/** The default account's plan, the answer of `/subscriptions/current` to a token it does not know. */
export const FIXTURE_SUBSCRIPTION = Object.freeze({
  status: 'active',
  plan: { id: 4, name: 'Pro', name_vi: 'Chuyên nghiệp', name_zh: '专业版' },
  current_period_end: '2030-01-01T00:00:00Z',
});
/** A second account, without a plan. */
export const FIXTURE_OTHER_USER = Object.freeze({ id: 8, nickname: 'Bo', email: 'bo@example.com', is_admin: false, language: 'en' });
export const FIXTURE_OTHER_PASSWORD = 'bo-password-8';
export const FIXTURE_OTHER_TOKEN = 'fixture-access-token-bo';
export const WRONG_PASSWORD_MESSAGE = 'Invalid email or password';
export const EMAIL_TAKEN_MESSAGE = 'Email already registered';

/**
 * @typedef {object} FixtureAccount
 * @property {string} password
 * @property {Record<string, unknown>} user the record of the sign-in answer
 * @property {string} token its access token
 * @property {unknown} subscription the record of `/subscriptions/current`; null for none
 */

/** @returns {Map<string, FixtureAccount>} */
function createFixtureAccounts() {
  return new Map([
    [FIXTURE_USER.email, { password: FIXTURE_PASSWORD, user: { ...FIXTURE_USER }, token: FIXTURE_TOKEN, subscription: FIXTURE_SUBSCRIPTION }],
    [FIXTURE_OTHER_USER.email, { password: FIXTURE_OTHER_PASSWORD, user: { ...FIXTURE_OTHER_USER }, token: FIXTURE_OTHER_TOKEN, subscription: null }],
  ]);
}

/**
 * Adds an account, or replaces the one of its e-mail address.
 * @param {Map<string, FixtureAccount>} accounts
 * @param {Partial<FixtureAccount> & { user: Record<string, unknown> & { email: string } }} account
 * @returns {FixtureAccount}
 */
export function addFixtureAccount(accounts, account) {
  const entry = {
    password: account.password ?? FIXTURE_PASSWORD,
    user: account.user,
    token: account.token ?? `fixture-access-token-${accounts.size + 1}`,
    subscription: account.subscription ?? null,
  };
  accounts.set(account.user.email, entry);
  return entry;
}

/**
 * Sign-in, registration and the current plan over a set of accounts. A known
 * e-mail signs in with its password only; an e-mail the fixture does not know
 * signs in with any password, as the default account under that address. A
 * registration takes a free address and makes an account without a plan.
 * The plan answer follows the bearer token.
 * @param {Map<string, FixtureAccount>} accounts
 * @returns {Record<string, Route>}
 */
export function accountRoutes(accounts) {
  return {
    'POST /auth/login': (request) => {
      const { email, password } = jsonBody(request.body);
      if (!email || !password) return { status: 400, envelope: failed(400, 'email and password are required') };
      const account = accounts.get(email);
      if (!account) return { envelope: ok({ access_token: FIXTURE_TOKEN, user: { ...FIXTURE_USER, email } }) };
      if (account.password !== password) return { status: 401, envelope: failed(401, WRONG_PASSWORD_MESSAGE) };
      return { envelope: ok({ access_token: account.token, user: account.user }) };
    },
    'POST /auth/register': (request) => {
      const { nickname, email, password, language } = jsonBody(request.body);
      if (!nickname || !email || !password) return { status: 400, envelope: failed(400, 'nickname, email and password are required') };
      if (accounts.has(email)) return { status: 409, envelope: failed(409, EMAIL_TAKEN_MESSAGE) };
      const id = 100 + accounts.size;
      const account = addFixtureAccount(accounts, { password, user: { id, nickname, email, is_admin: false, language: language ?? 'en' } });
      return { envelope: ok({ access_token: account.token, user: account.user }) };
    },
    'GET /subscriptions/current': (request) => {
      const token = String(request.headers.authorization ?? '').replace(/^Bearer /, '');
      const account = [...accounts.values()].find((a) => a.token === token);
      return { envelope: ok({ subscription: account ? account.subscription : FIXTURE_SUBSCRIPTION }) };
    },
  };
}

/**
 * The default plan list, as the backend keeps it: out of order, with an
 * inactive plan, a plan without a dong price whose model list is not JSON,
 * and the default account's plan (id 4).
 */
export const FIXTURE_PLANS = Object.freeze([
  { id: 4, name: 'Pro', name_vi: 'Chuyên nghiệp', name_zh: '专业版', description: 'For every day', description_vi: 'Hằng ngày', description_zh: '日常',
    price_cents: 799, price_cny: 5900, price_vnd: 199000, ai_tokens_monthly: 500, max_devices: 5,
    ai_models_allowed: '["gpt-4o-mini","claude-3.5-sonnet"]', is_active: true, sort_order: 3 },
  { id: 1, name: 'Free', price_cents: 0, price_cny: 0, price_vnd: 0, ai_tokens_monthly: 30, max_devices: 1,
    ai_models_allowed: '["gpt-4o-mini"]', is_active: true, sort_order: 1 },
  { id: 9, name: 'Retired', price_cents: 199, is_active: false, sort_order: 2 },
  { id: 2, name: 'Starter', price_cents: 399, price_cny: 2900, price_vnd: 0, ai_tokens_monthly: 100, max_devices: 3,
    ai_models_allowed: 'gpt-4o-mini', is_active: true, sort_order: 2 },
  { id: 6, name: 'Max', price_cents: 3999, price_cny: 29900, price_vnd: 999000, ai_tokens_monthly: -1, max_devices: 10,
    ai_models_allowed: '[]', is_active: true, sort_order: 5 },
]);
/** The rates of the default plan list. */
export const FIXTURE_RATES = Object.freeze({ base: 'USD', rates: { VND: 25000, CNY: 7.2 } });

/**
 * The default answer of `/plans`.
 * @type {Route}
 */
export function plansRoute() {
  return { envelope: ok({ plans: FIXTURE_PLANS, exchange_rates: FIXTURE_RATES }) };
}

/** Servers of the default list: one per configuration form. */
export const FIXTURE_SERVERS = Object.freeze([
  { id: 'de-1', name: 'Frankfurt 1', country: 'DE', city: 'Frankfurt', ip_address: '192.0.2.11', protocol: 'vless_reality', status: 'online', capacity: 500, current_load: 120, latency_ms: 38 },
  { id: 'nl-wg', name: 'Amsterdam WG', country: 'NL', city: 'Amsterdam', ip_address: '192.0.2.12', protocol: 'wireguard', status: 'online', capacity: 300, current_load: 40, latency_ms: 45 },
  { id: 'us-ovpn', name: 'New York OpenVPN', country: 'US', city: 'New York', ip_address: '192.0.2.13', protocol: 'openvpn', status: 'online', capacity: 200, current_load: 180, latency_ms: 110 },
  { id: 'sg-hy2', name: 'Singapore', country: 'SG', city: 'Singapore', ip_address: '192.0.2.14', protocol: 'hysteria2', status: 'offline', capacity: 100, current_load: 0, latency_ms: 0 },
]);

/** @param {string} body */
function jsonBody(body) {
  try {
    return JSON.parse(body);
  } catch {
    return {};
  }
}

/**
 * The configuration download of the default servers, in the form each serves.
 * @type {Route}
 */
export function configRoute(request, params, query) {
  return serverRoutes(FIXTURE_SERVERS)['GET /vpn/servers/:id/config'](request, params, query);
}

/**
 * A longer list for the server page: numeric ids beside the text ids of the
 * default list, two servers in one country, and the offline one.
 */
export const FIXTURE_SERVER_PAGE = Object.freeze([
  ...FIXTURE_SERVERS,
  { id: 101, name: 'Tokyo - JP 1', country: 'JP', city: 'Tokyo', ip_address: '192.0.2.21', protocol: 'vless_reality', status: 'online', capacity: 100, current_load: 60, latency_ms: 95 },
  { id: 102, name: 'Osaka', country: 'JP', city: 'Osaka', ip_address: '192.0.2.22', protocol: 'hysteria2', status: 'online', capacity: 50, current_load: 10, latency_ms: 120 },
  { id: 103, name: 'Zurich WG', country: 'CH', city: 'Zurich', ip_address: '192.0.2.23', protocol: 'wireguard', status: 'online', capacity: 100, current_load: 75, latency_ms: 150 },
  { id: 104, name: 'London OpenVPN', country: 'GB', city: 'London', ip_address: '192.0.2.24', protocol: 'openvpn', status: 'online', capacity: 0, current_load: 5, latency_ms: 79 },
]);

/**
 * The server list, the recommendations per protocol (the online servers of
 * that protocol, in list order) and the configuration downloads (per
 * routing mode) of a set of servers. Ids are matched as text.
 * @param {readonly { id: string | number, protocol: string, ip_address: string, status: string }[]} servers
 * @returns {Record<string, Route>}
 */
export function serverRoutes(servers) {
  return {
    'GET /vpn/servers': () => ({ envelope: ok({ servers }) }),
    'GET /vpn/servers/recommended': (_request, _params, query) => {
      const protocol = query.get('protocol');
      const online = servers.filter((s) => s.status === 'online' && (!protocol || s.protocol === protocol));
      return { envelope: ok({ servers: online }) };
    },
    'GET /vpn/servers/:id/config': (_request, params, query) => {
      const server = servers.find((s) => String(s.id) === params.id);
      if (!server) return { status: 404, envelope: failed(404, 'server not found') };
      return fixtureConfigAnswer({ ...server, id: String(server.id) }, query.get('format'), query.get('routing_mode'));
    },
  };
}

/**
 * The backend's tunnel sessions: a registration answers a fresh session id
 * ("fixture-session-1", ...), a deregistration needs a session id. Tests read
 * what was sent from the request log.
 * @returns {Record<string, Route>}
 */
export function vpnSessionRoutes() {
  return {
    'POST /vpn/connect': (request) => {
      const { server_id: serverId, device_id: deviceId } = jsonBody(request.body);
      if (serverId === undefined || !deviceId) return { status: 400, envelope: failed(400, 'server_id and device_id are required') };
      sessionSerial += 1;
      return { envelope: ok({ session_id: `fixture-session-${sessionSerial}` }) };
    },
    'POST /vpn/disconnect': (request) => {
      const { session_id: sessionId } = jsonBody(request.body);
      if (!sessionId) return { status: 400, envelope: failed(400, 'session_id is required') };
      return { envelope: ok(null) };
    },
  };
}

let sessionSerial = 0;

/** @type {Record<string, Route>} */
const DEFAULT_ROUTES = {
  'GET /health': () => ({ envelope: ok({ status: 'ok' }) }),
  ...serverRoutes(FIXTURE_SERVERS),
  'GET /plans': plansRoute,
  'GET /payment/methods': () => ({ envelope: ok({ methods: [{ provider: 'vietqr', enabled: true }, { provider: 'stripe', enabled: false }] }) }),
  'GET /support/unread': () => ({ envelope: ok({ unread_count: 2 }) }),
  'GET /ai/conversations': () => ({ envelope: ok({ conversations: [{ id: 11, title: 'Router set-up' }] }) }),
  ...vpnSessionRoutes(),
};

/**
 * The route for a method and a path: an exact key first, else a key with
 * ":name" segments that match one segment each.
 * @param {Record<string, Route>} table
 * @param {string} method
 * @param {string} path without the API prefix and query
 * @returns {{ route: Route, params: Record<string, string> } | undefined}
 */
function findRoute(table, method, path) {
  const exact = table[`${method} ${path}`];
  if (exact) return { route: exact, params: {} };
  const segments = path.split('/');
  for (const [key, route] of Object.entries(table)) {
    const [keyMethod, keyPath] = key.split(' ');
    if (keyMethod !== method || !keyPath.includes('/:')) continue;
    const pattern = keyPath.split('/');
    if (pattern.length !== segments.length) continue;
    /** @type {Record<string, string>} */
    const params = {};
    const matches = pattern.every((part, i) => {
      if (!part.startsWith(':')) return part === segments[i];
      try {
        params[part.slice(1)] = decodeURIComponent(segments[i]);
      } catch {
        return false;
      }
      return segments[i] !== '';
    });
    if (matches) return { route, params };
  }
  return undefined;
}

/**
 * @typedef {object} FixtureOptions
 * @property {string} [host] "127.0.0.1" when absent; any 127.x address serves
 * @property {number} [port] a free one when absent
 * @property {Record<string, Route>} [rootRoutes] "METHOD /path" outside the API prefix (resolvers on the same origin)
 */

/**
 * Starts the backend on loopback.
 * @param {Record<string, Route>} [routes] "METHOD /path" under the API prefix, added to the defaults
 * @param {FixtureOptions} [options]
 */
export async function startFixtureBackend(routes = {}, options = {}) {
  const accounts = createFixtureAccounts();
  /** @type {Record<string, Route>} */
  const table = { ...DEFAULT_ROUTES, ...accountRoutes(accounts), ...routes };
  /** @type {LoggedRequest[]} */
  const log = [];
  /** @type {Map<string, Failure[]>} */
  const failures = new Map();
  /** @type {Map<string, Promise<void>[]>} */
  const holds = new Map();

  /** @type {Map<string, ManifestAnswer>} */
  const manifests = new Map();
  /** @type {{ port: string, at: number }[]} */
  const manifestLog = [];
  /**
   * The update manifest, by the port it was asked on; not in `log`.
   * @param {import('node:http').IncomingMessage} req
   * @param {import('node:http').ServerResponse} res
   * @param {LoggedRequest} request
   */
  function answerManifest(req, res, request) {
    log.pop();
    const port = String(request.headers[PORT_HEADER] ?? '');
    manifestLog.push({ port, at: Date.now() });
    const answer = manifests.get(port) ?? { status: 404, text: 'not found' };
    if (typeof answer === 'string' || !('manifest' in answer)) sendFailure(req, res, answer);
    else send(res, { status: answer.status ?? 200, text: JSON.stringify(answer.manifest), contentType: 'application/json' });
  }

  const server = createServer(async (req, res) => {
    if (req.method === 'OPTIONS') {
      // The browser's own preflight, not a request of the page: not logged.
      res.writeHead(204, CORS_HEADERS);
      res.end();
      return;
    }
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const path = req.url ?? '/';
    const raw = Buffer.concat(chunks);
    /** @type {LoggedRequest} */
    const request = { method: req.method ?? 'GET', path, headers: req.headers, body: raw.toString('utf8'), raw };
    log.push(request);

    const [bare, queryText = ''] = path.split('?');
    if (bare === MANIFEST_PATH) {
      answerManifest(req, res, request);
      return;
    }
    const routePath = bare.startsWith(API_PREFIX) ? bare.slice(API_PREFIX.length) : null;
    const hold = routePath === null ? undefined : holds.get(routePath)?.shift();
    if (hold !== undefined) await hold;
    const failure = routePath === null ? undefined : failures.get(routePath)?.shift();
    if (failure !== undefined) {
      sendFailure(req, res, failure);
      return;
    }
    const found = findRoute(routePath === null ? options.rootRoutes ?? {} : table, request.method, routePath ?? bare);
    send(res, found ? await found.route(request, found.params, new URLSearchParams(queryText)) : { status: 404, envelope: failed(404, 'not found') });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.port ?? 0, options.host ?? '127.0.0.1', () => resolve(undefined));
  });
  const address = /** @type {import('node:net').AddressInfo} */ (server.address());
  const origin = `http://${address.address}:${address.port}`;

  return {
    origin,
    port: address.port,
    /**
     * The accounts of sign-in and registration, by e-mail address; a test
     * may add its own (`addFixtureAccount`).
     */
    accounts,
    /** The API base the page uses, without a trailing slash. */
    apiBase: `${origin}${API_PREFIX}`,
    log,
    /**
     * Makes the next request of a path (under the API prefix, without query)
     * fail; several calls queue several failures.
     * @param {string} path
     * @param {Failure} failure
     */
    failNext(path, failure) {
      const queue = failures.get(path) ?? [];
      queue.push(failure);
      failures.set(path, queue);
    },
    /**
     * What the update manifest answers on a port of the backend host ("" for
     * the default https port); 404 until set. Requests of it are kept in
     * `manifestLog`, not in `log`.
     * @param {string} port
     * @param {ManifestAnswer} answer
     */
    serveManifest(port, answer) {
      manifests.set(port, answer);
    },
    manifestLog,
    /**
     * Holds the next request of a path (under the API prefix, without query)
     * until the returned function is called; then it is answered as usual.
     * @param {string} path
     * @returns {() => void}
     */
    holdNext(path) {
      /** @type {() => void} */
      let release = () => undefined;
      const queue = holds.get(path) ?? [];
      queue.push(new Promise((resolve) => {
        release = () => resolve(undefined);
      }));
      holds.set(path, queue);
      return release;
    },
    /** Drops every queued failure. */
    clearFailures() {
      failures.clear();
    },
    /**
     * Adds or replaces a route.
     * @param {string} key "METHOD /path", segments may be ":name"
     * @param {Route} route
     */
    route(key, route) {
      table[key] = route;
    },
    /**
     * The logged requests of one path under the API prefix, query ignored.
     * @param {string} path
     */
    requestsOf(path) {
      return log.filter((r) => r.path.split('?')[0] === `${API_PREFIX}${path}`);
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve(undefined)));
    },
  };
}

/** @typedef {Awaited<ReturnType<typeof startFixtureBackend>>} FixtureBackend */

/**
 * @param {import('node:http').IncomingMessage} req
 * @param {import('node:http').ServerResponse} res
 * @param {Failure} failure
 */
function sendFailure(req, res, failure) {
  if (failure === 'drop') {
    req.socket.destroy();
  } else if (failure === 'reset') {
    req.socket.resetAndDestroy();
  } else if (failure === 'hang') {
    // Left open; closing the backend ends it.
  } else if (failure === 'empty') {
    send(res, { status: 200, text: '', contentType: 'application/json' });
  } else if ('html' in failure) {
    send(res, { status: failure.status, text: failure.html, contentType: 'text/html; charset=utf-8' });
  } else if ('text' in failure) {
    send(res, { status: failure.status, text: failure.text, contentType: failure.contentType });
  } else {
    send(res, { status: failure.status, envelope: failed(failure.code ?? failure.status, failure.message ?? 'injected failure') });
  }
}

/**
 * @param {import('node:http').ServerResponse} res
 * @param {Answer} answer
 */
function send(res, answer) {
  if (answer.bytes !== undefined) {
    res.writeHead(answer.status ?? 200, { 'content-type': answer.contentType ?? 'application/octet-stream', ...CORS_HEADERS });
    res.end(answer.bytes);
    return;
  }
  const isText = answer.text !== undefined;
  const body = isText ? String(answer.text) : JSON.stringify(answer.envelope ?? null);
  res.writeHead(answer.status ?? 200, {
    'content-type': isText ? answer.contentType ?? 'text/plain; charset=utf-8' : 'application/json',
    ...CORS_HEADERS,
  });
  res.end(body);
}
