// One HTTP exchange with the backend or a resolver: through the desktop
// program's HTTP client when the page runs inside it, else through the page's
// own fetch. Both give the status, the content type and the body text; an
// error status is an answer, only a transport failure rejects.
import { httpRequest, isDesktop } from '../bridge.js';

/** What a plain browser waits for an answer head when no limit is given. */
export const DEFAULT_LIMIT_MS = 15_000;

/**
 * @typedef {object} ExchangeRequest
 * @property {string} [method] "GET" when absent
 * @property {Record<string, string>} [headers]
 * @property {string} [body] already encoded
 * @property {number} [limitMs] absent: the program's default, in a browser
 *   DEFAULT_LIMIT_MS; in a browser the limit covers the wait for the answer head
 * @property {boolean} [skipBody] the caller reads only the status
 */

/**
 * @typedef {object} ExchangeAnswer
 * @property {number} status
 * @property {string} contentType empty when the answer names none
 * @property {string} body empty when skipped
 */

/** @typedef {(url: string, request?: ExchangeRequest) => Promise<ExchangeAnswer>} Transport */

/**
 * The text of a failure, whatever was thrown: the program's bridge rejects
 * with plain texts, fetch with errors.
 * @param {unknown} failure
 * @returns {string}
 */
export function failureText(failure) {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'object' && failure !== null && 'message' in failure) return String(failure.message);
  return String(failure);
}

/**
 * @param {number} status
 */
export function isSuccessStatus(status) {
  return status >= 200 && status <= 299;
}

/** @type {Transport} */
async function throughProgram(url, request = {}) {
  const answer = await httpRequest(url, {
    method: request.method,
    headers: request.headers,
    body: request.body,
    timeout_ms: request.limitMs,
  });
  return {
    status: answer.status,
    contentType: answer.headers?.['content-type'] ?? '',
    body: request.skipBody ? '' : answer.body ?? '',
  };
}

/** @type {Transport} */
async function throughFetch(url, request = {}) {
  const limitMs = request.limitMs ?? DEFAULT_LIMIT_MS;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new Error(`no answer within ${limitMs} ms`)), limitMs);
  /** @type {Response} */
  let response;
  try {
    response = await fetch(url, {
      method: request.method ?? 'GET',
      headers: request.headers,
      body: request.body,
      signal: controller.signal,
      // A probe must reach the network, never the browser's cache.
      cache: 'no-store',
    });
  } finally {
    // The limit is on the answer head; the body may take its time.
    clearTimeout(timer);
  }
  const contentType = response.headers.get('content-type') ?? '';
  if (request.skipBody) {
    await response.body?.cancel().catch(() => undefined);
    return { status: response.status, contentType, body: '' };
  }
  return { status: response.status, contentType, body: await response.text() };
}

/**
 * The page's transport: the desktop test is made afresh for every exchange.
 * @type {Transport}
 */
export function pageTransport(url, request) {
  return isDesktop() ? throughProgram(url, request) : throughFetch(url, request);
}
