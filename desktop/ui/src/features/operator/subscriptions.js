// The subscriptions page and the active connections page.
import { cancelAdminSubscription, getAdminSessions, getAdminSubscriptions } from '../../api/rest.js';
import { translate } from '../../i18n/index.js';
import { localizedPlanName } from '../account/plan-name.js';
import { box, dateText, firstText, initial, listOf, reloadDashboard, renderList, row, runChange, showLoading, startLoad, textOf } from './parts.js';

/** @type {Map<string, any>} the loaded subscriptions by id */
let subscriptions = new Map();

/**
 * Avatar and name of the user of a subscription or a connection.
 * @param {any} record
 */
function person(record) {
  const user = record?.User ?? record?.user;
  return { avatar: initial(firstText('', user?.nickname)), name: firstText('Unknown', user?.nickname, user?.email) };
}

/** @param {any} sub */
function subscriptionRow(sub) {
  const id = sub?.id;
  const active = sub?.status === 'active';
  return row({
    ...person(sub),
    meta: `${localizedPlanName(sub?.Plan ?? sub?.plan)} · Expires ${dateText(sub?.expires_at, '—')}`,
    badges: [active ? ['✅ Active', 'active'] : [`❌ ${firstText('expired', sub?.status)}`, 'inactive']],
    actions: active ? [{ icon: '🚫', title: 'Cancel', danger: true, onClick: () => void adminCancelSub(id) }] : [],
  });
}

/** Loads the subscription list. */
export async function loadAdminSubs() {
  showLoading('admin-sub-list');
  const list = listOf(await getAdminSubscriptions(), 'subscriptions');
  subscriptions = new Map(list.map((s) => [String(s?.id), s]));
  renderList('admin-sub-list', () => (list.length === 0 ? [box('⭐', 'No subscriptions')] : list.map(subscriptionRow)));
}

/** @param {unknown} id */
export async function adminCancelSub(id) {
  const sub = subscriptions.get(String(id));
  if (!sub) return false;
  if (!globalThis.confirm('Cancel this subscription?')) return false;
  return runChange(() => cancelAdminSubscription(sub.id), `✅ ${translate('toast.sub_cancelled')}`, () => {
    startLoad(loadAdminSubs);
    startLoad(reloadDashboard);
  });
}

/**
 * Time since a start as hours, minutes and seconds, two digits each.
 * @param {unknown} since
 * @param {number} [now]
 */
export function elapsedText(since, now = Date.now()) {
  const start = new Date(textOf(since)).getTime();
  if (Number.isNaN(start)) return '—';
  const seconds = Math.max(0, Math.floor((now - start) / 1000));
  const two = (/** @type {number} */ n) => String(n).padStart(2, '0');
  return `${two(Math.floor(seconds / 3600))}:${two(Math.floor((seconds % 3600) / 60))}:${two(seconds % 60)}`;
}

/** @param {any} session */
function sessionRow(session) {
  const server = session?.Server ?? session?.server;
  return row({
    ...person(session),
    meta: `${firstText('Server', server?.name)} · ${textOf(session?.protocol)} · ${elapsedText(session?.connected_at)}`,
    badges: [['🟢 Connected', 'online'], [textOf(session?.client_ip), 'plan']],
  });
}

/** Loads the active connections. */
export async function loadAdminSessions() {
  showLoading('admin-session-list');
  const list = listOf(await getAdminSessions(), 'sessions');
  renderList('admin-session-list', () => (list.length === 0 ? [box('🔗', 'No active sessions')] : list.map(sessionRow)));
}

/** Forgets the loaded subscriptions, at sign-out. */
export function resetSubscriptionsPage() {
  subscriptions = new Map();
}
