// Download of one server's tunnel configuration. It comes as JSON (an engine
// configuration inside an envelope) or as a plain profile text (WireGuard or
// OpenVPN), so it has its own reading of the answer beside the request core;
// its failures do reach the caller, after one re-probe and one retry.
import { pathSegment } from './path.js';
import { failureText, isSuccessStatus } from './transport.js';
import { UNREACHABLE_MESSAGE, pageRequestCore, withOneReprobe } from './request.js';

/** @typedef {import('./request.js').RequestCore} RequestCore */

/**
 * @typedef {object} ServerConfigResult
 * @property {string} protocol the backend's protocol name for JSON; "wireguard" or "openvpn" for a text
 * @property {any} config the engine configuration object for JSON; the whole text otherwise
 * @property {string} [user_uuid] the account's identity in the engine configuration; JSON only
 */

/**
 * @param {string} text
 * @returns {unknown} the parsed value, or undefined when the text is no JSON
 */
function parsedOrUndefined(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/**
 * The message of an error answer: the backend's own words when it gives any.
 * @param {number} status
 * @param {string} body
 */
function errorMessage(status, body) {
  const parsed = /** @type {any} */ (parsedOrUndefined(body));
  if (parsed !== undefined) {
    const said = parsed?.message || parsed?.error;
    if (said) return String(said);
  } else if (body !== '') {
    return body;
  }
  return `HTTP ${status}`;
}

/**
 * The address of a configuration; every value is percent-encoded so that
 * none can change which endpoint is asked. Fails for a server id that cannot
 * be placed in a path.
 * @param {string} base
 * @param {string | number} serverId
 * @param {string} [format]
 * @param {string} [routingMode]
 */
export function serverConfigAddress(base, serverId, format, routingMode) {
  const query = [];
  if (format) query.push(`format=${encodeURIComponent(format)}`);
  if (routingMode) query.push(`routing_mode=${encodeURIComponent(routingMode)}`);
  const address = `${base}/vpn/servers/${pathSegment(serverId)}/config`;
  return query.length === 0 ? address : `${address}?${query.join('&')}`;
}

/**
 * A configuration loader over one request core.
 * @param {RequestCore} core
 */
export function createServerConfigLoader(core) {
  /**
   * @param {string | number} serverId
   * @param {string} [format] "wg" or nothing
   * @param {string} [routingMode] "rule", "global" or nothing
   * @returns {Promise<ServerConfigResult>} fails with an Error carrying the message
   */
  return async function getServerConfig(serverId, format, routingMode) {
    // An id that cannot be placed in a path fails at once, without a request.
    pathSegment(serverId);
    /**
     * @param {number} attempt
     * @returns {Promise<ServerConfigResult>}
     */
    async function attemptOnce(attempt) {
      await core.selection.waitForLoadProbe();
      const token = core.getAuthToken();
      const base = core.selection.getApiBase();
      /** @type {Record<string, string>} */
      const headers = {};
      if (token) headers.Authorization = `Bearer ${token}`;
      console.debug(
        `[getServerConfig] serverId=${serverId}, format=${format ?? ''}, routingMode=${routingMode ?? ''}, ` +
          `hasToken=${Boolean(token)}, API_BASE=${base}, attempt=${attempt}`,
      );
      const address = serverConfigAddress(base, serverId, format, routingMode);
      try {
        // The transport's own words name the full address and the HTTP
        // library's reason: the console keeps them, the caller (and the
        // user) gets the request core's failure text.
        const answer = await core.transport(address, { headers, limitMs: core.limitMs }).catch((failure) => {
          console.error(`[getServerConfig] transport failed: ${failureText(failure)}`);
          throw new Error(UNREACHABLE_MESSAGE);
        });
        console.debug(`[getServerConfig] HTTP ${answer.status}`);
        if (!isSuccessStatus(answer.status)) {
          console.error(`[getServerConfig] FAILED: ${answer.status} — ${answer.body}`);
          throw new Error(errorMessage(answer.status, answer.body));
        }
        if (answer.contentType.includes('json')) {
          const data = /** @type {any} */ (JSON.parse(answer.body))?.data ?? {};
          console.debug(`[getServerConfig] OK: protocol=${data.protocol}, hasConfig=${data.config != null}`);
          return { protocol: data.protocol || 'vless_reality', config: data.config, user_uuid: data.user_uuid };
        }
        const wireguard = answer.contentType.includes('wireguard') || address.includes('format=wg');
        return { protocol: wireguard ? 'wireguard' : 'openvpn', config: answer.body };
      } catch (failure) {
        console.error(`[getServerConfig] Attempt ${attempt} failed:`, failureText(failure));
        throw failure instanceof Error ? failure : new Error(failureText(failure));
      }
    }
    return withOneReprobe(core.selection, '[getServerConfig]', attemptOnce);
  };
}

/**
 * Downloads one server's tunnel configuration through the page's request core.
 * @type {ReturnType<typeof createServerConfigLoader>}
 */
export const getServerConfig = createServerConfigLoader(pageRequestCore);
