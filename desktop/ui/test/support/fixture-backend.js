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
 */

/**
 * @typedef {object} Answer
 * @property {number} [status] 200 when absent
 * @property {unknown} [envelope] sent as JSON
 * @property {string} [text] sent as is instead of an envelope, by default as plain text
 * @property {string} [contentType] content type of `text`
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
 * @typedef {(request: LoggedRequest, params: Record<string, string>, query: URLSearchParams) => Answer} Route
 */

export const API_PREFIX = '/api/v1';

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
export function configRoute(_request, params, query) {
  const server = FIXTURE_SERVERS.find((s) => s.id === params.id);
  if (!server) return { status: 404, envelope: failed(404, 'server not found') };
  return fixtureConfigAnswer(server, query.get('format'), query.get('routing_mode'));
}

/** @type {Record<string, Route>} */
const DEFAULT_ROUTES = {
  'GET /health': () => ({ envelope: ok({ status: 'ok' }) }),
  'POST /auth/login': (request) => {
    const { email, password } = jsonBody(request.body);
    if (!email || !password) return { status: 400, envelope: failed(400, 'email and password are required') };
    return { envelope: ok({ access_token: FIXTURE_TOKEN, user: { ...FIXTURE_USER, email } }) };
  },
  'POST /auth/register': (request) => {
    const { nickname, email, password } = jsonBody(request.body);
    if (!nickname || !email || !password) return { status: 400, envelope: failed(400, 'nickname, email and password are required') };
    return { envelope: ok({ access_token: FIXTURE_TOKEN, user: { ...FIXTURE_USER, nickname, email } }) };
  },
  'GET /subscriptions/current': () => ({
    envelope: ok({ subscription: { status: 'active', plan: { id: 4, name: 'Pro', name_vi: 'Chuyên nghiệp', name_zh: '专业版' }, current_period_end: '2030-01-01T00:00:00Z' } }),
  }),
  'GET /vpn/servers': () => ({ envelope: ok({ servers: FIXTURE_SERVERS }) }),
  'GET /vpn/servers/recommended': (_request, _params, query) => {
    const protocol = query.get('protocol');
    const online = FIXTURE_SERVERS.filter((s) => s.status === 'online' && (!protocol || s.protocol === protocol));
    return { envelope: ok({ servers: online }) };
  },
  'GET /vpn/servers/:id/config': (request, params, query) => configRoute(request, params, query),
  'GET /plans': () => ({
    envelope: ok({
      plans: [
        { id: 1, name: 'Free', price_usd: 0, duration_days: 30 },
        { id: 4, name: 'Pro', price_usd: 999, duration_days: 30 },
      ],
      exchange_rates: { rates: { VND: 25000, CNY: 7.2 } },
    }),
  }),
  'GET /payment/methods': () => ({ envelope: ok({ methods: [{ provider: 'vietqr', enabled: true }, { provider: 'stripe', enabled: false }] }) }),
  'GET /support/unread': () => ({ envelope: ok({ unread_count: 2 }) }),
  'GET /ai/conversations': () => ({ envelope: ok({ conversations: [{ id: 11, title: 'Router set-up' }] }) }),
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
 */

/**
 * Starts the backend on loopback.
 * @param {Record<string, Route>} [routes] "METHOD /path" under the API prefix, added to the defaults
 * @param {FixtureOptions} [options]
 */
export async function startFixtureBackend(routes = {}, options = {}) {
  /** @type {Record<string, Route>} */
  const table = { ...DEFAULT_ROUTES, ...routes };
  /** @type {LoggedRequest[]} */
  const log = [];
  /** @type {Map<string, Failure[]>} */
  const failures = new Map();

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
    /** @type {LoggedRequest} */
    const request = { method: req.method ?? 'GET', path, headers: req.headers, body: Buffer.concat(chunks).toString('utf8') };
    log.push(request);

    const [bare, queryText = ''] = path.split('?');
    const routePath = bare.startsWith(API_PREFIX) ? bare.slice(API_PREFIX.length) : null;
    const failure = routePath === null ? undefined : failures.get(routePath)?.shift();
    if (failure !== undefined) {
      sendFailure(req, res, failure);
      return;
    }
    const found = routePath === null ? undefined : findRoute(table, request.method, routePath);
    send(res, found ? found.route(request, found.params, new URLSearchParams(queryText)) : { status: 404, envelope: failed(404, 'not found') });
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
  const isText = answer.text !== undefined;
  const body = isText ? String(answer.text) : JSON.stringify(answer.envelope ?? null);
  res.writeHead(answer.status ?? 200, {
    'content-type': isText ? answer.contentType ?? 'text/plain; charset=utf-8' : 'application/json',
    ...CORS_HEADERS,
  });
  res.end(body);
}
