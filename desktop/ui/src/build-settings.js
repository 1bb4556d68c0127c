// Settings fixed when the pages are built. A build sets them through
// VITE_QUILLON_* variables of its environment (or Vite `define`); an unset
// variable keeps its default. A malformed value stops the page at load with a
// message naming the variable, rather than quietly talking to another host.

/**
 * @typedef {object} BackendPorts
 * @property {number | null} tls https port of the first host address; null: the default port
 * @property {number} altTls second https port
 * @property {number} plain plain http port
 */

/**
 * @typedef {object} BuildSettings
 * @property {string} backendHost host name of the account backend
 * @property {string[]} fallbackAddresses IPv4 addresses of the backend, in order
 * @property {string[]} dohResolvers DNS-over-HTTPS JSON resolvers, tried in order
 * @property {BackendPorts} backendPorts
 * @property {string | null} [updateManifest] address of the version manifest; null or absent: on the backend host
 */

/**
 * The variables a build may set, as Vite hands them over; all text.
 * @typedef {object} BuildEnv
 * @property {string} [backendHost] VITE_QUILLON_BACKEND_HOST
 * @property {string} [fallbackAddresses] VITE_QUILLON_FALLBACK_ADDRESSES, comma-separated
 * @property {string} [dohResolvers] VITE_QUILLON_DOH_RESOLVERS, comma-separated
 * @property {string} [tlsPort] VITE_QUILLON_TLS_PORT; unset: the default https port
 * @property {string} [altTlsPort] VITE_QUILLON_ALT_TLS_PORT
 * @property {string} [plainPort] VITE_QUILLON_PLAIN_PORT
 * @property {string} [updateManifest] VITE_QUILLON_UPDATE_MANIFEST
 */

/** @type {Readonly<BuildSettings>} */
export const DEFAULT_BUILD_SETTINGS = Object.freeze({
  backendHost: 'api.aurelix.app',
  // A documentation address: a release build sets the backend's own.
  fallbackAddresses: ['198.51.100.20'],
  dohResolvers: ['https://1.1.1.1/dns-query', 'https://8.8.8.8/resolve', 'https://dns.google/resolve'],
  backendPorts: { tls: null, altTls: 8888, plain: 8889 },
  updateManifest: null,
});

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
const HOST_NAME = /^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$/;

/**
 * Whether a text is a dotted IPv4 address and nothing else.
 * @param {unknown} text
 * @returns {text is string}
 */
export function isIpv4Address(text) {
  return typeof text === 'string' && IPV4.test(text);
}

/**
 * @param {string} variable
 * @param {string} value
 * @param {string} expected
 */
function malformed(variable, value, expected) {
  return new Error(`build setting ${variable} is malformed (${JSON.stringify(value)}): expected ${expected}`);
}

/** @param {string} text */
function list(text) {
  return text.split(',').map((item) => item.trim()).filter((item) => item !== '');
}

/**
 * @param {string} variable
 * @param {string} text
 */
function port(variable, text) {
  const value = Number(text.trim());
  if (!/^\d+$/.test(text.trim()) || value < 1 || value > 65535) throw malformed(variable, text, 'a port from 1 to 65535');
  return value;
}

/**
 * @param {string} variable
 * @param {string} text
 */
function resolverAddress(variable, text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    throw malformed(variable, text, 'http or https addresses');
  }
  // The look-up appends its own query, so the address must not carry one.
  if ((url.protocol !== 'https:' && url.protocol !== 'http:') || url.search !== '' || url.hash !== '' || url.username !== '') {
    throw malformed(variable, text, 'http or https addresses without query, fragment or credentials');
  }
  return text;
}

/**
 * The settings from the build's variables, defaults for those not set.
 * @param {BuildEnv} env
 * @returns {BuildSettings}
 */
export function readBuildSettings(env) {
  const defaults = DEFAULT_BUILD_SETTINGS;
  // An empty variable counts as unset.
  const given = (/** @type {string | undefined} */ value) => value !== undefined && String(value).trim() !== '';

  let backendHost = defaults.backendHost;
  if (given(env.backendHost)) {
    const host = String(env.backendHost).trim();
    if (!HOST_NAME.test(host) && !isIpv4Address(host)) throw malformed('VITE_QUILLON_BACKEND_HOST', host, 'a host name or IPv4 address');
    backendHost = host;
  }

  let fallbackAddresses = [...defaults.fallbackAddresses];
  if (given(env.fallbackAddresses)) {
    fallbackAddresses = list(String(env.fallbackAddresses));
    for (const address of fallbackAddresses) {
      if (!isIpv4Address(address)) throw malformed('VITE_QUILLON_FALLBACK_ADDRESSES', address, 'IPv4 addresses');
    }
  }

  let dohResolvers = [...defaults.dohResolvers];
  if (given(env.dohResolvers)) {
    dohResolvers = list(String(env.dohResolvers)).map((item) => resolverAddress('VITE_QUILLON_DOH_RESOLVERS', item));
  }

  return {
    backendHost,
    fallbackAddresses,
    dohResolvers,
    backendPorts: {
      tls: given(env.tlsPort) ? port('VITE_QUILLON_TLS_PORT', String(env.tlsPort)) : defaults.backendPorts.tls,
      altTls: given(env.altTlsPort) ? port('VITE_QUILLON_ALT_TLS_PORT', String(env.altTlsPort)) : defaults.backendPorts.altTls,
      plain: given(env.plainPort) ? port('VITE_QUILLON_PLAIN_PORT', String(env.plainPort)) : defaults.backendPorts.plain,
    },
    updateManifest: given(env.updateManifest)
      ? resolverAddress('VITE_QUILLON_UPDATE_MANIFEST', String(env.updateManifest).trim())
      : defaults.updateManifest,
  };
}

// Each variable is named in full so that Vite replaces it in the build; where
// the module runs unbuilt (Node), `import.meta.env` is absent.
/** @type {Readonly<BuildSettings>} */
export const buildSettings = Object.freeze(
  readBuildSettings({
    backendHost: import.meta.env?.VITE_QUILLON_BACKEND_HOST,
    fallbackAddresses: import.meta.env?.VITE_QUILLON_FALLBACK_ADDRESSES,
    dohResolvers: import.meta.env?.VITE_QUILLON_DOH_RESOLVERS,
    tlsPort: import.meta.env?.VITE_QUILLON_TLS_PORT,
    altTlsPort: import.meta.env?.VITE_QUILLON_ALT_TLS_PORT,
    plainPort: import.meta.env?.VITE_QUILLON_PLAIN_PORT,
    updateManifest: import.meta.env?.VITE_QUILLON_UPDATE_MANIFEST,
  }),
);

// Settings of the VPN server's address lookup. The bot's token has no
// built-in value: a build that sets none (or no chat) has no bot source.

/**
 * @typedef {object} ServerLookupSettings
 * @property {string} botApiBase base address of the messaging bot interface
 * @property {string | null} botToken the bot's access token; null: no bot source
 * @property {string | null} botChatId the only chat whose messages are read; null: no bot source
 * @property {string} resolveResolver base address of the first resolver, asked at "/resolve"
 * @property {string} dnsQueryResolver base address of the second resolver, asked at "/dns-query"
 */

/**
 * The lookup's variables as Vite hands them over; all text.
 * @typedef {object} ServerLookupEnv
 * @property {string} [botApiBase] VITE_QUILLON_BOT_API_BASE
 * @property {string} [botToken] VITE_QUILLON_BOT_TOKEN
 * @property {string} [botChatId] VITE_QUILLON_BOT_CHAT_ID
 * @property {string} [resolveResolver] VITE_QUILLON_LOOKUP_RESOLVE_RESOLVER
 * @property {string} [dnsQueryResolver] VITE_QUILLON_LOOKUP_DNS_QUERY_RESOLVER
 */

/** @type {Readonly<ServerLookupSettings>} */
export const DEFAULT_SERVER_LOOKUP_SETTINGS = Object.freeze({
  botApiBase: 'https://api.telegram.org',
  botToken: null,
  botChatId: null,
  resolveResolver: 'https://dns.google',
  dnsQueryResolver: 'https://1.1.1.1',
});

// Ten digits, a colon, 35 letters, digits, "-" or "_".
const BOT_TOKEN = /^\d{10}:[A-Za-z0-9_-]{35}$/;
// Chat ids are whole numbers; groups and channels have negative ones.
const CHAT_ID = /^-?\d{1,20}$/;

/**
 * A base address to which the lookup appends its own path and query.
 * @param {string} variable
 * @param {string} text
 */
function baseAddress(variable, text) {
  return resolverAddress(variable, text.trim()).replace(/\/+$/, '');
}

/**
 * The lookup's settings from the build's variables, defaults for those not set.
 * @param {ServerLookupEnv} env
 * @returns {ServerLookupSettings}
 */
export function readServerLookupSettings(env) {
  const defaults = DEFAULT_SERVER_LOOKUP_SETTINGS;
  const given = (/** @type {string | undefined} */ value) => value !== undefined && String(value).trim() !== '';

  let botToken = defaults.botToken;
  if (given(env.botToken)) {
    botToken = String(env.botToken).trim();
    // The value is a secret: the message does not repeat it.
    if (!BOT_TOKEN.test(botToken)) throw new Error('build setting VITE_QUILLON_BOT_TOKEN is malformed: expected ten digits, ":" and 35 letters, digits, "-" or "_"');
  }
  let botChatId = defaults.botChatId;
  if (given(env.botChatId)) {
    botChatId = String(env.botChatId).trim();
    if (!CHAT_ID.test(botChatId)) throw malformed('VITE_QUILLON_BOT_CHAT_ID', botChatId, 'a whole number');
  }
  return {
    botApiBase: given(env.botApiBase) ? baseAddress('VITE_QUILLON_BOT_API_BASE', String(env.botApiBase)) : defaults.botApiBase,
    botToken,
    botChatId,
    resolveResolver: given(env.resolveResolver)
      ? baseAddress('VITE_QUILLON_LOOKUP_RESOLVE_RESOLVER', String(env.resolveResolver))
      : defaults.resolveResolver,
    dnsQueryResolver: given(env.dnsQueryResolver)
      ? baseAddress('VITE_QUILLON_LOOKUP_DNS_QUERY_RESOLVER', String(env.dnsQueryResolver))
      : defaults.dnsQueryResolver,
  };
}

/** @type {Readonly<ServerLookupSettings>} */
export const serverLookupSettings = Object.freeze(
  readServerLookupSettings({
    botApiBase: import.meta.env?.VITE_QUILLON_BOT_API_BASE,
    botToken: import.meta.env?.VITE_QUILLON_BOT_TOKEN,
    botChatId: import.meta.env?.VITE_QUILLON_BOT_CHAT_ID,
    resolveResolver: import.meta.env?.VITE_QUILLON_LOOKUP_RESOLVE_RESOLVER,
    dnsQueryResolver: import.meta.env?.VITE_QUILLON_LOOKUP_DNS_QUERY_RESOLVER,
  }),
);
