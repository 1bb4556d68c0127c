// The page-state changes that the connect routine, the loops and the prompt
// share: a completed connect, a failed one and a tunnel that went down.
import { NO_TRAFFIC } from './context.js';
import { withAccessDeniedReplaced } from './protocols.js';

/** @typedef {import('./context.js').ConnectionContext} ConnectionContext */
/** @typedef {import('../../state.js').ServerListItem} ServerListItem */

/**
 * @param {ServerListItem | null | undefined} server
 * @returns {number} the server list's latency figure, 0 when it has none
 */
export function serverLatency(server) {
  const latency = Number(server?.latency_ms);
  return Number.isFinite(latency) ? latency : 0;
}

/**
 * Shows a completed connect: state, address, latency and protocol, the
 * dashboard, and the success toast.
 * @param {ConnectionContext} ctx
 * @param {ServerListItem} server
 * @param {string} publicIP
 * @param {string} displayName
 */
export function showConnected(ctx, server, publicIP, displayName) {
  ctx.updateAppState({
    vpnState: 'connected',
    connectedAt: ctx.now(),
    publicIP,
    latency: serverLatency(server),
    protocol: displayName,
  });
  ctx.renderDashboard();
  ctx.toast(`✓ ${ctx.translate('dashboard.connected_to')} ${server.name ?? ''}`, 'success');
}

/**
 * Shows a connect that ended without a tunnel; the figures stay as the
 * connect's start left them.
 * @param {ConnectionContext} ctx
 * @param {string} [message] an error toast, when given
 */
export function showNotConnected(ctx, message) {
  ctx.updateAppState({ vpnState: 'disconnected' });
  ctx.renderDashboard();
  if (message !== undefined) ctx.toast(message, 'error');
}

/**
 * Puts every connection figure back to "no connection".
 * @param {ConnectionContext} ctx
 */
export function resetConnectionFigures(ctx) {
  ctx.updateAppState({ vpnState: 'disconnected', connectedAt: null, publicIP: '—', traffic: { ...NO_TRAFFIC }, latency: 0 });
}

/**
 * The status record's own message, or "Connection failed".
 * @param {ConnectionContext} ctx
 * @param {{ error_message?: string | null } | null | undefined} status
 */
export function statusFailureText(ctx, status) {
  return status?.error_message || ctx.translate('dashboard.connection_failed');
}

/**
 * A failure text with the access-denied advice in place of an operating
 * system refusal.
 * @param {ConnectionContext} ctx
 * @param {string} text
 */
export const shownFailure = (ctx, text) => withAccessDeniedReplaced(text, ctx.translate('toast.win_access_denied'));
