// What the address and request tests share: the two ways the page reaches
// the network (its own fetch; the desktop program's HTTP client), loopback
// ports that refuse connections, and settings that point at loopback peers.
import { createServer } from 'node:net';
import { installProgramHttp } from './program-http.js';

/**
 * @typedef {object} NetworkMode
 * @property {string} name
 * @property {() => { calls: import('./fake-bridge.js').RecordedCall[], remove: () => void }} install
 */

/** @type {NetworkMode[]} */
export const NETWORK_MODES = [
  { name: 'plain browser', install: () => ({ calls: [], remove: () => undefined }) },
  // The program's own limit is shortened so that a hang costs a second.
  { name: 'desktop program', install: () => installProgramHttp({ defaultLimitMs: 1000 }) },
];

/**
 * A loopback port on which nothing listens, so connections are refused.
 * @param {string} [host]
 * @returns {Promise<number>}
 */
export async function refusedPort(host = '127.0.0.1') {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, host, () => resolve(undefined)));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  await new Promise((resolve) => server.close(() => resolve(undefined)));
  return port;
}

/**
 * Settings whose host bases are two refused https ports and, last, the plain
 * port of a loopback backend; there are no resolvers and no fallbacks unless
 * given.
 * @param {number} plainPort
 * @param {Partial<import('../../src/build-settings.js').BuildSettings>} [more]
 * @returns {Promise<import('../../src/build-settings.js').BuildSettings>}
 */
export async function loopbackSettings(plainPort, more = {}) {
  return {
    backendHost: '127.0.0.1',
    fallbackAddresses: [],
    dohResolvers: [],
    backendPorts: { tls: await refusedPort(), altTls: await refusedPort(), plain: plainPort },
    ...more,
  };
}

/**
 * Console lines as "level text", args joined by a blank; restored after the test.
 * @param {import('node:test').TestContext} t
 */
export function captureConsole(t) {
  /** @type {string[]} */
  const lines = [];
  for (const level of /** @type {const} */ (['info', 'warn', 'error', 'debug', 'log'])) {
    t.mock.method(console, level, (/** @type {unknown[]} */ ...args) => void lines.push(`${level} ${args.join(' ')}`));
  }
  return lines;
}
