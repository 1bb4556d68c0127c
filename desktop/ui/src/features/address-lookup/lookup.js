// The VPN server's current address, looked up before an engine
// configuration is used: the messaging bot, the backend's server status, two
// public DNS-over-HTTPS resolvers, the system resolver, and last the API
// base itself. Sources are asked one after another and the first address
// ends the search. The page's own fetch carries every request, also inside
// the desktop program, so a lookup never waits on the program's HTTP client.
import { failureText } from '../../utils.js';
import { configServerAddress, setConfigServerAddress } from './config-address.js';
import {
  addressFromApiBase,
  addressFromBotUpdates,
  addressFromDnsAnswer,
  addressFromNslookup,
  addressFromServerStatus,
} from './readers.js';

/** @typedef {import('../../build-settings.js').ServerLookupSettings} ServerLookupSettings */
/** @typedef {import('../../framework/shell.js').ProgramOutput} ProgramOutput */

/**
 * @typedef {object} LookupLimits
 * @property {number} botMs
 * @property {number} statusMs
 * @property {number} resolverMs
 */

/** @type {Readonly<LookupLimits>} */
export const LOOKUP_LIMITS = Object.freeze({ botMs: 8_000, statusMs: 5_000, resolverMs: 5_000 });

/**
 * @typedef {object} LookupDeps
 * @property {ServerLookupSettings} settings
 * @property {string} backendHost the host name whose address the resolvers are asked for
 * @property {() => string} getApiBase
 * @property {typeof fetch} fetch
 * @property {(program: string, args: string[]) => Promise<ProgramOutput>} runProgram
 * @property {(message: string) => void} announce shows the user a changed address
 * @property {LookupLimits} [limits]
 */

/** Prefix of the backend's API below its origin. */
const API_PATH = /\/api\/v1\/?$/;

/**
 * A GET whose answer is read as JSON, all within a time limit. A network
 * failure, the limit and a body that is no JSON all reject.
 * @param {typeof fetch} fetcher
 * @param {string} url
 * @param {number} limitMs
 * @param {RequestInit} [init]
 * @returns {Promise<unknown>}
 */
async function getJson(fetcher, url, limitMs, init = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new Error(`no answer within ${limitMs} ms`)), limitMs);
  try {
    const response = await fetcher(url, { ...init, method: 'GET', cache: 'no-store', signal: controller.signal });
    return JSON.parse(await response.text());
  } finally {
    clearTimeout(timer);
  }
}

/**
 * A lookup with its sources and outlets; the page makes one from its build
 * settings, tests make theirs on loopback.
 * @param {LookupDeps} deps
 */
export function createAddressLookup(deps) {
  const { settings, backendHost } = deps;
  const limits = deps.limits ?? LOOKUP_LIMITS;

  /**
   * A failure's text with the bot's token cut out: the token is in the
   * request address, and some failures repeat the address.
   * @param {unknown} failure
   */
  function safeText(failure) {
    const text = failureText(failure);
    return settings.botToken ? text.split(settings.botToken).join('…') : text;
  }

  /**
   * The bot's announcement. `reached` is false when the bot interface could
   * not be asked or gave no JSON; an answer without an address is reached.
   * @returns {Promise<{ address: string | null, reached: boolean }>}
   */
  async function askBot() {
    const { botToken, botChatId } = settings;
    if (botToken === null || botChatId === null) {
      console.debug('[VPN-IP] Telegram bot not configured, skipped');
      return { address: null, reached: true };
    }
    try {
      const reply = await getJson(deps.fetch, `${settings.botApiBase}/bot${botToken}/getUpdates?limit=10&timeout=1`, limits.botMs);
      const address = addressFromBotUpdates(reply, botChatId);
      if (address !== null) console.info(`[VPN-IP] Telegram reports ${address}`);
      return { address, reached: true };
    } catch (failure) {
      console.warn('[VPN-IP] Telegram lookup failed:', safeText(failure));
      return { address: null, reached: false };
    }
  }

  async function askBackendStatus() {
    const origin = deps.getApiBase().replace(API_PATH, '');
    try {
      const reply = await getJson(deps.fetch, `${origin}/api/v1/servers/status`, limits.statusMs, { credentials: 'omit' });
      const address = addressFromServerStatus(reply);
      if (address !== null) console.info(`[VPN-IP] Backend status reports ${address}`);
      return address;
    } catch (failure) {
      console.warn('[VPN-IP] Backend status lookup failed:', failureText(failure));
      return null;
    }
  }

  /**
   * @param {string} base
   * @param {string} path
   * @param {Record<string, string>} [headers]
   */
  async function askResolver(base, path, headers) {
    const url = `${base}${path}?name=${encodeURIComponent(backendHost)}&type=A`;
    try {
      const address = addressFromDnsAnswer(await getJson(deps.fetch, url, limits.resolverMs, { headers }));
      if (address === null) console.warn(`[VPN-IP] DoH ${base} gave no A record for ${backendHost}`);
      else console.info(`[VPN-IP] DoH ${base} resolved ${backendHost} → ${address}`);
      return address;
    } catch (failure) {
      console.warn(`[VPN-IP] DoH ${base} failed:`, failureText(failure));
      return null;
    }
  }

  async function askSystemResolver() {
    try {
      const output = await deps.runProgram('nslookup', [backendHost]);
      const address = addressFromNslookup(String(output?.stdout ?? ''), backendHost);
      if (address !== null) console.info(`[VPN-IP] OS nslookup resolved ${backendHost} → ${address}`);
      return address;
    } catch (failure) {
      console.warn('[VPN-IP] OS nslookup failed:', failureText(failure));
      return null;
    }
  }

  /** @returns {Promise<string | null>} */
  async function findAddress() {
    const bot = await askBot();
    if (bot.address !== null) return bot.address;
    // Where the bot could not be reached, the backend status is not asked
    // either: the resolvers decide.
    if (bot.reached) {
      const fromStatus = await askBackendStatus();
      if (fromStatus !== null) return fromStatus;
    }
    const fromResolve = await askResolver(settings.resolveResolver, '/resolve');
    if (fromResolve !== null) return fromResolve;
    const fromDnsQuery = await askResolver(settings.dnsQueryResolver, '/dns-query', { Accept: 'application/dns-json' });
    if (fromDnsQuery !== null) return fromDnsQuery;
    const fromSystem = await askSystemResolver();
    if (fromSystem !== null) return fromSystem;
    return addressFromApiBase(deps.getApiBase());
  }

  /**
   * The engine configuration with the server's current address: the same
   * text when the address is unchanged or none was found, else the updated
   * configuration as compact JSON. Never fails.
   * @param {string} configText
   * @returns {Promise<string>}
   */
  async function resolveAndUpdateServerIP(configText) {
    try {
      const config = JSON.parse(configText);
      const current = configServerAddress(config);
      if (current === null) return configText;
      const found = await findAddress();
      if (found === null) {
        console.warn(`[VPN-IP] No server IP found from any source, keeping ${current}`);
        return configText;
      }
      if (found === current) {
        console.info(`[VPN-IP] Server IP unchanged: ${current}`);
        return configText;
      }
      setConfigServerAddress(config, found);
      console.info(`[VPN-IP] Server IP updated: ${current} → ${found}`);
      deps.announce(`🔄 Server IP auto-updated: ${found}`);
      return JSON.stringify(config);
    } catch (failure) {
      console.warn('[VPN-IP] resolveAndUpdateServerIP error:', safeText(failure));
      return configText;
    }
  }

  return { resolveAndUpdateServerIP };
}
