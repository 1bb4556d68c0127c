// Answers of the desktop commands when the page runs in a plain browser, so
// that every page can be shown and exercised without the desktop program.

/** @typedef {import('./desktop-types.js').OvpnStatus} OvpnStatus */
/** @typedef {import('./desktop-types.js').OvpnStoredProfile} OvpnStoredProfile */
/** @typedef {import('./desktop-types.js').SingBoxStatus} SingBoxStatus */
/** @typedef {import('./desktop-types.js').SingBoxTraffic} SingBoxTraffic */
/** @typedef {import('./desktop-types.js').SystemInfo} SystemInfo */
/** @typedef {import('./desktop-types.js').VpnConnectionStatus} VpnConnectionStatus */
/** @typedef {import('./desktop-types.js').PingResult} PingResult */

/** Stands for the tunnel server's address (a documentation range). */
export const SAMPLE_SERVER_IP = '203.0.113.10';

/** Stands for the machine's public address. */
export const SAMPLE_PUBLIC_IP = '203.0.113.42';

/**
 * @param {number} nowMs milliseconds since the Unix epoch
 * @returns {number} whole seconds since the Unix epoch
 */
export function epochSeconds(nowMs) {
  return Math.floor(nowMs / 1000);
}

/**
 * @param {number} nowMs
 * @returns {OvpnStatus}
 */
export function ovpnConnectedSample(nowMs) {
  return {
    state: 'connected',
    assigned_ip: '10.8.0.2',
    remote_ip: SAMPLE_SERVER_IP,
    traffic: { bytes_sent: 0, bytes_received: 0 },
    connected_since: epochSeconds(nowMs),
    error_message: null,
  };
}

/** @returns {OvpnStatus} */
export function ovpnDisconnectedSample() {
  return {
    state: 'disconnected',
    assigned_ip: '',
    remote_ip: '',
    traffic: { bytes_sent: 0, bytes_received: 0 },
    connected_since: null,
    error_message: null,
  };
}

/**
 * @param {string} filename
 * @returns {OvpnStoredProfile}
 */
export function ovpnStoredProfileSample(filename) {
  return { filename, remote_ip: SAMPLE_SERVER_IP, remote_port: 1194, path: `/tmp/${filename}` };
}

/**
 * @param {string | undefined} protocol
 * @param {number} nowMs
 * @returns {SingBoxStatus}
 */
export function singboxConnectedSample(protocol, nowMs) {
  return {
    state: 'connected',
    server_ip: SAMPLE_SERVER_IP,
    protocol: protocol || 'vless_reality',
    connected_since: epochSeconds(nowMs),
    error_message: null,
  };
}

/** @returns {SingBoxStatus} */
export function singboxDisconnectedSample() {
  return { state: 'disconnected', server_ip: '', protocol: '', connected_since: null, error_message: null };
}

/** @returns {SingBoxTraffic} */
export function singboxTrafficSample() {
  return {
    upload_speed: 0,
    download_speed: 0,
    total_upload: 0,
    total_download: 0,
    upload_display: '0 B/s',
    download_display: '0 B/s',
  };
}

/** @returns {VpnConnectionStatus} */
export function vpnStatusDisconnectedSample() {
  return {
    state: 'disconnected', server_ip: '', protocol: '', latency_ms: 0, upload_speed: 0, download_speed: 0, total_sent: 0, total_received: 0, connected_since: null,
  };
}

/**
 * Ping All in a plain browser: nothing can be timed from here, so no server
 * has a figure.
 * @param {string[]} serverIds
 * @returns {PingResult[]}
 */
export function pingUnmeasuredSample(serverIds) {
  return serverIds.map((server_id) => ({ server_id, latency_ms: 0, reachable: false }));
}

/** @returns {SystemInfo} */
export function systemInfoSample() {
  return { os: 'linux', os_version: 'Web Browser', arch: 'x64', hostname: 'localhost', app_version: '1.4.2' };
}

export const FLUSH_DNS_SAMPLE = 'DNS cache flushed (mock)';
export const RESET_NETWORK_SAMPLE = 'Network reset complete (mock)';
