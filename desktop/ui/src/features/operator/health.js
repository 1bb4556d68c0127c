// The dashboard's quick actions and the system health check with its
// overlay. The backend's health and messaging-bot endpoints are asked
// directly with the web view's fetch, never through the desktop bridge.
import { getApiBase } from '../../api/endpoints.js';
import { getAuthToken } from '../../api/request.js';
import { getAdminStats, getEmailProviders } from '../../api/rest.js';
import { checkPublicIp } from '../../bridge.js';
import { translate } from '../../i18n/index.js';
import { switchPage, navItemOf } from '../../ui/navigation.js';
import { el } from '../../ui/page-rules.js';
import { toast } from '../../ui/toast.js';
import { enabledTotals, figure } from './figures.js';
import { byId, firstText, textOf } from './parts.js';
import { startAddUser } from './users.js';

/** Wait between showing the users page and starting its add-user flow. */
export const ADD_USER_DELAY_MS = 300;
export const GOOD_VERDICT = '✅ Tất cả dịch vụ hoạt động bình thường!';
export const BAD_VERDICT = '⚠️ Một số dịch vụ cần kiểm tra';

/** @param {number} status */
const isSuccess = (status) => status >= 200 && status < 300;

/** @typedef {{ glyph: '✅' | '⚠️' | '❌', name: string, detail: string }} HealthRow */

async function apiServerRow() {
  const started = performance.now();
  try {
    const answer = await fetch(`${getApiBase()}/health`);
    const elapsed = Math.round(performance.now() - started);
    if (!isSuccess(answer.status)) return { glyph: '⚠️', name: '🌐 API Server', detail: `HTTP ${answer.status}` };
    const body = await answer.json().catch(() => null);
    return { glyph: '✅', name: '🌐 API Server', detail: `OK (${elapsed}ms) v${firstText('?', body?.version)}` };
  } catch {
    return { glyph: '❌', name: '🌐 API Server', detail: 'Unreachable' };
  }
}

async function publicIpRow() {
  try {
    return { glyph: '✅', name: '🔗 Public IP', detail: firstText('Unknown', await checkPublicIp()) };
  } catch {
    return { glyph: '⚠️', name: '🔗 Public IP', detail: 'Cannot detect' };
  }
}

async function emailRow() {
  const name = '📧 Email SMTP';
  try {
    const providers = await getEmailProviders();
    if (!Array.isArray(providers)) return null;
    const { enabled, remaining } = enabledTotals(providers);
    const names = enabled.map((p) => textOf(p?.name)).join(', ') || 'none';
    return { glyph: enabled.length > 0 ? '✅' : '⚠️', name, detail: `${enabled.length} active (${names}), ${remaining} remaining` };
  } catch {
    return { glyph: '⚠️', name, detail: 'Cannot check' };
  }
}

async function telegramRow() {
  const name = '🤖 Telegram Bot';
  try {
    const token = getAuthToken();
    const answer = await fetch(`${getApiBase()}/admin/telegram/info`, token ? { headers: { Authorization: `Bearer ${token}` } } : {});
    if (!isSuccess(answer.status)) return { glyph: '⚠️', name, detail: 'Not configured' };
    const body = await answer.json().catch(() => null);
    return { glyph: '✅', name, detail: `@${firstText('connected', body?.data?.username)}` };
  } catch {
    return { glyph: '⚠️', name, detail: 'Cannot check' };
  }
}

async function databaseRow() {
  try {
    const stats = /** @type {any} */ (await getAdminStats());
    if (!stats) return null;
    return { glyph: '✅', name: '🗄️ Database', detail: `${figure(stats.users)} users, ${figure(stats.online_servers)} servers online` };
  } catch {
    return { glyph: '❌', name: '🗄️ Database', detail: 'Query failed' };
  }
}

async function vpnServersRow() {
  const name = '🛡️ VPN Servers';
  try {
    const stats = /** @type {any} */ (await getAdminStats());
    if (!stats) return null;
    const online = figure(stats.online_servers);
    return { glyph: online > 0 ? '✅' : '⚠️', name, detail: `${online} online, ${figure(stats.active_connections)} active connections` };
  } catch {
    return { glyph: '⚠️', name, detail: 'Cannot check' };
  }
}

/** The six checks, in the order they run. */
const CHECKS = [apiServerRow, publicIpRow, emailRow, telegramRow, databaseRow, vpnServersRow];

/**
 * Runs every check, one after the other.
 * @returns {Promise<HealthRow[]>}
 */
export async function runHealthChecks() {
  /** @type {HealthRow[]} */
  const rows = [];
  for (const check of CHECKS) {
    const result = /** @type {HealthRow | null} */ (await check());
    if (result) rows.push(result);
  }
  return rows;
}

/**
 * The overlay with the rows and the verdict.
 * @param {HealthRow[]} rows
 */
function showHealthOverlay(rows) {
  byId('admin-health-overlay')?.remove();
  const good = rows.every((r) => r.glyph === '✅');
  const verdict = el('div', { className: 'admin-health-verdict', text: good ? GOOD_VERDICT : BAD_VERDICT });
  verdict.style.color = good ? '#22c55e' : '#f59e0b';
  const overlay = el('div', { className: 'admin-overlay' });
  overlay.id = 'admin-health-overlay';
  const close = () => overlay.remove();
  overlay.append(el('div', { className: 'admin-overlay-card' },
    el('h3', { text: '🔍 System Health Check' }),
    ...rows.map((r) => el('div', { className: 'admin-health-row' },
      el('span', { className: 'admin-health-glyph', text: r.glyph }),
      el('span', { className: 'admin-health-name', text: r.name }),
      el('span', { className: 'admin-health-detail', text: r.detail }))),
    verdict,
    el('button', { className: 'btn-secondary btn-sm admin-health-close', text: 'Close', onClick: close })));
  overlay.addEventListener('click', (event) => {
    if (event.target === overlay) close();
  });
  document.body.append(overlay);
}

/** The system health check. */
export async function checkSystemHealth() {
  toast(`🔍 ${translate('health.checking_system')}`, 'info');
  showHealthOverlay(await runHealthChecks());
}

/** The API health quick action. */
export async function checkApiHealth() {
  toast(`🔍 ${translate('health.checking_api')}`, 'info');
  try {
    const answer = await fetch(`${getApiBase()}/health`);
    if (isSuccess(answer.status)) toast(`✅ ${translate('health.api_ok')}`, 'success');
    else toast(`⚠️ API trả về status ${answer.status}`, 'error');
  } catch {
    toast(`❌ ${translate('health.api_error')}`, 'error');
  }
}

/** Wires the four quick actions. */
export function wireQuickActions() {
  byId('admin-qa-check-conn')?.addEventListener('click', () => void checkSystemHealth());
  byId('admin-qa-ai-chat')?.addEventListener('click', () => switchPage('ai', navItemOf('ai')));
  byId('admin-qa-add-user')?.addEventListener('click', () => {
    switchPage('admin-users', byId('nav-admin'));
    setTimeout(() => void startAddUser(), ADD_USER_DELAY_MS);
  });
  byId('admin-qa-api-health')?.addEventListener('click', () => void checkApiHealth());
}
