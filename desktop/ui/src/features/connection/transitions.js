// The page-state changes that the connect routine, the loops and the prompt
// share: a completed connect, a failed one and a tunnel that went down.
import { NO_TRAFFIC } from './context.js';
import { saysServiceUnreachable, withAccessDeniedReplaced } from './protocols.js';

/** @typedef {import('./context.js').ConnectionContext} ConnectionContext */
/** @typedef {import('../../state.js').ServerListItem} ServerListItem */

/**
 * Shows a completed connect: state, address and protocol, the dashboard,
 * and the success toast. The latency is the service's to measure through
 * the tunnel: none until its status carries one.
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
    latency: null,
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
  ctx.updateAppState({
    vpnState: 'disconnected', connectedAt: null, publicIP: '—', traffic: { ...NO_TRAFFIC }, latency: 0, serviceSilent: false,
  });
}

/**
 * The status record's own message; empty when it has none or something
 * other than a text in its place.
 * @param {unknown} status
 * @returns {string}
 */
export function statusMessage(status) {
  const message = /** @type {{ error_message?: unknown } | null | undefined} */ (status)?.error_message;
  return typeof message === 'string' ? message : '';
}

/**
 * The status record's own message, or "Connection failed".
 * @param {ConnectionContext} ctx
 * @param {{ error_message?: unknown } | null | undefined} status
 */
export function statusFailureText(ctx, status) {
  return statusMessage(status) || ctx.translate('dashboard.connection_failed');
}

/**
 * The address an OpenVPN connection shows: the tunnel's assigned one, else
 * the server's.
 * @param {{ assigned_ip?: unknown } | null | undefined} status
 * @param {ServerListItem} server
 * @returns {string}
 */
export function openvpnAddress(status, server) {
  const assigned = status?.assigned_ip;
  return (typeof assigned === 'string' && assigned) || String(server.ip_address ?? '');
}

/**
 * A failure text with the access-denied advice in place of an operating
 * system refusal.
 * @param {ConnectionContext} ctx
 * @param {string} text
 */
export const shownFailure = (ctx, text) => withAccessDeniedReplaced(text, ctx.translate('toast.win_access_denied'));

/**
 * A connect command's failure as the user sees it: the road's name and the
 * command's text, or, when the VPN service could not be reached, the page's
 * own text saying so.
 * @param {ConnectionContext} ctx
 * @param {'sing-box' | 'OpenVPN'} road
 * @param {string} text
 */
export function commandFailure(ctx, road, text) {
  return saysServiceUnreachable(text) ? ctx.translate('toast.service_unreachable') : `${road}: ${text}`;
}
