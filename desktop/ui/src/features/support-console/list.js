// The conversation list and the header of the selected conversation. An item
// carries only its user id (`data-user-id`); the click listener of the list
// looks the conversation up in the loaded ones.
import { el, fill } from '../../ui/page-rules.js';
import { conversationLabel, headerState, passesFilter, statusBadge, text } from './rules.js';

/** @typedef {import('./rules.js').Conversation} Conversation */

const byId = (/** @type {string} */ id) => document.getElementById(id);

/**
 * Short month, numeric day, hour and minute in the default locale; empty for
 * a time that does not parse.
 * @param {unknown} value
 */
function listTime(value) {
  const date = new Date(text(value));
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

/** @param {Conversation} conversation */
function presenceChips(conversation) {
  const operators = Array.isArray(conversation.active_admins) ? conversation.active_admins : [];
  if (operators.length === 0) return null;
  return el('div', { className: 'conv-presence' }, ...operators.map((operator) => {
    const typing = operator?.is_typing === true;
    const nickname = text(operator?.nickname);
    const chip = el('span', { className: 'conv-presence-chip', text: `${typing ? '✍️' : '👁️'} ${nickname || 'Admin'}` });
    chip.title = `${nickname || text(operator?.email) || 'Admin'}${typing ? ' is typing...' : ' is viewing'}`;
    return chip;
  }));
}

/**
 * @param {Conversation} conversation
 * @param {unknown} operatorId
 * @param {boolean} selected
 */
function conversationItem(conversation, operatorId, selected) {
  const badge = statusBadge(conversation, operatorId);
  const unread = typeof conversation.unread_count === 'number' && conversation.unread_count > 0 ? conversation.unread_count : 0;
  return el('div', { className: `support-conv-item${selected ? ' active' : ''}`, data: { userId: text(conversation.user_id) } },
    el('div', { className: 'conv-top' },
      el('b', { className: 'conv-label', text: conversationLabel(conversation) }),
      el('span', { className: `support-item-status-badge ${badge.classes}`, text: badge.text })),
    el('div', { className: 'conv-last-msg', text: text(conversation.last_message) }),
    presenceChips(conversation),
    el('div', { className: 'conv-meta' },
      el('span', { text: listTime(conversation.last_at) }),
      unread > 0 && el('span', { className: 'conv-badge', text: String(unread) })));
}

/**
 * Renders the conversations that pass the filter, in the backend's order.
 * @param {Conversation[]} conversations
 * @param {string} filter
 * @param {unknown} operatorId
 * @param {string | null} selectedId
 */
export function renderList(conversations, filter, operatorId, selectedId) {
  const shown = conversations.filter((conversation) => passesFilter(conversation, filter, operatorId));
  const count = byId('admin-support-conv-count');
  if (count) count.textContent = String(shown.length);
  if (shown.length === 0) {
    fill(byId('admin-support-convs'), el('div', { className: 'admin-empty', text: 'No conversations found' }));
    return;
  }
  fill(byId('admin-support-convs'), ...shown.map((conversation) =>
    conversationItem(conversation, operatorId, selectedId !== null && text(conversation.user_id) === selectedId)));
}

/**
 * Marks the item of the selected conversation.
 * @param {string | null} selectedId
 */
export function markSelected(selectedId) {
  for (const item of document.querySelectorAll('#admin-support-convs .support-conv-item')) {
    item.classList.toggle('active', selectedId !== null && /** @type {HTMLElement} */ (item).dataset.userId === selectedId);
  }
}

/**
 * The filter buttons: the one of the filter is active.
 * @param {string} filter
 */
export function markFilter(filter) {
  for (const button of document.querySelectorAll('#support-admin-container .support-filter-btn')) {
    button.classList.toggle('active', /** @type {HTMLElement} */ (button).dataset.filter === filter);
  }
}

/** @param {string} id @param {boolean} shown @param {string} [label] */
function showButton(id, shown, label) {
  const button = byId(id);
  if (!button) return;
  button.style.display = shown ? '' : 'none';
  if (label !== undefined) button.textContent = label;
}

/** Hides the transfer list. */
export function hideTransferList() {
  const list = byId('admin-support-transfer-dropdown');
  if (list) list.style.display = 'none';
}

/**
 * The header's assignment text and buttons for a conversation (none: all hidden).
 * @param {Conversation | null | undefined} conversation
 * @param {unknown} operatorId
 */
export function renderHeader(conversation, operatorId) {
  const state = headerState(conversation, operatorId);
  const info = byId('admin-support-chat-assign-info');
  if (info) {
    info.style.display = state ? '' : 'none';
    info.textContent = state ? state.info : '';
    info.style.color = state ? state.color : '';
    info.style.background = state ? state.background : '';
  }
  showButton('admin-support-claim-btn', state?.claim != null, state?.claim ?? undefined);
  showButton('admin-support-transfer-btn', state?.transfer === true);
  showButton('admin-support-close-btn', state?.close === true);
  hideTransferList();
}
