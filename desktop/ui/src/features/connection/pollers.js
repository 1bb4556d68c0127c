// The loops that watch the tunnel, each the repeating timer in the one slot:
// a connecting loop until the tunnel is up or has failed, then a status
// poller while it is up. The desktop sends the page no events, so these are
// the page's only source of tunnel status. A status read that fails is
// counted: a few in a row mean the service is gone, and the page says so
// instead of showing a connection nothing carries; the loop keeps asking,
// and a read that finds the tunnel up again brings the connection back.
import { stateIs } from './protocols.js';
import {
  openvpnAddress, resetConnectionFigures, serverLatency, shownFailure, showConnected, showNotConnected, statusFailureText, statusMessage,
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

/** Status reads that fail in a row before the connection is shown as lost: about 9 s at the engine's period. */
export const FAILED_READS_UNTIL_LOST = 3;

/** Whether a status record says the tunnel is gone. */
const isDown = (/** @type {{ state?: unknown }} */ status) => stateIs(status, 'disconnected') || stateIs(status, 'error');

/**
 * A command's answer, or undefined when it failed.
 * @template T
 * @param {() => Promise<T>} call
 * @returns {Promise<T | undefined>}
 */
async function answerOrNothing(call) {
  try {
    return await call();
  } catch {
    return undefined;
  }
}

/**
 * What the page showed of a connection when its service went out of reach,
 * put back when a read finds the tunnel up again.
 * @typedef {Pick<import('../../state.js').AppState, 'connectedAt' | 'publicIP' | 'latency'>} LostConnection
 */


/**
 * @param {ConnectionContext} ctx
 * @param {(failureText: string) => unknown} autoRepair started, not awaited, after a failed connect
 */
export function createPollers(ctx, autoRepair) {
  const { commands, slot, periods } = ctx;
  const repair = autoRepair;

  /**
   * The failed status reads of one loop; every loop starts with its own.
   * At the count the connection is shown as lost: no state, no clock, no
   * figures, and a toast that the service is out of reach.
   */
  function readWatch() {
    let failures = 0;
    /** @type {LostConnection | null} */
    let lost = null;
    return {
      failed() {
        failures += 1;
        if (failures !== FAILED_READS_UNTIL_LOST) return;
        const { connectedAt, publicIP, latency } = ctx.getAppState();
        lost = { connectedAt, publicIP, latency };
        resetConnectionFigures(ctx);
        ctx.renderDashboard();
        ctx.toast(ctx.translate('toast.service_unreachable'), 'error');
      },
      /** A read answered: the count starts again. Tells whether the connection is shown as lost. */
      answered() {
        failures = 0;
        return lost !== null;
      },
      /** The tunnel is up after all: the connection as it was shown before. */
      restore() {
        if (lost === null) return;
        ctx.updateAppState({ vpnState: 'connected', ...lost, connectedAt: lost.connectedAt ?? ctx.now() });
        lost = null;
        ctx.renderDashboard();
      },
    };
  }

  /**
   * A poller saw the tunnel connected while the page still said connecting:
   * the connect is completed here, for the selected server.
   */
  function completeConnectInPoller() {
    const server = ctx.getAppState().selectedServer;
    ctx.updateAppState({
      vpnState: 'connected',
      connectedAt: ctx.now(),
      publicIP: server?.ip_address || '—',
      latency: serverLatency(server),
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
   * still shows connecting is completed.
   * @param {ReturnType<typeof readWatch>} watch
   * @param {boolean} wasLost
   */
  function stillConnected(watch, wasLost) {
    if (wasLost) watch.restore();
    else if (ctx.getAppState().vpnState === 'connecting') completeConnectInPoller();
  }

  // One command per tick: the service's status record carries the state and
  // the traffic counters together.
  function startEnginePoller() {
    const watch = readWatch();
    slot.start('engine poller', async (live) => {
      const status = await answerOrNothing(commands.vpnStatus);
      if (!live()) return;
      if (status === undefined) return watch.failed();
      const wasLost = watch.answered();
      if (isDown(status)) {
        tunnelDown();
        const message = statusMessage(status);
        if (message && !wasLost) ctx.toast(shownFailure(ctx, message), 'error');
        return;
      }
      if (!stateIs(status, 'connected')) return;
      stillConnected(watch, wasLost);
      ctx.updateAppState({ traffic: engineTraffic(status) });
      if (ctx.probeLatency) {
        const latency = await ctx.probeLatency();
        if (!live()) return;
        if (latency !== null) ctx.updateAppState({ latency });
      }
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
      const status = await answerOrNothing(commands.ovpnStatus);
      if (!live()) return;
      if (status === undefined) return watch.failed();
      const wasLost = watch.answered();
      if (isDown(status)) {
        tunnelDown();
        if (!wasLost) ctx.toast(statusMessage(status) || ctx.translate('dashboard.disconnected'), 'info');
        return;
      }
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
      stillConnected(watch, wasLost);
      ctx.renderTrafficPanel();
    }, periods.openvpnPollMs);
  }

  /** @param {EngineLoopRequest} request */
  function startEngineConnectingLoop({ server, address, displayName, form }) {
    const watch = readWatch();
    slot.start('engine connecting loop', async (live) => {
      const status = await answerOrNothing(commands.singboxStatus);
      if (!live()) return;
      if (status === undefined) return watch.failed();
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
      const status = await answerOrNothing(commands.ovpnStatus);
      if (!live()) return;
      if (status === undefined) return watch.failed();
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
