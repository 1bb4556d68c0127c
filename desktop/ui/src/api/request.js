// The one road of the page's backend requests: JSON and bearer headers, the
// wait for the load-time address probe, the answer read as an envelope
// whatever its status, and for any failure one fresh probe and one retry
// before a uniform failure envelope. Requests never fail towards callers.
import { pageSelection } from './endpoints.js';
import { failureText, pageTransport } from './transport.js';

/** @typedef {import('./endpoints.js').EndpointSelection} EndpointSelection */
/** @typedef {import('./transport.js').Transport} Transport */

/**
 * The backend's answer. `code` 0 is success; -1 is made by the page for a
 * request that failed twice.
 * @typedef {object} ApiEnvelope
 * @property {number} code
 * @property {string} message
 * @property {any} [data] shaped per endpoint; absent on failure
 */

/** @typedef {'GET' | 'POST' | 'PUT' | 'DELETE'} HttpMethod */

export const UNREACHABLE_CODE = -1;
export const UNREACHABLE_MESSAGE = 'Network error — server unreachable';

/**
 * What the user is told of a failed answer: the backend's message, else the
 * fallback; for a request that never reached the backend, the network text
 * (the page's own failure message is not the backend's).
 * @param {ApiEnvelope} envelope
 * @param {string} fallback
 * @param {string} networkText
 */
export function failureTextOf(envelope, fallback, networkText) {
  if (envelope.code === UNREACHABLE_CODE) return networkText;
  return typeof envelope.message === 'string' && envelope.message !== '' ? envelope.message : fallback;
}

/**
 * @typedef {object} RequestCoreOptions
 * @property {EndpointSelection} [selection] the page's when absent
 * @property {Transport} [transport] the page's when absent
 * @property {number} [limitMs] per attempt; absent: the program's default,
 *   in a browser 15 s
 */

/**
 * Runs an attempt, and after a failed first one a fresh address probe and
 * a second attempt; the second failure reaches the caller. Each attempt
 * writes its own failure line first.
 * @template T
 * @param {EndpointSelection} selection
 * @param {string} tag "[API]" or the like
 * @param {(attempt: number) => Promise<T>} attempt
 * @returns {Promise<T>}
 */
export async function withOneReprobe(selection, tag, attempt) {
  try {
    return await attempt(0);
  } catch {
    console.warn(`${tag} Request failed, re-probing endpoints...`);
    await selection.probeEndpoints();
    return attempt(1);
  }
}

/**
 * The body as an envelope; anything but a JSON object is a failure.
 * @param {string} text
 * @returns {ApiEnvelope}
 */
function envelopeOf(text) {
  const value = JSON.parse(text);
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw new Error('answer is not a JSON object');
  }
  return value;
}

/**
 * A request core over one address selection. The page uses the one made
 * from the build's settings; tests make their own on loopback.
 * @param {RequestCoreOptions} [options]
 */
export function createRequestCore(options = {}) {
  const selection = options.selection ?? pageSelection;
  const transport = options.transport ?? pageTransport;
  const limitMs = options.limitMs;
  /** @type {string | null} */
  let token = null;

  /**
   * @param {HttpMethod} method
   * @param {string} path begins with "/", may hold a query
   * @param {object} [body]
   * @returns {Promise<ApiEnvelope>}
   */
  async function apiRequest(method, path, body) {
    async function attemptOnce() {
      await selection.waitForLoadProbe();
      const base = selection.getApiBase();
      /** @type {Record<string, string>} */
      const headers = { 'Content-Type': 'application/json' };
      // Read afresh: a retry carries the token current at that moment.
      if (token) headers.Authorization = `Bearer ${token}`;
      try {
        const answer = await transport(`${base}${path}`, {
          method,
          headers,
          body: body === undefined || body === null ? undefined : JSON.stringify(body),
          limitMs,
        });
        return envelopeOf(answer.body);
      } catch (failure) {
        // Method, address and outcome only: bodies and tokens stay out of the console.
        console.error(`[API] ${method} ${base}${path} failed:`, failureText(failure));
        throw failure;
      }
    }
    try {
      return await withOneReprobe(selection, '[API]', attemptOnce);
    } catch {
      return { code: UNREACHABLE_CODE, message: UNREACHABLE_MESSAGE };
    }
  }

  return {
    apiRequest,
    /** @param {string | null} next the session token, or null to clear it */
    setAuthToken(next) {
      token = next || null;
    },
    /** @returns {string | null} */
    getAuthToken() {
      return token;
    },
    selection,
    transport,
    limitMs,
  };
}

/** @typedef {ReturnType<typeof createRequestCore>} RequestCore */

/** The page's request core, over the page's address selection. */
export const pageRequestCore = createRequestCore();

/**
 * One backend request; never fails. An answer with an error status but an
 * envelope body reaches the caller unchanged.
 * @param {HttpMethod} method
 * @param {string} path begins with "/", may hold a query
 * @param {object} [body] sent as JSON
 * @returns {Promise<ApiEnvelope>}
 */
export function apiRequest(method, path, body) {
  return pageRequestCore.apiRequest(method, path, body);
}

/** @param {string | null} token the session token, or null to clear it */
export function setAuthToken(token) {
  pageRequestCore.setAuthToken(token);
}

/** @returns {string | null} the session token */
export function getAuthToken() {
  return pageRequestCore.getAuthToken();
}
