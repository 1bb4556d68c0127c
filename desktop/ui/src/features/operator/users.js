// The users page: pages of 15 with search, the edit dialog, status and
// operator role, passwords, deletion and adding a user.
import {
  createAdminUser, deleteAdminUser, getAdminUsers, setAdminUserPassword, toggleAdminUserRole, toggleAdminUserStatus,
} from '../../api/rest.js';
import { translate } from '../../i18n/index.js';
import { getAppState } from '../../state.js';
import { el, fill } from '../../ui/page-rules.js';
import { toast } from '../../ui/toast.js';
import { localizedPlanName } from '../account/plan-name.js';
import { tierTexts } from '../plans/tiers.js';
import { askPassword } from './dialogs.js';
import { box, byId, dateText, firstText, initial, reloadDashboard, renderList, row, runChange, showLoading, startLoad, textOf } from './parts.js';
import { openEditDialog } from './user-dialog.js';

export const PAGE_SIZE = 15;
/** Page buttons shown; previous and next reach the pages after them. */
export const PAGE_BUTTONS = 10;
export const SEARCH_DELAY_MS = 300;
export const MIN_PASSWORD = 6;

const state = {
  page: 1,
  search: '',
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  timer: undefined,
  /** @type {Map<string, any>} the loaded users by id */
  users: new Map(),
};

/** @param {unknown} id */
const userOf = (id) => state.users.get(String(id));

/** @param {unknown} status */
const isActive = (status) => status !== 'disabled' && status !== 'inactive';

/**
 * The plan of a user's first subscription, in either spelling.
 * @param {any} user
 */
function planName(user) {
  const upper = Array.isArray(user?.Subscriptions) ? user.Subscriptions : null;
  const lower = Array.isArray(user?.subscriptions) ? user.subscriptions : null;
  const list = upper ?? lower ?? [];
  if (list.length === 0) return tierTexts[0].name;
  return localizedPlanName(upper ? list[0]?.Plan : list[0]?.plan);
}

/** @param {any} user */
function userRow(user) {
  const id = user?.id;
  const active = isActive(user?.status);
  const admin = user?.is_admin === true;
  const language = textOf(user?.language);
  const country = textOf(user?.country);
  /** @type {[string, string][]} */
  const badges = [];
  if (admin) badges.push(['⭐ Admin', 'admin']);
  badges.push(active ? ['✅ Active', 'active'] : ['🚫 Inactive', 'inactive']);
  badges.push([planName(user), 'plan']);
  if (language !== '') badges.push([`🌐 ${language.toUpperCase()}`, 'plan']);
  if (country !== '') badges.push([`📍 ${country}`, 'plan']);
  return row({
    avatar: initial(firstText('', user?.nickname, user?.email)),
    name: firstText('unnamed', user?.nickname),
    meta: `${textOf(user?.email)} · Joined ${dateText(user?.created_at)}`,
    badges,
    actions: [
      { icon: '✏️', title: 'Edit User', onClick: () => adminEditUser(id) },
      { icon: active ? '🚫' : '✅', title: 'Toggle Status', onClick: () => void adminToggleStatus(id) },
      { icon: admin ? '👤' : '⭐', title: 'Toggle Admin', onClick: () => void adminToggleAdmin(id) },
      { icon: '🔑', title: 'Reset Password', onClick: () => void adminResetPwd(id) },
      { icon: '🗑️', title: 'Delete', danger: true, onClick: () => void adminDeleteUser(id) },
    ],
  });
}

/**
 * @param {string} text
 * @param {number} target
 * @param {{ active?: boolean, disabled?: boolean, title?: string }} [options]
 */
function pageButton(text, target, options = {}) {
  const button = el('button', {
    className: `admin-page-btn${options.active ? ' active' : ''}`,
    text,
    disabled: options.disabled,
    data: { page: String(target) },
    onClick: () => adminGoPage(target),
  });
  if (options.title) button.title = options.title;
  return button;
}

/**
 * The page buttons: previous, the first ten pages, next; then the total.
 * @param {number} total
 */
function pagination(total) {
  const pages = Math.ceil(total / PAGE_SIZE);
  /** @type {HTMLElement[]} */
  const parts = [];
  if (pages > 1) {
    parts.push(pageButton('‹', state.page - 1, { disabled: state.page <= 1, title: 'Previous page' }));
    for (let p = 1; p <= Math.min(pages, PAGE_BUTTONS); p += 1) parts.push(pageButton(String(p), p, { active: p === state.page }));
    parts.push(pageButton('›', state.page + 1, { disabled: state.page >= pages, title: 'Next page' }));
  }
  parts.push(el('span', { className: 'admin-page-info', text: `${total} users` }));
  return parts;
}

/** Loads the current page of users. */
export async function loadAdminUsers() {
  showLoading('admin-user-list');
  const data = /** @type {any} */ (await getAdminUsers(state.page, PAGE_SIZE, state.search));
  const users = Array.isArray(data?.users) ? data.users : Array.isArray(data) ? data : [];
  const total = typeof data?.total === 'number' && Number.isFinite(data.total) ? data.total : users.length;
  state.users = new Map(users.map((/** @type {any} */ u) => [String(u?.id), u]));
  renderList('admin-user-list', () => (users.length === 0 ? [box('👤', translate('admin.no_users'))] : users.map(userRow)));
  fill(byId('admin-user-pagination'), ...pagination(total));
}

const reloadUsers = () => startLoad(loadAdminUsers);
const reloadUsersAndDashboard = () => {
  reloadUsers();
  startLoad(reloadDashboard);
};

/**
 * Shows a page of users.
 * @param {unknown} page
 */
export function adminGoPage(page) {
  const number = Number(page);
  if (!Number.isInteger(number) || number < 1) return;
  state.page = number;
  reloadUsers();
}

/** @param {unknown} id */
export function adminEditUser(id) {
  const user = userOf(id);
  if (user) openEditDialog(user, reloadUsers);
}

/** @param {unknown} id */
export function adminToggleStatus(id) {
  if (!userOf(id)) return Promise.resolve(false);
  return runChange(() => toggleAdminUserStatus(userOf(id).id), `✅ ${translate('toast.status_updated')}`, reloadUsersAndDashboard);
}

/**
 * Gives or takes the operator role; taking one's own asks first.
 * @param {unknown} id
 */
export async function adminToggleAdmin(id) {
  const user = userOf(id);
  if (!user) return false;
  const self = getAppState().user;
  const isSelf = self != null && self.id !== undefined && String(self.id) === String(user.id);
  if (isSelf && user.is_admin === true && !globalThis.confirm('Remove your own admin role? You will no longer reach the admin pages.')) return false;
  return runChange(() => toggleAdminUserRole(user.id), `✅ ${translate('toast.admin_role_updated')}`, reloadUsers);
}

/** @param {unknown} id */
export async function adminResetPwd(id) {
  const user = userOf(id);
  if (!user) return false;
  const password = await askPassword('New password (min 6 chars):');
  if (password === null || password.length < MIN_PASSWORD) return false;
  return runChange(() => setAdminUserPassword(user.id, password), `✅ ${translate('toast.password_reset')}`);
}

/** @param {unknown} id */
export async function adminDeleteUser(id) {
  const user = userOf(id);
  if (!user) return false;
  const name = firstText('', user.nickname, user.email);
  if (!globalThis.confirm(`Delete user "${name}"? This cannot be undone.`)) return false;
  return runChange(() => deleteAdminUser(user.id), `✅ ${translate('toast.user_deleted')}`, reloadUsersAndDashboard);
}

/** Adds a user from a nickname, an e-mail address and a password. */
export async function startAddUser() {
  const nickname = globalThis.prompt('Nickname:')?.trim();
  if (!nickname) return false;
  const email = globalThis.prompt('Email:')?.trim();
  if (!email) return false;
  const password = await askPassword('Password (min 6 chars):');
  if (password === null) return false;
  if (password.length < MIN_PASSWORD) {
    toast(translate('admin.password_too_short'), 'error');
    return false;
  }
  return runChange(() => createAdminUser(nickname, email, password), translate('admin.user_created'), reloadUsersAndDashboard);
}

/** Wires the search box and the add button of the users page. */
export function wireManagementControls() {
  const search = /** @type {HTMLInputElement | null} */ (byId('admin-user-search'));
  search?.addEventListener('input', () => {
    clearTimeout(state.timer);
    state.timer = setTimeout(() => {
      state.search = search.value;
      state.page = 1;
      reloadUsers();
    }, SEARCH_DELAY_MS);
  });
  byId('btn-admin-add-user')?.addEventListener('click', () => void startAddUser());
}

/** Forgets the page, the search and the loaded users, at sign-out. */
export function resetUsersPage() {
  clearTimeout(state.timer);
  state.page = 1;
  state.search = '';
  state.users = new Map();
  const search = /** @type {HTMLInputElement | null} */ (byId('admin-user-search'));
  if (search) search.value = '';
}
