// Loading and showing: the conversation list with its refresh, the selected
// conversation's messages, the filter, the input mode, and the operator's
// presence and typing reports.
import { getAdminSupportConversations, getAdminSupportMessages, setAdminSupportPresence } from '../../api/rest.js';
import { el, fill } from '../../ui/page-rules.js';
import { markFilter, markSelected, renderHeader, renderList } from './list.js';
import { messageElement, noMessages } from './messages.js';
import { conversationLabel, isRecord, text } from './rules.js';
import { byId, consoleActive, consoleState, operatorId, PRESENCE_MS, REFRESH_MS, selectedConversation, TYPING_IDLE_MS } from './state.js';

/** @typedef {(receipt: import('./receipt.js').Receipt, customerId: string) => unknown} MatchOperation */

/** The receipt match, set by the actions (they depend on this module). */
let matchReceipt = /** @type {MatchOperation} */ (() => undefined);

/** @param {MatchOperation} operation */
export function setReceiptMatch(operation) {
  matchReceipt = operation;
}

/** Renders the list from the loaded conversations (no request). */
export function showList() {
  renderList(consoleState.conversations, consoleState.filter, operatorId(), consoleState.selected);
}

/** Loads the conversations; a failed answer leaves everything as it was. */
export async function loadConversations() {
  const generation = consoleState.generation;
  const answer = await getAdminSupportConversations();
  if (generation !== consoleState.generation) return;
  if (answer.code !== 0 || !isRecord(answer.data)) return;
  const list = /** @type {{ conversations?: unknown }} */ (answer.data).conversations;
  consoleState.conversations = /** @type {import('./rules.js').Conversation[]} */ (Array.isArray(list) ? list.filter(isRecord) : []);
  showList();
  startRefresh();
}

function startRefresh() {
  if (consoleState.refreshTimer !== null) clearInterval(consoleState.refreshTimer);
  consoleState.refreshTimer = setInterval(() => {
    if (!consoleActive()) return;
    void loadConversations();
    if (consoleState.selected !== null) void loadMessages(consoleState.selected);
  }, REFRESH_MS);
}

/**
 * Loads and shows a conversation's messages, only while it is the selected
 * one; an answer for a conversation no longer selected is dropped.
 * @param {string} userId
 */
export async function loadMessages(userId) {
  if (consoleState.selected !== userId) return;
  const generation = consoleState.generation;
  const answer = await getAdminSupportMessages(userId);
  if (generation !== consoleState.generation || consoleState.selected !== userId) return;
  if (answer.code !== 0 || !isRecord(answer.data)) return;
  const list = /** @type {{ messages?: unknown }} */ (answer.data).messages;
  const messages = Array.isArray(list) ? list.filter(isRecord) : [];
  const container = byId('admin-support-messages');
  if (messages.length === 0) {
    fill(container, noMessages());
    return;
  }
  const match = (/** @type {import('./receipt.js').Receipt} */ receipt) => matchReceipt(receipt, userId);
  fill(container, ...messages.map((message) => messageElement(message, match)));
  if (container) container.scrollTop = container.scrollHeight;
}

/**
 * Sets the filter and renders the list again from the loaded conversations.
 * @param {unknown} filter
 */
export function setFilter(filter) {
  consoleState.filter = text(filter);
  markFilter(consoleState.filter);
  showList();
}

/**
 * Public reply or internal note.
 * @param {unknown} mode
 */
export function setInputMode(mode) {
  consoleState.mode = mode === 'internal' ? 'internal' : 'public';
  const internal = consoleState.mode === 'internal';
  const styleButton = (/** @type {string} */ id, /** @type {boolean} */ active, /** @type {string} */ activeBackground) => {
    const button = byId(id);
    if (!button) return;
    button.classList.toggle('active', active);
    button.style.color = active ? '#fff' : 'var(--text-secondary)';
    button.style.background = active ? activeBackground : 'rgba(255, 255, 255, 0.06)';
  };
  styleButton('btn-desktop-mode-public', !internal, 'var(--primary-color)');
  styleButton('btn-desktop-mode-internal', internal, '#f59e0b');
  const input = /** @type {HTMLTextAreaElement | null} */ (byId('admin-support-input'));
  if (!input) return;
  input.style.border = internal ? '1px dashed #f59e0b' : '1px solid var(--border-color)';
  input.placeholder = internal ? "Type internal note (Customer won't see this)..." : 'Type reply in English/Vietnamese...';
}

/**
 * Selects a conversation: the header, the input bar, its messages, then the
 * presence reports. The label shown is the loaded conversation's; the given
 * one serves only for a conversation the list does not hold.
 * @param {unknown} userId
 * @param {unknown} [label]
 */
export async function selectConversation(userId, label) {
  const id = text(userId);
  if (id === '') return;
  consoleState.selected = id;
  setInputMode('public');
  const conversation = selectedConversation();
  const info = byId('admin-chat-user-info');
  if (info) info.textContent = `Chat with ${conversation ? conversationLabel(conversation) : text(label)}`;
  const bar = byId('admin-support-input-bar');
  if (bar) bar.style.display = 'flex';
  markSelected(id);
  renderHeader(conversation, operatorId());
  // The previous customer's thread must not stand under this header.
  fill(byId('admin-support-messages'));
  showPresence([]);
  const generation = consoleState.generation;
  await loadMessages(id);
  if (generation === consoleState.generation && consoleState.selected === id) startPresence();
}

function startPresence() {
  stopPresence();
  consoleState.typing = false;
  void reportPresence();
  consoleState.presenceTimer = setInterval(() => {
    if (!consoleActive() || consoleState.selected === null) {
      stopPresence();
      return;
    }
    void reportPresence();
  }, PRESENCE_MS);
}

export function stopPresence() {
  if (consoleState.presenceTimer !== null) clearInterval(consoleState.presenceTimer);
  consoleState.presenceTimer = null;
}

/** Stops the typing idle timer; the flag stays as it is. */
export function stopTypingTimer() {
  if (consoleState.typingTimer !== null) clearTimeout(consoleState.typingTimer);
  consoleState.typingTimer = null;
}

export function stopRefresh() {
  if (consoleState.refreshTimer !== null) clearInterval(consoleState.refreshTimer);
  consoleState.refreshTimer = null;
}

/**
 * The customer's typing line and the chips of the operators present.
 * @param {Record<string, unknown>[]} presences
 */
function showPresence(presences) {
  const typing = byId('admin-support-typing-status');
  const customerTyping = presences.some((p) => p.role === 'user' && p.is_typing === true);
  if (typing) typing.style.display = customerTyping ? 'inline-block' : 'none';
  const operators = presences.filter((p) => p.role === 'admin');
  const viewing = byId('admin-support-viewing-admins');
  if (operators.length === 0) {
    fill(viewing);
    return;
  }
  const label = el('b', { className: 'presence-label', text: 'Admins:' });
  label.style.color = 'var(--text-muted)';
  fill(viewing, label, ...operators.map((operator) => {
    const busy = operator.is_typing === true;
    const nickname = text(operator.nickname);
    const chip = el('span', { className: 'presence-chip', text: `${busy ? '✍️' : '👁️'} ${nickname || 'Admin'}` });
    chip.title = nickname || text(operator.email);
    chip.style.color = busy ? 'var(--primary-color)' : 'var(--text-muted)';
    if (busy) chip.style.fontWeight = 'bold';
    return chip;
  }));
}

/** Reports the operator's presence in the selected conversation and shows who else is there. */
export async function reportPresence() {
  const userId = consoleState.selected;
  if (userId === null) return;
  const generation = consoleState.generation;
  const answer = await setAdminSupportPresence(userId, consoleState.typing);
  if (generation !== consoleState.generation || consoleState.selected !== userId) return;
  if (answer.code !== 0) {
    console.warn('Admin presence heartbeat failed:', answer.message);
    return;
  }
  if (!isRecord(answer.data)) return;
  const list = /** @type {{ active_presences?: unknown }} */ (answer.data).active_presences;
  showPresence(Array.isArray(list) ? list.filter(isRecord) : []);
}

/** An input event in the reply box: typing from the first one, until 3 s without input. */
export function noteTyping() {
  if (consoleState.selected === null) return;
  if (!consoleState.typing) {
    consoleState.typing = true;
    void reportPresence();
  }
  stopTypingTimer();
  consoleState.typingTimer = setTimeout(() => {
    consoleState.typingTimer = null;
    consoleState.typing = false;
    void reportPresence();
  }, TYPING_IDLE_MS);
}

/** The typing flag drops at once (a reply is sent) and is reported. */
export function endTyping() {
  stopTypingTimer();
  consoleState.typing = false;
  void reportPresence();
}
