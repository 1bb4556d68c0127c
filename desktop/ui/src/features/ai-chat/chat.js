// The AI chat: the conversation list from the backend, the model choice,
// and the messages of the current chat, kept in the page's state and drawn
// with the chat markup. A failed request is shown as a failure; a built-in
// tip appears only when the backend accepts a message without an answer.
import { failureTextOf } from '../../api/request.js';
import { getAiConversations, sendAiMessage } from '../../api/rest.js';
import { translate } from '../../i18n/index.js';
import { getAppState, updateAppState } from '../../state.js';
import { el, fill } from '../../ui/page-rules.js';
import { toast } from '../../ui/toast.js';
import { markupDom, markupNodes } from './markup.js';
import { SAMPLE_MARK, pickSampleAnswer } from './samples.js';

/** @typedef {import('../../state.js').AppState['messages'][number]} ChatMessage */
/** @typedef {string | number} ConversationId */

const byId = (/** @type {string} */ id) => document.getElementById(id);

const chat = {
  /** Whether a message awaits its answer. */
  awaiting: false,
  // Counts new chats and sign-outs: an answer for an older chat is dropped.
  generation: 0,
  // Counts list loads: only the latest one is shown.
  listLoads: 0,
};

/**
 * A conversation id from the backend, or null when it is none.
 * @param {unknown} value
 * @returns {ConversationId | null}
 */
export function conversationIdOf(value) {
  if (typeof value === 'string' && value !== '') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return value;
  return null;
}

/** @param {unknown} a @param {unknown} b */
const sameId = (a, b) => a !== null && a !== undefined && b !== null && b !== undefined && String(a) === String(b);

/**
 * The conversations of a list answer; anything but a list of records with an
 * id gives nothing.
 * @param {import('../../api/request.js').ApiEnvelope} answer
 * @returns {import('../../state.js').AppState['conversations']}
 */
function conversationsOf(answer) {
  const list = answer.code === 0 ? answer.data?.conversations : null;
  if (!Array.isArray(list)) return [];
  return list.flatMap((item) => {
    const id = conversationIdOf(item?.id);
    return id === null ? [] : [{ id, title: typeof item.title === 'string' ? item.title : '' }];
  });
}

function renderConversationList() {
  const { conversations, currentConversationId } = getAppState();
  const list = byId('conv-list');
  if (conversations.length === 0) {
    fill(list, el('div', { className: 'conv-empty', text: translate('ai.no_conversations') }));
    return;
  }
  fill(list, ...conversations.map((conversation) => {
    const active = sameId(conversation.id, currentConversationId);
    return el('div', {
      className: active ? 'conv-item active' : 'conv-item',
      text: conversation.title,
      onClick: () => void switchConversation(conversation.id),
    });
  }));
}

/** Loads the conversation list again; a failure shows it empty. */
export async function reloadConversations() {
  const load = ++chat.listLoads;
  const answer = await getAiConversations();
  if (load !== chat.listLoads) return;
  updateAppState({ conversations: conversationsOf(answer) });
  renderConversationList();
}

function welcomeBox() {
  return el('div', { className: 'chat-welcome' },
    el('div', { className: 'chat-welcome-icon', text: '🤖' }),
    el('h3', { text: translate('ai.ready'), data: { i18n: 'ai.ready' } }),
    el('p', { text: translate('ai.models_desc'), data: { i18n: 'ai.models_desc' } }));
}

/** @param {ChatMessage} message */
function messageElement(message) {
  const role = message.role === 'user' ? 'user' : 'assistant';
  const body = el('div', { className: 'chat-msg-body' });
  if (message.tip) body.append(el('div', { className: 'chat-msg-tip-mark', text: SAMPLE_MARK }));
  body.append(...markupDom(markupNodes(message.content)));
  return el('div', { className: message.tip ? `chat-msg ${role} builtin-tip` : `chat-msg ${role}` },
    el('div', { className: 'chat-msg-avatar', text: role === 'user' ? 'U' : 'AI' }),
    body);
}

/** Draws the messages of the state, or the welcome box when there are none. */
export function renderMessages() {
  const area = byId('chat-messages');
  if (!area) return;
  const { messages } = getAppState();
  if (messages.length === 0) fill(area, welcomeBox());
  else fill(area, ...messages.map(messageElement));
  area.scrollTop = area.scrollHeight;
}

/** @param {ChatMessage} message */
function appendMessage(message) {
  updateAppState({ messages: [...getAppState().messages, message] });
  renderMessages();
}

/** @param {boolean} disabled */
function setSendDisabled(disabled) {
  const button = /** @type {HTMLButtonElement | null} */ (byId('btn-send'));
  if (button) button.disabled = disabled;
}

/** Starts a new chat: no current conversation, no messages. */
export function newConversation() {
  chat.generation += 1;
  chat.awaiting = false;
  setSendDisabled(false);
  updateAppState({ currentConversationId: null, messages: [] });
  renderMessages();
  return reloadConversations();
}

/**
 * Makes a conversation of the list the current one; the messages on screen
 * stay, later messages go to it.
 * @param {unknown} picked a conversation id
 */
export async function switchConversation(picked) {
  const id = conversationIdOf(picked);
  if (id === null) return;
  updateAppState({ currentConversationId: id });
  const loaded = reloadConversations();
  toast(translate('ai.switched'), 'info');
  await loaded;
}

/** Sends the input's text to the chosen model, once no answer is awaited. */
export async function sendMessage() {
  if (chat.awaiting) return;
  const input = /** @type {HTMLTextAreaElement | null} */ (byId('chat-input'));
  const text = (input?.value ?? '').trim();
  if (!input || text === '') return;
  input.value = '';
  input.style.height = '';
  const model = /** @type {HTMLSelectElement | null} */ (byId('ai-model-select'))?.value ?? '';
  const conversationId = getAppState().currentConversationId;
  appendMessage({ role: 'user', content: text });
  chat.awaiting = true;
  setSendDisabled(true);
  const generation = chat.generation;
  const answer = await sendAiMessage(model, text, conversationId);
  if (generation !== chat.generation) return;
  chat.awaiting = false;
  setSendDisabled(false);
  if (answer.code !== 0) {
    const network = translate('settings.network_error');
    toast(failureTextOf(answer, network, network), 'error');
    return;
  }
  const reply = answer.data?.message;
  if (typeof reply === 'string' && reply.trim() !== '') appendMessage({ role: 'assistant', content: reply });
  else appendMessage({ role: 'assistant', content: pickSampleAnswer(), tip: true });
  const given = conversationIdOf(answer.data?.conversation_id);
  // Taken only while the user has not picked another conversation meanwhile.
  if (given !== null && getAppState().currentConversationId === conversationId) {
    updateAppState({ currentConversationId: given });
    await reloadConversations();
  }
}

/** The chat's part of a sign-out: the chat and its list are emptied. */
export function clearAiChat() {
  chat.generation += 1;
  chat.listLoads += 1;
  chat.awaiting = false;
  setSendDisabled(false);
  updateAppState({ currentConversationId: null, conversations: [], messages: [] });
  renderMessages();
  fill(byId('conv-list'));
  const input = /** @type {HTMLTextAreaElement | null} */ (byId('chat-input'));
  if (input) {
    input.value = '';
    input.style.height = '';
  }
}
