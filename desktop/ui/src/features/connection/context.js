// What the connection controller and its loops work with, handed in as one
// record: the page passes its real parts, tests pass stand-ins and their own
// timers.

/** @typedef {import('../../state.js').AppState} AppState */
/** @typedef {import('../../state.js').ServerListItem} ServerListItem */
/** @typedef {import('../../desktop-types.js').SingBoxStatus} SingBoxStatus */
/** @typedef {import('../../desktop-types.js').VpnConnectionStatus} VpnConnectionStatus */
/** @typedef {import('../../desktop-types.js').OvpnStatus} OvpnStatus */
/** @typedef {import('../../desktop-types.js').OvpnStoredProfile} OvpnStoredProfile */
/** @typedef {import('../../api/server-config.js').ServerConfigResult} ServerConfigResult */

/**
 * The desktop commands used, as the bridge's wrappers offer them.
 * @typedef {object} ConnectionCommands
 * @property {(configJson: string, vpnMode?: string, protocol?: string) => Promise<SingBoxStatus>} singboxConnect
 * @property {() => Promise<unknown>} singboxDisconnect
 * @property {() => Promise<SingBoxStatus>} singboxStatus
 * @property {() => Promise<VpnConnectionStatus>} vpnStatus the service's state and traffic counters in one answer
 * @property {(password: string) => Promise<unknown>} singboxSetSudoPassword
 * @property {(profileName: string, username?: string, password?: string) => Promise<OvpnStatus>} ovpnConnect
 * @property {() => Promise<unknown>} ovpnDisconnect
 * @property {() => Promise<OvpnStatus>} ovpnStatus
 * @property {(filename: string, content: string) => Promise<OvpnStoredProfile>} ovpnSaveProfile
 * @property {(password: string) => Promise<unknown>} ovpnSetSudoPassword
 * @property {() => Promise<unknown>} flushDns
 */

/**
 * @typedef {object} LoopPeriods
 * @property {number} connectingMs the connecting loops
 * @property {number} enginePollMs the engine's status poller
 * @property {number} openvpnPollMs the OpenVPN status poller; also the divisor of its speeds
 * @property {number} transitionPauseMs between the disconnect and the change of a mode transition
 */

/**
 * @typedef {object} Credentials
 * @property {string} [email]
 * @property {string} [password]
 */

/**
 * @typedef {object} ConnectionContext
 * @property {ConnectionCommands} commands
 * @property {() => boolean} isDesktop
 * @property {(serverId: string | number, format?: string, routingMode?: string) => Promise<ServerConfigResult>} getServerConfig
 * @property {(configText: string) => Promise<string>} resolveAndUpdateServerIP
 * @property {(config: unknown) => string | null | undefined} configServerAddress
 * @property {() => Credentials | null | undefined | Promise<Credentials | null | undefined>} loadVpnCredentials
 * @property {() => AppState} getAppState
 * @property {(update: Partial<AppState>) => void} updateAppState
 * @property {() => void} saveAppState
 * @property {(message: string, kind?: 'success' | 'error' | 'info') => void} toast
 * @property {(key: string) => string} translate
 * @property {() => void} renderDashboard
 * @property {() => void} renderTrafficPanel
 * @property {(mode: string, announce?: boolean) => unknown} setConnectionMode
 * @property {(server: ServerListItem) => unknown} downloadServerConfig
 * @property {import('./elevation.js').PromptView} prompt
 * @property {import('./backend-session.js').BackendSession} session
 * @property {import('./timer-slot.js').TimerSlot} slot
 * @property {LoopPeriods} periods
 * @property {() => number} now milliseconds since the epoch
 * @property {(ms: number) => Promise<void>} sleep
 * @property {Pick<Console, 'info' | 'warn' | 'error' | 'debug'>} log
 */

/** The periods of the page. */
export const PAGE_PERIODS = Object.freeze({
  connectingMs: 2000,
  enginePollMs: 3000,
  openvpnPollMs: 2000,
  transitionPauseMs: 600,
});

/** Traffic figures of no connection. */
export const NO_TRAFFIC = Object.freeze({ uploadSpeed: 0, downloadSpeed: 0, totalSent: 0, totalReceived: 0 });
