// The customer's support chat: the conversation with the operators, sending
// text and an image, the presence line and typing reports, the 15 s refresh
// while the page is shown and the unread badge. An operator sees the support
// console in its place.
import { backendAddress } from '../../api/backend-address.js';
import { failureTextOf, getAuthToken } from '../../api/request.js';
import { getSupportMessages, getSupportUnread, sendSupportMessage, setSupportPresence } from '../../api/rest.js';
import { uploadFile } from '../../api/upload.js';
import { getLanguage, translate } from '../../i18n/index.js';
import { getAppState } from '../../state.js';
import { features } from '../../ui/features.js';
import { attachmentImage, el, fill, writeText } from '../../ui/page-rules.js';
import { toast } from '../../ui/toast.js';
import { initialsOf, messageTime, operatorName, presenceLine, textOf } from './texts.js';

export const PRESENCE_PERIOD_MS = 5_000;
export const REFRESH_PERIOD_MS = 15_000;
export const UNREAD_PERIOD_MS = 60_000;
export const TYPING_IDLE_MS = 3_000;
/** Time an attachment upload may take before the send gives up on it. */
export const UPLOAD_LIMIT_MS = 60_000;

/** Direction of the customer's own messages; every other one is an operator's. */
const OWN_DIRECTION = 'user_to_admin';

const byId = (/** @type {string} */ id) => document.getElementById(id);

const support = {
  typing: false,
  /** @type {ReturnType<typeof setTimeout> | null} */
  idleTimer: null,
  /** @type {ReturnType<typeof setInterval> | null} */
  presenceTimer: null,
  /** @type {ReturnType<typeof setInterval> | null} */
  refreshTimer: null,
  sending: false,
  // Counts sign-outs: an answer for the account before is dropped.
  generation: 0,
};

const isOperator = () => getAppState().user?.is_admin === true;
const signedIn = () => getAuthToken() !== null;
const supportPageActive = () => byId('page-support')?.classList.contains('active') === true;
/** Whether the timers of the customer's chat have work: its page is shown to a signed-in customer. */
const chatShown = () => supportPageActive() && signedIn() && !isOperator();

/** @param {string} id @param {string} value */
function setDisplay(id, value) {
  const element = byId(id);
  if (element) element.style.display = value;
}

/**
 * An avatar: the letters, or the picture when its address is usable.
 * @param {string} letters
 * @param {string} name its tooltip
 * @param {unknown} pictureAddress
 */
function avatarElement(letters, name, pictureAddress) {
  const avatar = el('div', { className: 'support-msg-avatar' });
  avatar.title = name;
  const picture = backendAddress(pictureAddress);
  if (picture) {
    const image = el('img', { className: 'support-msg-avatar-img' });
    image.alt = '';
    image.src = picture;
    avatar.append(image);
  } else {
    avatar.textContent = letters;
  }
  return avatar;
}

/**
 * @param {string} original
 * @param {string} translated
 */
function translatedBody(original, translated) {
  const source = el('div', { className: 'original-text support-msg-original-text', text: original });
  source.style.display = 'none';
  return el('div', { className: 'support-msg-body' },
    el('div', { className: 'translated-text', text: translated }),
    source,
    el('button', { className: 'translation-toggle-btn', text: translate('support.show_original'), onClick: (event) => toggleMsgText(event.currentTarget) }));
}

/**
 * One message of the conversation.
 * @param {Record<string, unknown>} message
 */
export function messageElement(message) {
  const own = message.direction === OWN_DIRECTION;
  const content = textOf(message.content);
  let avatar;
  /** @type {HTMLElement | null} */
  let nameLine = null;
  /** @type {HTMLElement} */
  let body;
  if (own) {
    const you = translate('support.you');
    avatar = avatarElement(Array.from(you)[0]?.toUpperCase() ?? '', you, getAppState().user?.avatar_url);
    body = el('div', { className: 'support-msg-body', text: content });
  } else {
    const admin = message.admin !== null && typeof message.admin === 'object' ? /** @type {Record<string, unknown>} */ (message.admin) : null;
    const name = admin ? operatorName(admin, translate('support.admin')) : translate('support.admin');
    avatar = avatarElement(admin ? initialsOf(name) : 'A', name, admin?.avatar_url);
    nameLine = el('div', { className: 'support-msg-sender-name', text: name });
    const translated = textOf(message.translated_text);
    body = translated !== '' ? translatedBody(content, translated) : el('div', { className: 'support-msg-body', text: content });
  }
  const attachment = backendAddress(message.attachment_url);
  if (attachment) body.append(attachmentImage(attachment));
  return el('div', { className: own ? 'support-msg user' : 'support-msg admin' },
    avatar,
    el('div', { className: 'support-msg-content' },
      nameLine,
      body,
      el('div', { className: 'support-msg-time', text: messageTime(message.created_at, getLanguage()) })));
}

/**
 * Shows or hides the source text of a translated message.
 * @param {EventTarget | null} button the pressed toggle
 */
export function toggleMsgText(button) {
  if (!(button instanceof HTMLElement)) return;
  const source = /** @type {HTMLElement | null} */ (button.parentElement?.querySelector('.support-msg-original-text') ?? null);
  if (!source) return;
  const hidden = source.style.display === 'none' || source.style.display === '';
  source.style.display = hidden ? 'block' : 'none';
  button.textContent = translate(hidden ? 'support.show_translation' : 'support.show_original');
}

function welcomeBox() {
  return el('div', { className: 'chat-welcome' },
    el('div', { className: 'chat-welcome-icon', text: '💬' }),
    el('h3', { text: translate('support.welcome'), data: { i18n: 'support.welcome' } }),
    el('p', { text: translate('support.welcome_desc'), data: { i18n: 'support.welcome_desc' } }));
}

/** Tells the backend whether the user is typing, and shows who is there. */
async function reportPresence() {
  const generation = support.generation;
  const answer = await setSupportPresence(support.typing);
  if (generation !== support.generation) return;
  if (answer.code !== 0) {
    console.warn('Client presence heartbeat failed:', answer.message);
    return;
  }
  if (answer.data === undefined || answer.data === null) return;
  const line = presenceLine(answer.data.active_admins);
  const status = byId('client-support-presence-status');
  if (!status) return;
  status.textContent = line;
  status.style.display = line === '' ? 'none' : 'flex';
}

function startPresence() {
  if (support.presenceTimer !== null) return;
  support.typing = false;
  void reportPresence();
  support.presenceTimer = setInterval(() => {
    if (chatShown()) {
      void reportPresence();
      return;
    }
    stopTimer('presenceTimer');
  }, PRESENCE_PERIOD_MS);
}

function restartRefresh() {
  stopTimer('refreshTimer');
  support.refreshTimer = setInterval(() => {
    if (chatShown()) void loadSupportPage();
  }, REFRESH_PERIOD_MS);
}

/** @param {'presenceTimer' | 'refreshTimer'} name */
function stopTimer(name) {
  const timer = support[name];
  if (timer !== null) clearInterval(timer);
  support[name] = null;
}

/**
 * The messages of a list answer, or null when the answer has none.
 * @param {import('../../api/request.js').ApiEnvelope} answer
 * @returns {Record<string, unknown>[] | null}
 */
function messagesOf(answer) {
  if (answer.code !== 0 || answer.data === undefined || answer.data === null) return null;
  const list = Array.isArray(answer.data) ? answer.data : answer.data.messages;
  if (!Array.isArray(list)) return null;
  return list.filter((message) => message !== null && typeof message === 'object' && !Array.isArray(message));
}

/**
 * The support page: the console for an operator, else the customer's chat;
 * nothing without a signed-in user (a language change on the sign-in screen
 * reloads a support page left shown).
 */
export async function loadSupportPage() {
  if (!signedIn()) return;
  if (isOperator()) {
    setDisplay('support-client-container', 'none');
    setDisplay('support-admin-container', 'flex');
    await features.openSupportConsole();
    return;
  }
  setDisplay('support-client-container', 'flex');
  setDisplay('support-admin-container', 'none');
  startPresence();
  const generation = support.generation;
  try {
    const messages = messagesOf(await getSupportMessages());
    if (generation !== support.generation || messages === null) return;
    const area = byId('client-support-messages');
    if (messages.length === 0) {
      fill(area, welcomeBox());
      return;
    }
    fill(area, ...messages.map(messageElement));
    if (area) area.scrollTop = area.scrollHeight;
  } catch (error) {
    console.warn('[Support] messages could not be shown:', error);
  }
  restartRefresh();
}

/** Ends the typing state at once, as a send does. */
function stopTyping() {
  if (support.idleTimer !== null) clearTimeout(support.idleTimer);
  support.idleTimer = null;
  support.typing = false;
  void reportPresence();
}

/** An input in the chat's box: typing now, idle after 3 s without input. */
function noteTyping() {
  if (!support.typing) {
    support.typing = true;
    void reportPresence();
  }
  if (support.idleTimer !== null) clearTimeout(support.idleTimer);
  support.idleTimer = setTimeout(() => {
    support.idleTimer = null;
    support.typing = false;
    void reportPresence();
  }, TYPING_IDLE_MS);
}

const supportInput = () => /** @type {HTMLTextAreaElement | null} */ (byId('client-support-input'));
const fileInput = () => /** @type {HTMLInputElement | null} */ (byId('support-file-input'));

/** Empties the file choice and hides its preview. */
function clearChosenFile() {
  const chooser = fileInput();
  if (chooser) chooser.value = '';
  setDisplay('support-attachment-preview', 'none');
  const name = byId('support-attachment-name');
  if (name) name.textContent = '';
}

/**
 * Sends the input's text and the chosen image. The text and the file stay
 * until the message is posted, so a failed send loses nothing.
 */
export async function sendClientSupport() {
  if (support.sending) return;
  const input = supportInput();
  const text = (input?.value ?? '').trim();
  const file = fileInput()?.files?.[0] ?? null;
  if (text === '' && !file) return;
  support.sending = true;
  stopTyping();
  const generation = support.generation;
  try {
    let attachmentUrl = '';
    if (file) {
      const upload = await uploadFile(file, UPLOAD_LIMIT_MS);
      if (generation !== support.generation) return;
      const url = upload.code === 0 ? textOf(upload.data?.url) : '';
      if (url === '') {
        toast(typeof upload.message === 'string' && upload.message !== '' ? upload.message : 'File upload failed', 'error');
        return;
      }
      attachmentUrl = url;
    }
    const answer = await sendSupportMessage(text, attachmentUrl);
    if (generation !== support.generation) return;
    if (answer.code !== 0) {
      toast(failureTextOf(answer, translate('support.send_failed'), translate('settings.network_error')), 'error');
      return;
    }
    // What the user typed or chose meanwhile stays.
    if (input && input.value.trim() === text) input.value = '';
    if ((fileInput()?.files?.[0] ?? null) === file) clearChosenFile();
    void loadSupportPage();
  } catch (error) {
    if (generation !== support.generation) return;
    console.warn('[Support] send failed:', error);
    toast(translate('settings.network_error'), 'error');
  } finally {
    if (generation === support.generation) support.sending = false;
  }
}

/** Asks for the unread count of a signed-in user and shows it on the badge. */
async function checkUnread() {
  if (!signedIn()) return;
  const generation = support.generation;
  const answer = await getSupportUnread();
  if (generation !== support.generation || answer.code !== 0) return;
  const count = Number(answer.data?.unread_count);
  const badge = byId('support-nav-badge');
  if (!badge) return;
  if (Number.isFinite(count) && count > 0) {
    writeText(badge, Math.floor(count));
    badge.style.display = 'inline';
  } else {
    badge.style.display = 'none';
  }
}

/**
 * From the page's start: the unread count every 60 s, and the key and input
 * handlers of the chat's box.
 */
export function startSupportBackground() {
  setInterval(() => void checkUnread(), UNREAD_PERIOD_MS);
  document.addEventListener('keydown', (event) => {
    if (!(event.target instanceof HTMLElement) || event.target.id !== 'client-support-input') return;
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
    event.preventDefault();
    void sendClientSupport();
  });
  document.addEventListener('input', (event) => {
    if (event.target instanceof HTMLElement && event.target.id === 'client-support-input') noteTyping();
  });
}

/**
 * The chat's part of a sign-out: the conversation, the presence line, the
 * input and the chosen file are emptied, the presence, refresh and typing
 * timers stop, and the badge is hidden. The unread timer runs on and asks
 * again once someone has signed in.
 */
export function clearSupportChat() {
  support.generation += 1;
  support.sending = false;
  stopTimer('presenceTimer');
  stopTimer('refreshTimer');
  if (support.idleTimer !== null) clearTimeout(support.idleTimer);
  support.idleTimer = null;
  support.typing = false;
  fill(byId('client-support-messages'), welcomeBox());
  const status = byId('client-support-presence-status');
  if (status) status.textContent = '';
  setDisplay('client-support-presence-status', 'none');
  const input = supportInput();
  if (input) input.value = '';
  clearChosenFile();
  setDisplay('support-nav-badge', 'none');
}
