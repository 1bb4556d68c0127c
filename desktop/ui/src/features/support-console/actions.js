// What an operator does with the selected conversation: claim, take over,
// transfer, close, reply or write an internal note, and match a receipt
// against the pending payments. Transfer entries carry only the operator's
// e-mail, which is looked up in the loaded operators before it is used.
import {
  approvePayment,
  claimSupportConversation,
  closeSupportConversation,
  getPendingPayments,
  getSupportAdmins,
  sendAdminSupportMessage,
  transferSupportConversation,
} from '../../api/rest.js';
import { el, fill } from '../../ui/page-rules.js';
import { toast } from '../../ui/toast.js';
import { hideTransferList, renderHeader } from './list.js';
import { findReceiptMatch, matchConfirmation } from './receipt.js';
import { isRecord, text, transferTargets } from './rules.js';
import { byId, consoleState, operatorId, selectedConversation } from './state.js';
import { endTyping, loadConversations, loadMessages, setInputMode } from './thread.js';

/** @typedef {import('../../api/request.js').ApiEnvelope} ApiEnvelope */

/** @param {unknown} error */
const messageOf = (error) => (error instanceof Error ? error.message : String(error));

/**
 * One change of the selected conversation: on success a toast, the list
 * loaded again and the header of the reloaded conversation.
 * @param {(userId: string) => Promise<ApiEnvelope>} call
 * @param {string} done success toast
 * @param {string} failedText prefix of the failure toast
 */
async function changeConversation(call, done, failedText) {
  const userId = consoleState.selected;
  if (userId === null) return;
  const generation = consoleState.generation;
  try {
    const answer = await call(userId);
    if (generation !== consoleState.generation) return;
    if (answer.code !== 0) {
      toast(`${failedText}${answer.message || 'Unknown error'}`, 'error');
      return;
    }
    toast(done, 'success');
    await loadConversations();
    if (generation === consoleState.generation && consoleState.selected === userId) renderHeader(selectedConversation(), operatorId());
  } catch (error) {
    toast(`Network error: ${messageOf(error)}`, 'error');
  }
}

/** Claims the selected conversation, or takes it over from its holder. */
export const claimConversation = () =>
  changeConversation(claimSupportConversation, 'Conversation claimed successfully', 'Failed to claim conversation: ');

export const closeConversation = () =>
  changeConversation(closeSupportConversation, 'Conversation closed successfully', 'Failed to close conversation: ');

/**
 * Transfers the selected conversation to a loaded operator's e-mail address.
 * @param {unknown} email
 */
export function transferConversation(email) {
  const address = text(email);
  if (address === '' || !consoleState.operators.some((operator) => text(operator.email) === address)) return Promise.resolve();
  return changeConversation(
    (userId) => transferSupportConversation(userId, address),
    `Conversation transferred successfully to ${address}`,
    'Failed to transfer conversation: ',
  );
}

/** Shows the transfer list, or hides it when it is shown. */
export async function toggleTransferList() {
  const list = byId('admin-support-transfer-dropdown');
  if (!list) return;
  if (list.style.display === 'block') {
    list.style.display = 'none';
    return;
  }
  const generation = consoleState.generation;
  const answer = await getSupportAdmins();
  if (generation !== consoleState.generation) return;
  const admins = answer.code === 0 && isRecord(answer.data) ? /** @type {{ admins?: unknown }} */ (answer.data).admins : undefined;
  if (!Array.isArray(admins)) {
    console.warn('Failed to load admins:', answer.message);
    toast('Failed to load active admins', 'error');
    return;
  }
  consoleState.operators = transferTargets(admins.filter(isRecord), selectedConversation());
  if (consoleState.operators.length === 0) {
    fill(list, el('div', { className: 'transfer-dropdown-empty', text: 'No other active admins' }));
  } else {
    fill(list, ...consoleState.operators.map((operator) =>
      el('button', { className: 'transfer-dropdown-item', data: { adminEmail: text(operator.email) } },
        el('b', { text: text(operator.nickname) || 'Admin' }),
        el('div', { className: 'transfer-dropdown-email', text: text(operator.email) }))));
  }
  list.style.display = 'block';
}

/**
 * Sends the input as a reply or an internal note. The text stays in the
 * input when the sending fails, unless another conversation has been
 * selected meanwhile: it is not meant for that customer.
 */
export async function sendReply() {
  const input = /** @type {HTMLTextAreaElement | null} */ (byId('admin-support-input'));
  const userId = consoleState.selected;
  const content = input?.value.trim() ?? '';
  if (!input || userId === null || content === '' || consoleState.sending) return;
  consoleState.sending = true;
  const mode = consoleState.mode;
  const generation = consoleState.generation;
  endTyping();
  input.value = '';
  let sent = false;
  try {
    const answer = await sendAdminSupportMessage(userId, content, mode);
    if (generation !== consoleState.generation) return;
    sent = answer.code === 0;
    if (!sent) toast(answer.message || 'Send reply failed', 'error');
  } catch {
    toast('Network error', 'error');
  } finally {
    consoleState.sending = false;
  }
  if (generation !== consoleState.generation) return;
  if (!sent) {
    if (consoleState.selected !== userId) return;
    input.value = input.value === '' ? content : `${content}\n${input.value}`;
    if (consoleState.mode !== mode) setInputMode(mode);
    return;
  }
  await loadMessages(userId);
  void loadConversations();
  if (mode === 'internal' && consoleState.selected === userId) setInputMode('public');
}

/**
 * Matches a recognised receipt against the pending payments and approves
 * the match once the operator confirms.
 * @param {import('./receipt.js').Receipt} receipt
 * @param {string} customerId the conversation's user id
 */
export async function matchReceipt(receipt, customerId) {
  const generation = consoleState.generation;
  try {
    const answer = await getPendingPayments();
    if (generation !== consoleState.generation) return;
    const payments = answer.code === 0 && isRecord(answer.data) ? /** @type {{ payments?: unknown }} */ (answer.data).payments : undefined;
    if (!Array.isArray(payments)) {
      toast('Failed to fetch pending payments', 'error');
      return;
    }
    const match = findReceiptMatch(payments, receipt, customerId);
    if (!match) {
      toast('No matching pending payment record found. Please verify manually.', 'info');
      return;
    }
    if (!globalThis.confirm(matchConfirmation(match, receipt, customerId))) return;
    const approval = await approvePayment(match.payment.id);
    if (generation !== consoleState.generation) return;
    if (approval.code !== 0) {
      toast(approval.message || 'Approval failed', 'error');
      return;
    }
    toast('Payment matched and approved successfully!', 'success');
    void loadMessages(customerId);
  } catch (error) {
    toast(`Error matching payment: ${messageOf(error)}`, 'error');
  }
}

/** A click outside the shown transfer list hides it. */
export function hideTransferListOnOutsideClick() {
  document.addEventListener('click', (event) => {
    const list = byId('admin-support-transfer-dropdown');
    if (list && list.style.display === 'block' && !(event.target instanceof Node && list.contains(event.target))) hideTransferList();
  });
}
