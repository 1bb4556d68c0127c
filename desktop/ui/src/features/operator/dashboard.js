// The operator dashboard: the figures, the load of the first servers, the
// two charts of the last days and the e-mail providers; the pending payments
// and the quick actions have files of their own. Each panel fails on its own.
import { getAdminAnalytics, getAdminServers, getAdminStats, getEmailProviders } from '../../api/rest.js';
import { el, fill, setText } from '../../ui/page-rules.js';
import { flagEmoji } from '../../utils.js';
import { drawBarChart } from './chart.js';
import { barPercent, compactNumber, enabledTotals, figure, tokenLimit } from './figures.js';
import { wireConsoleOnce } from './links.js';
import { box, byId, firstText, listOf, textOf } from './parts.js';
import { loadPendingPayments } from './payments.js';

/** How many servers the load panel shows. */
export const LOAD_PANEL_SERVERS = 5;

/** The figures; they stay as last shown when the answer has none. */
async function loadStats() {
  try {
    const stats = /** @type {Record<string, unknown> | undefined} */ (await getAdminStats());
    if (!stats || typeof stats !== 'object') return;
    setText('admin-stat-users', String(figure(stats.users)));
    setText('admin-stat-subs', String(figure(stats.active_subscribers)));
    setText('admin-stat-servers', String(figure(stats.online_servers)));
    setText('admin-stat-sessions', String(figure(stats.active_connections)));
    setText('admin-stat-revenue', `$${(figure(stats.monthly_revenue) / 100).toFixed(0)}`);
    const used = compactNumber(stats.monthly_tokens);
    const limit = tokenLimit(stats.token_limit);
    setText('admin-stat-tokens', used);
    setText('admin-token-used', used);
    setText('admin-token-total', compactNumber(limit));
    const bar = byId('admin-token-bar');
    if (bar) bar.style.width = `${barPercent(stats.monthly_tokens, limit)}%`;
  } catch (error) {
    console.error('[Admin] Failed to load stats:', error);
  }
}

/**
 * A server's load in percent, or null when it has none.
 * @param {unknown} load
 */
const loadOf = (load) => (typeof load === 'number' && Number.isFinite(load) ? Math.min(100, Math.max(0, load)) : null);

/** @param {any} server */
function loadRow(server) {
  const load = loadOf(server?.load);
  const country = textOf(server?.country);
  const flag = firstText('', server?.flag) || flagEmoji(country || 'US');
  const name = firstText('', server?.name).trim().split(/\s+/)[0] || country || 'Server';
  const fillBar = el('div', { className: 'admin-load-bar' });
  fillBar.style.width = `${load ?? 0}%`;
  return el('div', { className: 'admin-load-item' },
    el('span', { className: 'admin-load-flag', text: flag }),
    el('span', { className: 'admin-load-name', text: name }),
    el('div', { className: 'admin-load-track' }, fillBar),
    el('span', { className: 'admin-load-value', text: load === null ? '—' : `${load}%` }));
}

async function loadServerLoad() {
  const panel = byId('admin-server-load');
  try {
    const servers = listOf(await getAdminServers(), 'servers');
    if (servers.length === 0) {
      fill(panel, box('🖥️', 'Chưa có máy chủ'));
      return;
    }
    fill(panel, ...servers.slice(0, LOAD_PANEL_SERVERS).map(loadRow));
  } catch {
    fill(panel, box('❌', 'Lỗi tải'));
  }
}

/**
 * The chart points of a daily list: the month and day of `date` as label.
 * @param {unknown} list
 * @param {(entry: any) => number} value
 */
const pointsOf = (list, value) =>
  (Array.isArray(list) ? list : []).map((entry) => ({ label: textOf(entry?.date).slice(5, 10), value: value(entry) }));

async function loadCharts() {
  try {
    const analytics = /** @type {any} */ (await getAdminAnalytics());
    if (!analytics) return;
    const revenue = pointsOf(analytics.daily_revenue, (entry) => figure(entry?.amount) / 100);
    const users = pointsOf(analytics.daily_users, (entry) => figure(entry?.count));
    drawBarChart(/** @type {HTMLCanvasElement | null} */ (byId('admin-revenue-chart')), revenue, '#22c55e', (max) => `$${max.toFixed(0)}`);
    drawBarChart(/** @type {HTMLCanvasElement | null} */ (byId('admin-users-chart')), users, '#a855f7', (max) => String(max));
  } catch (error) {
    console.error('[Admin] Analytics chart error:', error);
  }
}

/**
 * The colour of a provider's use bar.
 * @param {boolean} enabled
 * @param {number} use percent
 */
export function useColor(enabled, use) {
  if (!enabled) return '#475569';
  if (use > 80) return '#ef4444';
  if (use > 50) return '#f59e0b';
  return '#22c55e';
}

/** @param {any} provider */
function providerRow(provider) {
  const enabled = provider?.enabled === true;
  const sent = figure(provider?.sent_today);
  const limit = figure(provider?.daily_limit);
  const use = Math.round(barPercent(sent, limit));
  const name = textOf(provider?.name);
  const bar = el('div', { className: 'admin-provider-bar' });
  bar.style.width = `${use}%`;
  bar.style.background = useColor(enabled, use);
  return el('div', { className: `admin-provider${enabled ? ' enabled' : ''}` },
    el('span', { className: 'admin-provider-icon', text: name === 'gmail' ? '📧' : '📨' }),
    el('div', { className: 'admin-provider-body' },
      el('div', { className: 'admin-provider-head' },
        el('span', { className: 'admin-provider-dot', text: enabled ? '●' : '○' }),
        el('span', { className: 'admin-provider-name', text: name }),
        el('span', { className: 'admin-provider-user', text: firstText('Not configured', provider?.user) })),
      el('div', { className: 'admin-provider-use' },
        el('div', { className: 'admin-provider-track' }, bar),
        el('span', { className: 'admin-provider-count', text: `${sent}/${limit}` }))),
    el('span', { className: `admin-provider-badge ${enabled ? 'on' : 'off'}`, text: enabled ? 'Active' : 'Off' }));
}

async function loadEmailProviders() {
  const panel = byId('admin-email-providers');
  try {
    const providers = await getEmailProviders();
    if (!Array.isArray(providers)) {
      fill(panel, box('⚠️', 'Failed to load'));
      return;
    }
    const totals = enabledTotals(providers);
    fill(panel, ...providers.map(providerRow),
      el('div', { className: 'admin-provider-summary' },
        'Mode: ', el('b', { text: 'fallback' }), ' · Remaining: ',
        el('span', { className: 'admin-provider-remaining', text: String(totals.remaining) }),
        ` / ${totals.limit} today`));
    setText('admin-email-total-badge', `${totals.remaining}/${totals.limit}`);
  } catch (error) {
    console.error('[Admin] Email providers error:', error);
    fill(panel, box('⚠️', 'Failed to load'));
  }
}

/** Loads the whole dashboard: the figures first, then the panels together. */
export async function loadAdminDashboard() {
  await loadStats();
  for (const panel of [loadServerLoad, loadPendingPayments, loadCharts, loadEmailProviders]) void panel();
  wireConsoleOnce();
}
