// The loops that watch the tunnel, each the repeating timer in the one slot:
// a connecting loop until the tunnel is up or has failed, then a status
// poller while it is up. The desktop sends the page no events, so these are
// the page's only source of tunnel status. A status read that fails says how:
// a service that refuses the connection is gone at once, one that takes it
// and does not answer in time is not responding (the connection is shown as
// it was), and other failures are counted: a few in a row mean the service
// is gone. The page says so instead of showing a connection nothing
// carries; the loop keeps asking, and a read that finds the tunnel up again
// brings the connection back.
import { failureText } from '../../utils.js';
import { protocolDisplayName, stateIs } from './protocols.js';
import {
  openvpnAddress, resetConnectionFigures, shownFailure, showConnected, showNotConnected, statusFailureText, statusMessage,
} from './transitions.js';

/** @typedef {import('./context.js').ConnectionContext} ConnectionContext */
/** @typedef {import('../../state.js').ServerListItem} ServerListItem */

/**
 * "connect": started by the connect routine; it registers the backend session
 * and repairs after a failure. "retry": started by the password prompt's
 * retry; it shows failures unchanged and repairs nothing.
 * @typedef {'connect' | 'retry'} LoopForm
 */

/**
 * @typedef {object} EngineLoopRequest
 * @property {ServerListItem} server
 * @property {string} address shown as the public address once connected
 * @property {string} displayName shown as the protocol once connected
 * @property {LoopForm} form
 */

/**
 * @typedef {object} OpenvpnLoopRequest
 * @property {ServerListItem} server
 * @property {LoopForm} form
 */

/**
 * A byte count or rate of a status record. A record may lack it, hold null
 * or something that is no number: that counts as none, never as NaN.
 * @param {unknown} value
 */
export function byteFigure(value) {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
}

/**
 * The traffic figures of the service's status record (`vpn_status`), which
 * carries the state and the counters in one answer.
 * @param {unknown} record null or a text: all zero
 * @returns {import('../../state.js').TrafficFigures}
 */
export function engineTraffic(record) {
  const figures = /** @type {Record<string, unknown>} */ (record !== null && typeof record === 'object' ? record : {});
  return {
    uploadSpeed: byteFigure(figures.upload_speed),
    downloadSpeed: byteFigure(figures.download_speed),
    totalSent: byteFigure(figures.total_sent),
    totalReceived: byteFigure(figures.total_received),
  };
}

/** Status reads that fail in a row, for another reason than the two below, before the connection is shown as lost. */
export const FAILED_READS_UNTIL_LOST = 3;

/**
 * How a status read failed, by the service client's text: "refused" when
 * nothing took the connection (nothing listens), "silent" when the
 * service took it and did not answer in time (a call past its deadline, or
 * a connection the service never took up, so that its owner could not be
 * learnt), "other" for the rest.
 * @param {unknown} failure
 * @returns {'refused' | 'silent' | 'other'}
 */
export function readFailureKind(failure) {
  const text = failureText(failure);
  if (text === 'transport error') return 'refused';
  if (text.includes('status: DeadlineExceeded') || text.includes('Service was not ready: cannot verify the service')) return 'silent';
  return 'other';
}

/**
 * The delay through the tunnel that the service measured, or null when its
 * status has none (0 or no number).
 * @param {unknown} value
 * @returns {number | null}
 */
export function measuredLatency(value) {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.round(value) : null;
}

/** Whether a status record says the tunnel is gone. */
const isDown = (/** @type {{ state?: unknown }} */ status) => stateIs(status, 'disconnected') || stateIs(status, 'error');

/**
 * A command's answer, or how it failed.
 * @template T
 * @param {() => Promise<T>} call
 * @returns {Promise<{ answer: T } | { failure: unknown }>}
 */
async function answerOrFailure(call) {
  try {
    return { answer: await call() };
  } catch (failure) {
    return { failure };
  }
}

/**
 * What the page showed of a connection when its service went out of reach,
 * put back when a read finds the tunnel up again.
 * @typedef {Pick<import('../../state.js').AppState, 'connectedAt' | 'publicIP' | 'latency'>} LostConnection
 */


/**
 * The start of the connection that a status record names (its
 * `connected_since`, seconds since the epoch as a number or a text), in
 * milliseconds; null when it names none.
 * @param {{ connected_since?: unknown } | null | undefined} status
 * @returns {number | null}
 */
export function connectedSince(status) {
  const value = status?.connected_since;
  const seconds = typeof value === 'string' && /^\d+$/.test(value) ? Number(value) : value;
  return typeof seconds === 'number' && Number.isFinite(seconds) && seconds > 0 ? seconds * 1000 : null;
}

/**
 * The protocol display name of a status record that names its protocol,
 * as an update of the state; nothing when it names none.
 * @param {{ protocol?: unknown } | null | undefined} status
 * @returns {{ protocol?: string }}
 */
export function protocolShown(status) {
  const protocol = status?.protocol;
  return typeof protocol === 'string' && protocol !== '' ? { protocol: protocolDisplayName(protocol) } : {};
}

/**
 * @param {ConnectionContext} ctx
 * @param {(failureText: string) => unknown} autoRepair started, not awaited, after a failed connect
 */
export function createPollers(ctx, autoRepair) {
  const { commands, slot, periods } = ctx;
  const repair = autoRepair;

  /**
   * The failed status reads of one loop; every loop starts with its own.
   * A refused read, or the count of other failures, shows the connection as
   * lost: no state, no clock, no figures, and a toast that the service is
   * out of reach. A read the service did not answer in time shows it as not
   * responding and keeps the connection as it is shown.
   */
  function readWatch() {
    let failures = 0;
    /** @type {LostConnection | null} */
    let lost = null;

    function loseConnection() {
      const { connectedAt, publicIP, latency } = ctx.getAppState();
      lost = { connectedAt, publicIP, latency };
      resetConnectionFigures(ctx);
      ctx.renderDashboard();
      ctx.toast(ctx.translate('toast.service_unreachable'), 'error');
    }

    return {
      /** @param {unknown} failure */
      failed(failure) {
        if (lost !== null) return;
        const kind = readFailureKind(failure);
        if (kind === 'silent') {
          if (ctx.getAppState().serviceSilent) return;
          ctx.updateAppState({ serviceSilent: true });
          ctx.renderDashboard();
          ctx.toast(ctx.translate('dashboard.not_responding'), 'error');
          return;
        }
        failures += 1;
        if (kind === 'refused' || failures === FAILED_READS_UNTIL_LOST) loseConnection();
      },
      /** A read answered: the count starts again. Tells whether the connection is shown as lost. */
      answered() {
        failures = 0;
        if (ctx.getAppState().serviceSilent) {
          ctx.updateAppState({ serviceSilent: false });
          ctx.renderDashboard();
        }
        return lost !== null;
      },
      /**
       * The tunnel is up after all: the connection as it was shown before,
       * from the start the status names when it names one.
       * @param {unknown} status
       */
      restore(status) {
        if (lost === null) return;
        const since = connectedSince(/** @type {any} */ (status));
        ctx.updateAppState({ vpnState: 'connected', ...lost, connectedAt: since ?? lost.connectedAt ?? ctx.now() });
        lost = null;
        ctx.renderDashboard();
      },
    };
  }

  /**
   * A poller saw the tunnel connected while the page still said connecting:
   * a connection whose start is known was being made again by the service
   * and carries on; any other connect is completed here, for the selected
   * server.
   * @param {unknown} status
   */
  function connectedInPoller(status) {
    if (ctx.getAppState().connectedAt != null) {
      ctx.updateAppState({ vpnState: 'connected' });
      ctx.renderDashboard();
      return;
    }
    const server = ctx.getAppState().selectedServer;
    ctx.updateAppState({
      vpnState: 'connected',
      connectedAt: connectedSince(/** @type {any} */ (status)) ?? ctx.now(),
      publicIP: server?.ip_address || '—',
      latency: null,
    });
    ctx.renderDashboard();
    if (server) void ctx.session.registerSession(server);
  }

  /** The tunnel went down while a poller watched it. */
  function tunnelDown() {
    slot.stop();
    // Started before the reset: it reads the totals at once.
    void ctx.session.deregisterSession();
    resetConnectionFigures(ctx);
    ctx.renderDashboard();
  }

  /**
   * The state of a poller's answer, in the page: a tunnel seen up again after
   * its service was out of reach is shown connected again, one that the page
   * still shows connecting is connected now.
   * @param {ReturnType<typeof readWatch>} watch
   * @param {boolean} wasLost
   * @param {unknown} status
   */
  function stillConnected(watch, wasLost, status) {
    if (wasLost) watch.restore(status);
    else if (ctx.getAppState().vpnState === 'connecting') connectedInPoller(status);
  }

  /**
   * The service is making the connection again (its server was lost): shown
   * as connecting, with the connection's start kept so its duration runs on,
   * and no latency until the tunnel carries again.
   * @param {ReturnType<typeof readWatch>} watch
   * @param {boolean} wasLost
   * @param {unknown} status
   */
  function reconnecting(watch, wasLost, status) {
    if (wasLost) watch.restore(status);
    if (ctx.getAppState().vpnState !== 'connected') return;
    ctx.updateAppState({ vpnState: 'connecting', latency: null });
    ctx.renderDashboard();
    // The panel stays in view while connecting: its latency goes too.
    ctx.renderTrafficPanel();
  }

  // One command per tick: the service's status record carries the state, the
  // traffic counters and the delay it measured through the tunnel together.
  function startEnginePoller() {
    const watch = readWatch();
    slot.start('engine poller', async (live) => {
      const read = await answerOrFailure(commands.vpnStatus);
      if (!live()) return;
      if ('failure' in read) return watch.failed(read.failure);
      const status = read.answer;
      const wasLost = watch.answered();
      if (isDown(status)) {
        tunnelDown();
        const message = statusMessage(status);
        if (message && !wasLost) ctx.toast(shownFailure(ctx, message), 'error');
        return;
      }
      if (stateIs(status, 'connecting')) return reconnecting(watch, wasLost, status);
      if (!stateIs(status, 'connected')) return;
      stillConnected(watch, wasLost, status);
      ctx.updateAppState({ traffic: engineTraffic(status), latency: measuredLatency(status.latency_ms), ...protocolShown(status) });
      ctx.renderTrafficPanel();
    }, periods.enginePollMs);
  }

  /**
   * Speed from two byte counters one period apart; a counter that fell (a
   * restarted tunnel) gives 0, and so does the first sample.
   * @param {number} previous
   * @param {number} current
   */
  function speed(previous, current) {
    if (!previous) return 0;
    return Math.max(0, Math.round((current - previous) / (periods.openvpnPollMs / 1000)));
  }

  function startOpenvpnPoller() {
    const watch = readWatch();
    slot.start('OpenVPN poller', async (live) => {
      const read = await answerOrFailure(commands.ovpnStatus);
      if (!live()) return;
      if ('failure' in read) return watch.failed(read.failure);
      const status = read.answer;
      const wasLost = watch.answered();
      if (isDown(status)) {
        tunnelDown();
        if (!wasLost) ctx.toast(statusMessage(status) || ctx.translate('dashboard.disconnected'), 'info');
        return;
      }
      if (stateIs(status, 'connecting')) return reconnecting(watch, wasLost, status);
      if (!stateIs(status, 'connected')) return;
      const previous = ctx.getAppState().traffic;
      const sent = byteFigure(status.traffic?.bytes_sent);
      const received = byteFigure(status.traffic?.bytes_received);
      ctx.updateAppState({
        traffic: {
          uploadSpeed: speed(previous.totalSent, sent),
          downloadSpeed: speed(previous.totalReceived, received),
          totalSent: sent,
          totalReceived: received,
        },
      });
      stillConnected(watch, wasLost, status);
      ctx.renderTrafficPanel();
    }, periods.openvpnPollMs);
  }

  /** @param {EngineLoopRequest} request */
  function startEngineConnectingLoop({ server, address, displayName, form }) {
    const watch = readWatch();
    slot.start('engine connecting loop', async (live) => {
      const read = await answerOrFailure(commands.singboxStatus);
      if (!live()) return;
      if ('failure' in read) return watch.failed(read.failure);
      const status = read.answer;
      const wasLost = watch.answered();
      if (stateIs(status, 'connected')) {
        slot.stop();
        showConnected(ctx, server, address, displayName);
        if (form === 'connect') void ctx.session.registerSession(server);
        startEnginePoller();
      } else if (isDown(status)) {
        slot.stop();
        // The page has said already that the connect came to nothing.
        if (wasLost) return;
        const raw = statusFailureText(ctx, status);
        const text = form === 'connect' ? shownFailure(ctx, raw) : raw;
        showNotConnected(ctx, text);
        if (form === 'connect') void repair(text);
      }
    }, periods.connectingMs);
  }

  /** @param {OpenvpnLoopRequest} request */
  function startOpenvpnConnectingLoop({ server, form }) {
    const watch = readWatch();
    slot.start('OpenVPN connecting loop', async (live) => {
      const read = await answerOrFailure(commands.ovpnStatus);
      if (!live()) return;
      if ('failure' in read) return watch.failed(read.failure);
      const status = read.answer;
      const wasLost = watch.answered();
      if (stateIs(status, 'connected')) {
        slot.stop();
        showConnected(ctx, server, openvpnAddress(status, server), 'OpenVPN');
        void ctx.session.registerSession(server);
        startOpenvpnPoller();
      } else if (isDown(status)) {
        slot.stop();
        commands.ovpnDisconnect().catch(() => undefined);
        if (wasLost) return;
        const text = statusFailureText(ctx, status);
        showNotConnected(ctx, text);
        if (form === 'connect') void repair(text);
      }
    }, periods.connectingMs);
  }

  return {
    startEnginePoller,
    startOpenvpnPoller,
    startEngineConnectingLoop,
    startOpenvpnConnectingLoop,
  };
}

/** @typedef {ReturnType<typeof createPollers>} Pollers */
