// A loopback stand-in for the account backend's REST interface. Answers are
// `{code, message, data}` envelopes; every request is logged, and failures
// can be injected per path.
import { createServer } from 'node:http';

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
 * @property {string} [text] sent as plain text instead of an envelope
 */

/**
 * One injected failure: an HTTP status with an error envelope, or "drop"
 * to close the connection without an answer.
 * @typedef {{ status: number, code?: number, message?: string } | 'drop'} Failure
 */

/** @typedef {(request: LoggedRequest) => Answer} Route */

export const API_PREFIX = '/api/v1';

// A fresh connection for every request: a browser silently repeats a request
// whose reused connection was dropped, which would hide an injected drop.
const CORS_HEADERS = {
  connection: 'close',
  'access-control-allow-origin': '*',
  'access-control-allow-headers': '*',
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

/** @type {Record<string, Route>} */
const DEFAULT_ROUTES = {
  'GET /health': () => ({ envelope: ok({ status: 'ok' }) }),
};

/**
 * Starts the backend on 127.0.0.1 with a free port.
 * @param {Record<string, Route>} [routes] "METHOD /path" under the API prefix, added to the defaults
 */
export async function startFixtureBackend(routes = {}) {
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

    const bare = path.split('?')[0];
    const routePath = bare.startsWith(API_PREFIX) ? bare.slice(API_PREFIX.length) : null;
    const failure = routePath === null ? undefined : failures.get(routePath)?.shift();
    if (failure === 'drop') {
      req.socket.destroy();
      return;
    }
    if (failure) {
      send(res, { status: failure.status, envelope: failed(failure.code ?? failure.status, failure.message ?? 'injected failure') });
      return;
    }
    const route = routePath === null ? undefined : table[`${request.method} ${routePath}`];
    send(res, route ? route(request) : { status: 404, envelope: failed(404, 'not found') });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
  const address = /** @type {import('node:net').AddressInfo} */ (server.address());
  const origin = `http://127.0.0.1:${address.port}`;

  return {
    origin,
    /** The API base the page uses, without a trailing slash. */
    apiBase: `${origin}${API_PREFIX}`,
    log,
    /**
     * Makes the next request of a path (under the API prefix) fail; several
     * calls queue several failures.
     * @param {string} path
     * @param {Failure} failure
     */
    failNext(path, failure) {
      const queue = failures.get(path) ?? [];
      queue.push(failure);
      failures.set(path, queue);
    },
    /**
     * Adds or replaces a route.
     * @param {string} key "METHOD /path"
     * @param {Route} route
     */
    route(key, route) {
      table[key] = route;
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve(undefined)));
    },
  };
}

/**
 * @param {import('node:http').ServerResponse} res
 * @param {Answer} answer
 */
function send(res, answer) {
  const isText = answer.text !== undefined;
  const body = isText ? String(answer.text) : JSON.stringify(answer.envelope ?? null);
  res.writeHead(answer.status ?? 200, {
    'content-type': isText ? 'text/plain; charset=utf-8' : 'application/json',
    ...CORS_HEADERS,
  });
  res.end(body);
}
