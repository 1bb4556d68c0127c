// The dashboard's connection view: the orb, the hidden connect button, and
// while connected the status panel with speeds, bars, latency and its
// quality mark, address, protocol, totals and duration. The routines only
// read the state; whoever changes it calls them.
import { isDesktop } from '../../bridge.js';
import { translate } from '../../i18n/index.js';
import { getAppState } from '../../state.js';
import { setText, writeText } from '../../ui/page-rules.js';
import { formatBytes, formatDuration, formatRate } from '../../utils.js';
import { durationRuns } from './duration-clock.js';

/** Speed at which a bar is full: 10 MiB/s. */
export const FULL_SCALE_BYTES_PER_SECOND = 10 * 1024 * 1024;

/**
 * @typedef {object} QualityMark
 * @property {number} upToMs highest latency of the mark
 * @property {string} icon
 * @property {string} textKey
 * @property {string} background of `vpn-quality`
 * @property {string} color of `vpn-quality-text`
 */

/** @type {readonly QualityMark[]} */
export const QUALITY_MARKS = Object.freeze([
  { upToMs: 50, icon: '🟢', textKey: 'dashboard.quality_good', background: 'rgba(16,185,129,0.1)', color: 'var(--accent-green)' },
  { upToMs: 150, icon: '🟡', textKey: 'dashboard.quality_fair', background: 'rgba(245,158,11,0.1)', color: 'var(--accent-amber)' },
  { upToMs: Infinity, icon: '🔴', textKey: 'dashboard.quality_poor', background: 'rgba(239,68,68,0.1)', color: '#ef4444' },
]);

/** @param {string} id */
const byId = (id) => document.getElementById(id);

/**
 * @param {number} latency milliseconds
 * @returns {QualityMark}
 */
export function qualityMark(latency) {
  return /** @type {QualityMark} */ (QUALITY_MARKS.find((mark) => latency <= mark.upToMs) ?? QUALITY_MARKS[QUALITY_MARKS.length - 1]);
}

/**
 * A bar's width for a speed: a share of the full scale, never above 100 %.
 * @param {number} bytesPerSecond
 */
export function barWidth(bytesPerSecond) {
  const speed = Number.isFinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0;
  return `${Math.min(100, (speed / FULL_SCALE_BYTES_PER_SECOND) * 100)}%`;
}

/**
 * @typedef {object} ButtonLook
 * @property {string} [text]
 * @property {string} [className]
 * @property {boolean} [disabled]
 */

/**
 * @typedef {object} StateLook
 * @property {string} icon
 * @property {string} captionKey
 * @property {() => ButtonLook} button what the state sets of the button; the rest stays
 * @property {'show' | 'hide' | null} panel null: left as it is
 */

const BUTTON_CLASS = 'btn-primary vpn-connect-btn';

/** @type {Record<string, StateLook>} */
const STATE_LOOKS = {
  disconnected: {
    icon: '🛡️',
    captionKey: 'dashboard.tap_connect',
    button: () => ({
      // In a plain browser Connect downloads the configuration instead.
      text: isDesktop() ? translate('dashboard.connect_btn') : `📥 ${translate('dashboard.download_config')}`,
      className: BUTTON_CLASS,
    }),
    panel: 'hide',
  },
  connecting: {
    icon: '⏳',
    captionKey: 'dashboard.connecting',
    button: () => ({ text: '✕ Cancel', className: BUTTON_CLASS, disabled: false }),
    panel: null,
  },
  connected: {
    icon: '✓',
    captionKey: 'dashboard.connected',
    button: () => ({ text: translate('dashboard.disconnect_btn'), className: `${BUTTON_CLASS} connected`, disabled: false }),
    panel: 'show',
  },
  disconnecting: {
    icon: '⏳',
    captionKey: 'dashboard.disconnecting',
    button: () => ({ disabled: true }),
    panel: null,
  },
};

/** Draws the orb, the button and the status panel for the current state. */
export function renderDashboard() {
  const { vpnState } = getAppState();
  const orb = byId('vpn-orb');
  if (orb) orb.className = `vpn-orb ${vpnState}`;
  const look = Object.hasOwn(STATE_LOOKS, vpnState) ? STATE_LOOKS[vpnState] : undefined;
  if (look === undefined) return;

  setText('vpn-orb-icon', look.icon);
  // A service that took the last status read and gave no answer: the
  // connection is shown as it was, and the caption says why nothing moves.
  const silent = getAppState().serviceSilent && (vpnState === 'connected' || vpnState === 'connecting');
  setText('vpn-orb-state', translate(silent ? 'dashboard.not_responding' : look.captionKey));
  const button = /** @type {HTMLButtonElement | null} */ (byId('vpn-connect-btn'));
  if (button) {
    const { text, className, disabled } = look.button();
    if (text !== undefined) button.textContent = text;
    if (className !== undefined) button.className = className;
    if (disabled !== undefined) button.disabled = disabled;
  }
  const panel = byId('vpn-status-panel');
  if (panel && look.panel !== null) panel.style.display = look.panel === 'show' ? 'block' : 'none';
  if (vpnState === 'connected') renderTrafficPanel();
}

/** Writes the figures of the status panel from the current state. */
export function renderTrafficPanel() {
  const { traffic, latency, publicIP, protocol } = getAppState();
  setText('vpn-upload', formatRate(traffic.uploadSpeed));
  setText('vpn-download', formatRate(traffic.downloadSpeed));
  setText('vpn-latency', latency === null ? '—' : `${latency} ms`);
  setText('vpn-public-ip', publicIP);
  setText('vpn-active-protocol', protocol);
  setText('vpn-total-traffic', formatBytes(traffic.totalSent + traffic.totalReceived));

  const uploadBar = byId('vpn-upload-bar');
  if (uploadBar) uploadBar.style.width = barWidth(traffic.uploadSpeed);
  const downloadBar = byId('vpn-download-bar');
  if (downloadBar) downloadBar.style.width = barWidth(traffic.downloadSpeed);

  const quality = byId('vpn-quality');
  const icon = document.querySelector('.vpn-quality-icon');
  const text = byId('vpn-quality-text');
  if (!quality || !icon || !text) return;
  if (latency === null) {
    // No figure measured through the tunnel: no mark either.
    writeText(icon, '');
    writeText(text, '—');
    quality.style.background = '';
    text.style.color = '';
    return;
  }
  const mark = qualityMark(latency);
  writeText(icon, mark.icon);
  writeText(text, translate(mark.textKey));
  quality.style.background = mark.background;
  text.style.color = mark.color;
}

/**
 * Writes the connection's duration while connected, and while the service
 * makes a connection that was up again (connecting with its start kept);
 * otherwise nothing.
 */
export function updateDuration() {
  const { vpnState, connectedAt } = getAppState();
  if (connectedAt == null || !durationRuns({ vpnState, connectedAt })) return;
  setText('vpn-duration', formatDuration(Date.now() - connectedAt));
}
