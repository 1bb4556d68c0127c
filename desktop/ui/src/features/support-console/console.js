// The support console's module, loaded the first time an operator's support
// page asks for it: its controls, its sign-out hook and its operations.
import { onSignOut } from '../../state.js';
import { fill } from '../../ui/page-rules.js';
import {
  claimConversation,
  closeConversation,
  hideTransferListOnOutsideClick,
  matchReceipt,
  sendReply,
  toggleTransferList,
  transferConversation,
} from './actions.js';
import { renderHeader } from './list.js';
import { receiptFrom } from './receipt.js';
import { text } from './rules.js';
import { byId, consoleState } from './state.js';
import {
  loadConversations,
  noteTyping,
  selectConversation,
  setFilter,
  setInputMode,
  setReceiptMatch,
  stopPresence,
  stopRefresh,
  stopTypingTimer,
} from './thread.js';

export {
  claimConversation,
  closeConversation,
  matchReceipt,
  receiptFrom,
  selectConversation,
  sendReply,
  setFilter,
  setInputMode,
  toggleTransferList,
  transferConversation,
};

/**
 * Starts the console while the operator's support page is shown: the list
 * is loaded, and its refresh runs from the first answer.
 */
export function openConsole() {
  return loadConversations();
}

/** Stops the console's timers when the support page is left. */
export function closeConsole() {
  stopRefresh();
  stopPresence();
  stopTypingTimer();
  consoleState.typing = false;
}

/**
 * The console's part of a sign-out: the timers stop and the selection, the
 * list, the shown conversation and any draft go; later answers are dropped.
 */
export function clearConsole() {
  consoleState.generation += 1;
  closeConsole();
  Object.assign(consoleState, { filter: 'all', conversations: [], operators: [], selected: null, sending: false });
  setFilter('all');
  setInputMode('public');
  renderHeader(null, undefined);
  const info = byId('admin-chat-user-info');
  if (info) info.textContent = 'Select a conversation';
  fill(byId('admin-support-messages'));
  fill(byId('admin-support-viewing-admins'));
  fill(byId('admin-support-transfer-dropdown'));
  const typing = byId('admin-support-typing-status');
  if (typing) typing.style.display = 'none';
  const input = /** @type {HTMLTextAreaElement | null} */ (byId('admin-support-input'));
  if (input) input.value = '';
  const bar = byId('admin-support-input-bar');
  if (bar) bar.style.display = 'none';
}

/** Once, when the module loads: the list's and the transfer list's clicks, the reply box's keys, the sign-out hook. */
export function installConsole() {
  setReceiptMatch(matchReceipt);
  byId('admin-support-convs')?.addEventListener('click', (event) => {
    const item = event.target instanceof Element ? event.target.closest('.support-conv-item[data-user-id]') : null;
    const id = item instanceof HTMLElement ? item.dataset.userId : undefined;
    const conversation = consoleState.conversations.find((c) => text(c.user_id) === id);
    if (conversation) void selectConversation(conversation.user_id);
  });
  byId('admin-support-transfer-dropdown')?.addEventListener('click', (event) => {
    const item = event.target instanceof Element ? event.target.closest('.transfer-dropdown-item[data-admin-email]') : null;
    if (item instanceof HTMLElement) void transferConversation(item.dataset.adminEmail);
  });
  hideTransferListOnOutsideClick();
  const input = byId('admin-support-input');
  input?.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
    event.preventDefault();
    void sendReply();
  });
  input?.addEventListener('input', () => noteTyping());
  onSignOut(clearConsole);
}

