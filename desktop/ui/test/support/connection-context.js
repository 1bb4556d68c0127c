// A connection controller on stand-ins, for unit tests in Node: desktop
// commands answered from a table and recorded, a backend session over a
// recording API, a prompt that records what it shows, and interval timers
// that fire only when the test says so.
import { createBackendSession } from '../../src/features/connection/backend-session.js';
import { PAGE_PERIODS } from '../../src/features/connection/context.js';
import { createConnectionController } from '../../src/features/connection/controller.js';
import { createTimerSlot } from '../../src/features/connection/timer-slot.js';
import { translate } from '../../src/i18n/index.js';
import { createStateStore } from '../../src/state.js';

/** @typedef {import('../../src/features/connection/context.js').ConnectionContext} ConnectionContext */
/** @typedef {import('../../src/features/connection/elevation.js').PromptHandlers} PromptHandlers */
/** @typedef {(...args: any[]) => unknown} Answer */

/** Lets every promise that is ready run, including those its callbacks make. */
export const settle = () => new Promise((resolve) => setImmediate(resolve));

/** Interval timers that run when `fire` is called, never by themselves. */
export function manualIntervals() {
  /** @type {Map<number, { fn: () => void, ms: number }>} */
  const active = new Map();
  let next = 1;
  return {
    active,
    /** @param {() => void} fn @param {number} ms */
    setInterval(fn, ms) {
      active.set(next, { fn, ms });
      return next++;
    },
    /** @param {number} id */
    clearInterval(id) {
      active.delete(id);
    },
    /** The periods of the running timers. */
    periods: () => [...active.values()].map((t) => t.ms),
    /** Runs each running timer once, then lets its work settle. */
    async fire() {
      for (const timer of [...active.values()]) timer.fn();
      await settle();
      await settle();
    },
  };
}

/** A value that resolves when the test says. */
export function deferred() {
  /** @type {(value: any) => void} */
  let resolve = () => undefined;
  /** @type {(reason: any) => void} */
  let reject = () => undefined;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const ENGINE_CONFIG = Object.freeze({ outbounds: [{ type: 'vless', tag: 'proxy', server: '192.0.2.11', server_port: 443 }] });

/** @param {Record<string, unknown>} [fields] */
export function engineServer(fields = {}) {
  return { id: 'de-1', name: 'Frankfurt 1', ip_address: '192.0.2.1', latency_ms: 38, protocols: ['vless_reality'], ...fields };
}

/** @param {Record<string, unknown>} [fields] */
export function openvpnServer(fields = {}) {
  return { id: 'us-ovpn', name: 'New York - US 1', ip_address: '192.0.2.13', latency_ms: 110, protocols: ['openvpn'], ...fields };
}

/** Status records as the desktop answers them. */
export const singbox = (/** @type {string} */ state, /** @type {string | null} */ error_message = null) => ({ state, server_ip: '', protocol: '', connected_since: null, error_message });
/** The service's status with its traffic counters, as `vpn_status` answers it. */
export const vpn = (/** @type {string} */ state, /** @type {string | null} */ error_message = null, /** @type {Record<string, unknown>} */ fields = {}) => ({
  state, server_ip: '', protocol: 'vless_reality', latency_ms: 0, upload_speed: 10, download_speed: 20, total_sent: 100, total_received: 200, connected_since: null, error_message, ...fields,
});
export const ovpn = (/** @type {string} */ state, sent = 0, received = 0, assigned_ip = '') => ({
  state, assigned_ip, remote_ip: '', connected_since: null, error_message: null, traffic: { bytes_sent: sent, bytes_received: received },
});

/**
 * @typedef {object} RigOptions
 * @property {Record<string, Answer>} [commands] answers by wrapper name; a thrown value is the failure
 * @property {Answer} [getServerConfig]
 * @property {(text: string) => Promise<string>} [resolveAndUpdateServerIP]
 * @property {() => any} [credentials]
 * @property {Record<string, Answer>} [sessionApi] `startVpnSession`, `endVpnSession`
 * @property {boolean} [desktop] true when absent
 * @property {() => string} [randomId] fresh device ids; always "device-1" when absent
 */

/** @param {RigOptions} [options] */
export function connectionRig(options = {}) {
  /** @type {{ cmd: string, args: unknown[] }[]} */
  const calls = [];
  /** @type {string[]} events of the test's interest, in order */
  const events = [];
  /** @type {{ message: string, kind: string }[]} */
  const toasts = [];
  /** @type {{ level: string, text: string }[]} */
  const logs = [];
  const store = createStateStore();
  const intervals = manualIntervals();

  /** @type {Record<string, Answer>} */
  const answers = {
    singboxConnect: () => singbox('connected'),
    singboxDisconnect: () => singbox('disconnected'),
    singboxStatus: () => singbox('connected'),
    vpnStatus: () => vpn('connected'),
    singboxSetSudoPassword: () => null,
    ovpnConnect: () => ovpn('Connected', 0, 0, '10.8.0.2'),
    ovpnDisconnect: () => ovpn('Disconnected'),
    ovpnStatus: () => ovpn('Connected'),
    ovpnSaveProfile: (filename) => ({ filename, remote_ip: '', remote_port: 1194, path: `/tmp/${filename}` }),
    ovpnSetSudoPassword: () => null,
    flushDns: () => 'DNS cache flushed',
    ...options.commands,
  };
  const commands = Object.fromEntries(
    Object.keys(answers).map((name) => [
      name,
      async (/** @type {unknown[]} */ ...args) => {
        calls.push({ cmd: name, args });
        events.push(name);
        return answers[name](...args);
      },
    ]),
  );

  /** @type {{ path: string, body: any }[]} */
  const sessionRequests = [];
  /** @type {Map<string, string>} */
  const storage = new Map();
  /** @type {Record<string, Answer>} */
  const sessionApi = {
    startVpnSession: () => ({ code: 0, message: 'success', data: { session_id: 'sess-1' } }),
    endVpnSession: () => ({ code: 0, message: 'success' }),
    ...options.sessionApi,
  };
  const session = createBackendSession({
    api: {
      startVpnSession: async (body) => {
        sessionRequests.push({ path: '/vpn/connect', body });
        events.push('register');
        return /** @type {any} */ (sessionApi.startVpnSession(body));
      },
      endVpnSession: async (id, up, down) => {
        const body = { session_id: id, bytes_uploaded: up, bytes_downloaded: down };
        sessionRequests.push({ path: '/vpn/disconnect', body });
        events.push('deregister');
        return /** @type {any} */ (sessionApi.endVpnSession(body));
      },
    },
    store: { read: (k) => storage.get(k) ?? null, write: (k, v) => void storage.set(k, v), remove: (k) => void storage.delete(k) },
    traffic: () => store.get().traffic,
    randomId: options.randomId ?? (() => 'device-1'),
    log: { warn: (...a) => void logs.push({ level: 'warn', text: a.join(' ') }), error: (...a) => void logs.push({ level: 'error', text: a.join(' ') }) },
  });

  /** @type {{ open: boolean, error: string | undefined, busy: string | undefined, handlers: PromptHandlers | null, opened: number }} */
  const prompt = { open: false, error: undefined, busy: undefined, handlers: null, opened: 0 };
  /** @type {string[]} */
  const modes = [];
  const log = (/** @type {string} */ level) => (/** @type {unknown[]} */ ...args) =>
    void logs.push({ level, text: args.map((a) => (a instanceof Error ? a.message : String(a))).join(' ') });

  /** @type {ConnectionContext} */
  const ctx = {
    commands: /** @type {any} */ (commands),
    isDesktop: () => options.desktop ?? true,
    getServerConfig: async (...args) => {
      calls.push({ cmd: 'getServerConfig', args });
      events.push('getServerConfig');
      return /** @type {any} */ ((options.getServerConfig ?? (() => ({ protocol: 'vless_reality', config: ENGINE_CONFIG, user_uuid: 'uuid-1' })))(...args));
    },
    resolveAndUpdateServerIP: options.resolveAndUpdateServerIP ?? (async (text) => text),
    configServerAddress: (config) => /** @type {any} */ (config)?.outbounds?.[0]?.server,
    loadVpnCredentials: options.credentials ?? (() => ({ email: 'ann@example.com', password: 'secret-pass' })),
    getAppState: store.get,
    updateAppState: store.update,
    saveAppState: () => void events.push('saveAppState'),
    toast: (message, kind = 'info') => void toasts.push({ message, kind }),
    translate: (key) => translate(key),
    renderDashboard: () => void events.push(`render:${store.get().vpnState}`),
    renderTrafficPanel: () => void events.push('renderTrafficPanel'),
    setConnectionMode: (mode, announce) => {
      modes.push(`${mode}:${announce}`);
      store.update({ settings: { ...store.get().settings, vpnMode: mode } });
    },
    downloadServerConfig: (server) => void events.push(`download:${server.id}`),
    prompt: {
      open(handlers, errorMessage) {
        Object.assign(prompt, { open: true, error: errorMessage, busy: undefined, handlers });
        prompt.opened += 1;
      },
      showError: (message) => void (prompt.error = message),
      busy: (text) => void Object.assign(prompt, { busy: text, error: undefined }),
      close: () => void Object.assign(prompt, { open: false, handlers: null }),
    },
    session,
    slot: createTimerSlot(intervals),
    periods: PAGE_PERIODS,
    now: () => 1_700_000_000_000,
    sleep: async (ms) => void events.push(`sleep:${ms}`),
    log: { info: log('info'), warn: log('warn'), error: log('error'), debug: log('debug') },
  };
  const controller = createConnectionController(ctx);
  return { ctx, controller, calls, events, toasts, logs, store, intervals, sessionRequests, storage, prompt, modes, answers };
}

/** @typedef {ReturnType<typeof connectionRig>} ConnectionRig */
