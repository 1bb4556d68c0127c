// Shapes of the desktop program's answers, as far as the page reads them.

/**
 * @typedef {object} OvpnTraffic
 * @property {number} bytes_sent
 * @property {number} bytes_received
 */

/**
 * @typedef {object} OvpnStatus
 * @property {string} state "Disconnected", "Connecting", "Connected", "Disconnecting" or "Error"
 * @property {string} assigned_ip
 * @property {string} remote_ip
 * @property {OvpnTraffic} traffic
 * @property {number | null} connected_since seconds since the Unix epoch
 * @property {string | null} error_message
 */

/**
 * @typedef {object} OvpnStoredProfile
 * @property {string} filename
 * @property {string} remote_ip
 * @property {number} remote_port
 * @property {string} path
 */

/**
 * @typedef {object} SingBoxStatus
 * @property {string} state "disconnected", "connecting", "connected", "disconnecting" or "error"
 * @property {string} server_ip
 * @property {string} protocol
 * @property {number | null} connected_since seconds since the Unix epoch
 * @property {string | null} error_message
 */

/**
 * The service's status as the generic status command answers it: the state
 * and the traffic counters together.
 * @typedef {object} VpnConnectionStatus
 * @property {string} state "disconnected", "connecting", "connected", "disconnecting" or "error"
 * @property {string} server_ip
 * @property {string} protocol the protocol the connection was made with; empty when the service names none
 * @property {number} latency_ms the delay the service measured through the tunnel; 0 when it has none
 * @property {number} upload_speed bytes per second
 * @property {number} download_speed bytes per second
 * @property {number} total_sent bytes
 * @property {number} total_received bytes
 * @property {string | null} connected_since seconds since the Unix epoch, as decimal text
 */

/**
 * One server's answer to Ping All.
 * @typedef {object} PingResult
 * @property {string} server_id
 * @property {number} latency_ms the measured time in whole milliseconds; 0 when it did not answer
 * @property {boolean} reachable whether it answered within the time limit
 */

/**
 * @typedef {object} SingBoxTraffic
 * @property {number} upload_speed bytes per second
 * @property {number} download_speed bytes per second
 * @property {number} total_upload bytes
 * @property {number} total_download bytes
 * @property {string} upload_display
 * @property {string} download_display
 */

/**
 * @typedef {object} SystemInfo
 * @property {string} os
 * @property {string} os_version
 * @property {string} arch
 * @property {string} hostname
 * @property {string} app_version
 */

/**
 * What the page may set for a request through the program's HTTP client.
 * @typedef {object} HttpRequestOptions
 * @property {string} [method] "GET" when absent
 * @property {Record<string, string>} [headers]
 * @property {string} [body] already encoded
 * @property {number} [timeout_ms] 0 or absent: the program's default
 */

/**
 * @typedef {object} HttpRequestInput
 * @property {string} method
 * @property {string} url
 * @property {Record<string, string> | null} headers
 * @property {string | null} body
 * @property {number | null} timeout_ms
 */

/**
 * @typedef {object} HttpResponseOutput
 * @property {number} status
 * @property {string} body
 * @property {Record<string, string>} headers at most "content-type"
 */

export {};
