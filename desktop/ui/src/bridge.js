// The page's road into the desktop program: the desktop test, the command
// call, the HTTP client of the program, and one wrapper per command the page
// uses. In a plain browser the wrappers answer fixed samples instead.
import * as samples from './browser-samples.js';
import { openWithoutOpener } from './ui/page-rules.js';

/** @typedef {import('./desktop-types.js').OvpnStatus} OvpnStatus */
/** @typedef {import('./desktop-types.js').OvpnStoredProfile} OvpnStoredProfile */
/** @typedef {import('./desktop-types.js').SingBoxStatus} SingBoxStatus */
/** @typedef {import('./desktop-types.js').SingBoxTraffic} SingBoxTraffic */
/** @typedef {import('./desktop-types.js').SystemInfo} SystemInfo */
/** @typedef {import('./desktop-types.js').VpnConnectionStatus} VpnConnectionStatus */
/** @typedef {import('./desktop-types.js').PingResult} PingResult */
/** @typedef {import('./desktop-types.js').HttpRequestOptions} HttpRequestOptions */
/** @typedef {import('./desktop-types.js').HttpRequestInput} HttpRequestInput */
/** @typedef {import('./desktop-types.js').HttpResponseOutput} HttpResponseOutput */

/**
 * Whether the page runs inside the desktop program: asked afresh on every
 * call, since the program injects its object before the page's scripts run.
 * @returns {boolean}
 */
export function isDesktop() {
  return /** @type {{ __QUILLON__?: unknown }} */ (globalThis).__QUILLON__ != null;
}

/**
 * Calls a desktop command by name. The command module is loaded on first use;
 * the module loader keeps the one copy for later calls.
 * @param {string} cmd
 * @param {Record<string, unknown>} [args]
 * @returns {Promise<any>} the command's answer; fails with its error text
 */
export async function invokeCommand(cmd, args) {
  const core = await import('./framework/core.js');
  return core.invoke(cmd, args ?? {});
}

/**
 * The argument of the program's HTTP client for one request.
 * @param {string} url
 * @param {HttpRequestOptions} [options]
 * @returns {HttpRequestInput}
 */
export function httpRequestInput(url, options = {}) {
  return {
    method: options.method || 'GET',
    url,
    headers: options.headers ?? null,
    body: options.body ? options.body : null,
    timeout_ms: options.timeout_ms ? options.timeout_ms : null,
  };
}

/**
 * One HTTP exchange through the desktop program instead of the page's own
 * network stack. An error status is an ordinary answer; only a transport
 * failure rejects. Callers test `isDesktop` first and fetch themselves in a
 * plain browser.
 * @param {string} url
 * @param {HttpRequestOptions} [options]
 * @returns {Promise<HttpResponseOutput>}
 */
export function httpRequest(url, options) {
  return invokeCommand('native_http_request', { input: httpRequestInput(url, options) });
}

/**
 * @param {string} profileName
 * @param {string} [username]
 * @param {string} [password]
 * @returns {Promise<OvpnStatus>}
 */
export async function ovpnConnect(profileName, username, password) {
  if (!isDesktop()) return samples.ovpnConnectedSample(Date.now());
  return invokeCommand('ovpn_connect', {
    profileName,
    username: username || null,
    password: password || null,
  });
}

/** @returns {Promise<OvpnStatus>} */
export async function ovpnDisconnect() {
  if (!isDesktop()) return samples.ovpnDisconnectedSample();
  return invokeCommand('ovpn_disconnect');
}

/** @returns {Promise<OvpnStatus>} */
export async function ovpnStatus() {
  if (!isDesktop()) return samples.ovpnDisconnectedSample();
  return invokeCommand('ovpn_status');
}

/**
 * @param {string} filename
 * @param {string} content
 * @returns {Promise<OvpnStoredProfile>}
 */
export async function ovpnSaveProfile(filename, content) {
  if (!isDesktop()) return samples.ovpnStoredProfileSample(filename);
  return invokeCommand('ovpn_save_profile', { filename, content });
}

/**
 * @param {string} configJson the engine configuration as text
 * @param {string} [vpnMode] "proxy" when absent
 * @param {string} [protocol]
 * @returns {Promise<SingBoxStatus>}
 */
export async function singboxConnect(configJson, vpnMode, protocol) {
  if (!isDesktop()) return samples.singboxConnectedSample(protocol, Date.now());
  return invokeCommand('singbox_connect', { configJson, vpnMode: vpnMode || 'proxy', protocol });
}

/** @returns {Promise<SingBoxStatus>} */
export async function singboxDisconnect() {
  if (!isDesktop()) return samples.singboxDisconnectedSample();
  return invokeCommand('singbox_disconnect');
}

/** @returns {Promise<SingBoxStatus>} */
export async function singboxStatus() {
  if (!isDesktop()) return samples.singboxDisconnectedSample();
  return invokeCommand('singbox_status');
}

/** @returns {Promise<VpnConnectionStatus>} the service's state and traffic counters in one answer */
export async function vpnStatus() {
  if (!isDesktop()) return samples.vpnStatusDisconnectedSample();
  return invokeCommand('vpn_status');
}

/**
 * Times each server's address: how long until it answers a connection
 * attempt from the desktop program.
 * @param {string[]} serverIds
 * @param {string[]} addresses one per id: "host", "host:port" or "[v6]:port"
 * @returns {Promise<PingResult[]>} one per id, in order
 */
export async function vpnPingServers(serverIds, addresses) {
  if (!isDesktop()) return samples.pingUnmeasuredSample(serverIds);
  return invokeCommand('vpn_ping_servers', { serverIds, addresses });
}

/** @returns {Promise<SingBoxTraffic>} */
export async function singboxTrafficStats() {
  if (!isDesktop()) return samples.singboxTrafficSample();
  return invokeCommand('singbox_traffic_stats');
}

// The two password calls have no sample answer: in a plain browser they are
// made all the same and fail for want of the program.

/**
 * @param {string} password
 * @returns {Promise<unknown>}
 */
export function singboxSetSudoPassword(password) {
  return invokeCommand('singbox_set_sudo_password', { password });
}

/**
 * @param {string} password
 * @returns {Promise<unknown>}
 */
export function ovpnSetSudoPassword(password) {
  return invokeCommand('ovpn_set_sudo_password', { password });
}

/** @returns {Promise<string>} */
export async function flushDns() {
  if (!isDesktop()) return samples.FLUSH_DNS_SAMPLE;
  return invokeCommand('flush_dns');
}

/** @returns {Promise<string>} */
export async function resetNetwork() {
  if (!isDesktop()) return samples.RESET_NETWORK_SAMPLE;
  return invokeCommand('reset_network');
}

/** @returns {Promise<string>} the public address as text */
export async function checkPublicIp() {
  if (!isDesktop()) return samples.SAMPLE_PUBLIC_IP;
  return invokeCommand('check_public_ip');
}

/** @returns {Promise<SystemInfo>} */
export async function getSystemInfo() {
  if (!isDesktop()) return samples.systemInfoSample();
  return invokeCommand('get_system_info');
}

/**
 * Opens an address in the system's browser; in a plain browser in a new
 * browsing context without a way back to this page.
 * @param {string} url
 * @returns {Promise<null | undefined>}
 */
export async function openUrl(url) {
  if (!isDesktop()) {
    openWithoutOpener(url);
    return undefined;
  }
  return invokeCommand('open_url', { url });
}
