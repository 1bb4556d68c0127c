// The desktop program's HTTP client for unit tests in Node: a stand-in
// bridge whose `native_http_request` carries the exchange to a loopback peer
// with the given time limit, and fails with a text as the program does.
import { isLoopbackAddress } from './browser.js';
import { installFakeBridge } from './fake-bridge.js';

/** What the program waits when the page gives no limit. */
export const PROGRAM_DEFAULT_LIMIT_MS = 15_000;

/**
 * @param {import('../../src/desktop-types.js').HttpRequestInput} input
 * @param {number} defaultLimitMs
 */
async function carry(input, defaultLimitMs) {
  if (!isLoopbackAddress(input.url)) throw `stand-in carries loopback requests only: ${input.url}`;
  /** @type {RequestInit} */
  const init = { method: input.method, headers: input.headers ?? {}, signal: AbortSignal.timeout(input.timeout_ms ?? defaultLimitMs) };
  if (input.body !== null) init.body = input.body;
  try {
    const response = await fetch(input.url, init);
    const type = response.headers.get('content-type');
    return { status: response.status, body: await response.text(), headers: type === null ? {} : { 'content-type': type } };
  } catch (error) {
    throw `error sending request for url (${input.url}): ${/** @type {Error} */ (error).message}`;
  }
}

/**
 * Installs the stand-in program. Other commands answer null.
 * @param {{ defaultLimitMs?: number }} [options] the program's own limit, shortened for tests
 */
export function installProgramHttp(options = {}) {
  const defaultLimitMs = options.defaultLimitMs ?? PROGRAM_DEFAULT_LIMIT_MS;
  return installFakeBridge((cmd, args) =>
    cmd === 'native_http_request' ? carry(/** @type {any} */ (args).input, defaultLimitMs) : null,
  );
}
