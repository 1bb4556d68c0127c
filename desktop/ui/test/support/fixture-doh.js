// A loopback stand-in for the public DNS-over-HTTPS resolvers with a JSON
// interface: "/dns-query" and "/resolve" answer "?name=...&type=A" from a
// table of names, log every question, and take injected failures per path.
import { createServer } from 'node:http';

/**
 * @typedef {object} Question
 * @property {string} path "/dns-query" or "/resolve"
 * @property {string} host the host name the address was asked by
 * @property {string | null} name
 * @property {string | null} type
 * @property {string | undefined} accept
 */

/**
 * One injected failure: an HTTP status; "notJson" for a body that is no
 * JSON; "hang" for a question never answered; or a list of answer records
 * given as they are (`{ type, data }`).
 * @typedef {{ status: number } | { answers: unknown[] } | 'notJson' | 'hang'} DohFailure
 */

const HEADERS = { connection: 'close', 'access-control-allow-origin': '*', 'content-type': 'application/dns-json' };
const PATHS = new Set(['/dns-query', '/resolve']);

/**
 * Starts the resolver on 127.0.0.1 with a free port.
 * @param {Record<string, string>} [records] host name to IPv4 address
 */
export async function startFixtureDoh(records = {}) {
  /** @type {Question[]} */
  const log = [];
  /** @type {Map<string, DohFailure[]>} */
  const failures = new Map();
  const table = { ...records };

  const server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://resolver');
    const question = {
      path: url.pathname,
      host: String(req.headers.host ?? ''),
      name: url.searchParams.get('name'),
      type: url.searchParams.get('type'),
      accept: req.headers.accept,
    };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...HEADERS, 'access-control-allow-headers': '*' }).end();
      return;
    }
    log.push(question);
    if (!PATHS.has(url.pathname)) {
      res.writeHead(404, HEADERS).end('{}');
      return;
    }
    const failure = failures.get(url.pathname)?.shift();
    if (failure === 'hang') return;
    if (failure === 'notJson') {
      res.writeHead(200, { ...HEADERS, 'content-type': 'text/html' }).end('<html>captive portal</html>');
      return;
    }
    if (failure && 'status' in failure) {
      res.writeHead(failure.status, HEADERS).end('{}');
      return;
    }
    const name = question.name ?? '';
    const answers =
      failure && 'answers' in failure
        ? failure.answers
        : table[name] !== undefined
          ? [{ name: `${name}.`, type: 1, TTL: 60, data: table[name] }]
          : undefined;
    const reply = answers === undefined ? { Status: 3 } : { Status: 0, Answer: answers };
    res.writeHead(200, HEADERS).end(JSON.stringify(reply));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());

  return {
    port,
    log,
    /**
     * Three resolvers in the order of the build: the first two by address
     * (paths "/dns-query" and "/resolve"), the third by host name.
     */
    resolvers: [`http://127.0.0.1:${port}/dns-query`, `http://127.0.0.1:${port}/resolve`, `http://localhost:${port}/resolve`],
    /**
     * @param {string} name
     * @param {string | undefined} address none: the name does not resolve
     */
    setRecord(name, address) {
      if (address === undefined) delete table[name];
      else table[name] = address;
    },
    /**
     * Makes the next question to a path fail; several calls queue several.
     * @param {'/dns-query' | '/resolve'} path
     * @param {DohFailure} failure
     */
    failNext(path, failure) {
      const queue = failures.get(path) ?? [];
      queue.push(failure);
      failures.set(path, queue);
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve(undefined)));
    },
  };
}
