// The backend's side of the two chats, for the fixture backend: AI
// conversations and answers (with refusals), the support conversation with
// translations, attachments and operators of every shape, operator presence,
// the unread count and image uploads. Tests change the state record to steer
// the answers and read what arrived from it and from the request log.
import { API_PREFIX, failed, ok } from './fixture-backend.js';

/** @typedef {import('./fixture-backend.js').Route} Route */

/** Refusal texts of the AI endpoint. */
export const CREDITS_EXHAUSTED = 'AI credits exhausted for this month';
export const MODEL_NOT_IN_PLAN = 'This model is not included in your plan';
/** Models the fixture account's plan does not include. */
export const MODELS_OUTSIDE_PLAN = Object.freeze(['gpt-4.5-preview', 'claude-opus-4-8']);

/** Path of the stored uploads under the API prefix. */
export const UPLOADS_PATH = '/uploads';

/**
 * The default support conversation, in the backend's order: an own message,
 * an operator with a translation and a three-word nickname, one known only by
 * e-mail with an attachment path, one without an `admin` record, an own
 * image-only message with an absolute address, and a one-word nickname.
 * @param {string} absoluteAttachment an absolute image address
 */
export function defaultSupportMessages(absoluteAttachment) {
  return [
    { direction: 'user_to_admin', content: 'My payment is not shown', created_at: '2026-03-05T09:07:00Z' },
    {
      direction: 'admin_to_user', content: 'Chúng tôi đang kiểm tra', translated_text: 'We are checking it',
      created_at: '2026-03-05T09:10:00Z', admin: { nickname: 'mia van berg', email: 'mia@example.com' },
    },
    {
      direction: 'admin_to_user', content: 'Here is the receipt we got', created_at: '2026-03-05T09:12:00Z',
      attachment_url: '/api/v1/uploads/seen.png', admin: { email: 'oskar.l@example.com' },
    },
    { direction: 'admin_to_user', content: 'Automatic reply', created_at: '2026-03-05T09:13:00Z' },
    { direction: 'user_to_admin', content: '', attachment_url: absoluteAttachment, created_at: '2026-03-05T09:20:00Z' },
    { direction: 'admin_to_user', content: 'Done', created_at: '2026-03-05T09:30:00Z', admin: { nickname: 'lena', avatar_url: '/api/v1/uploads/lena.png' } },
  ];
}

/** The picture that every stored upload is served as: a small SVG, text the fixture can send. */
export const STORED_PICTURE = '<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4" fill="#0a0"/></svg>';

/**
 * @typedef {object} ChatFixture
 * @property {{ id: number | string, title: string }[]} conversations
 * @property {number} credits AI answers left; 0 refuses with CREDITS_EXHAUSTED
 * @property {boolean} silent answers `code` 0 without a message
 * @property {Promise<void> | null} answerHeld an AI answer waits for it, when set
 * @property {{ model: string, message: string, conversation_id?: unknown }[]} aiRequests
 * @property {number} lastConversationId of the conversations made by messages; the next one is 101 at start
 * @property {'list' | 'record'} messagesShape the list as `data` or as `messages` in it
 * @property {Record<string, unknown>[]} supportMessages
 * @property {{ content: unknown, attachment_url: unknown }[]} posted
 * @property {string | null} refusePost the message of a refused post, once
 * @property {Record<string, unknown>[]} activeAdmins
 * @property {boolean[]} presence the typing flags reported, in order
 * @property {number} unread
 * @property {{ name: string, type: string, bytes: Buffer, authorization: string }[]} uploads
 * @property {string | null} refuseUpload the message of a refused upload, once
 */

/** @returns {ChatFixture} */
export function createChatFixture() {
  return {
    conversations: [{ id: 11, title: 'Router set-up' }],
    credits: 100,
    silent: false,
    answerHeld: null,
    aiRequests: [],
    lastConversationId: 100,
    messagesShape: 'list',
    supportMessages: [],
    posted: [],
    refusePost: null,
    activeAdmins: [],
    presence: [],
    unread: 0,
    uploads: [],
    refuseUpload: null,
  };
}

/** @param {string} body */
function jsonBody(body) {
  try {
    return JSON.parse(body);
  } catch {
    return {};
  }
}

/**
 * The routes over one fixture state.
 * @param {ChatFixture} chat
 * @returns {Record<string, Route>}
 */
export function chatRoutes(chat) {
  return {
    'GET /ai/conversations': () => ({ envelope: ok({ conversations: chat.conversations }) }),
    'POST /ai/chat': async (request) => {
      const body = jsonBody(request.body);
      chat.aiRequests.push(body);
      if (chat.answerHeld) await chat.answerHeld;
      if (MODELS_OUTSIDE_PLAN.includes(body.model)) return { status: 403, envelope: failed(403, MODEL_NOT_IN_PLAN) };
      if (chat.credits <= 0) return { status: 402, envelope: failed(402, CREDITS_EXHAUSTED) };
      chat.credits -= 1;
      let conversationId = body.conversation_id;
      if (conversationId === undefined || conversationId === null) {
        chat.lastConversationId += 1;
        conversationId = chat.lastConversationId;
        chat.conversations = [{ id: conversationId, title: String(body.message).slice(0, 40) }, ...chat.conversations];
      }
      if (chat.silent) return { envelope: ok({ conversation_id: conversationId }) };
      return { envelope: ok({ message: `**${body.model}** says: ${body.message}`, conversation_id: conversationId }) };
    },
    'GET /support/messages': () => ({
      envelope: ok(chat.messagesShape === 'list' ? chat.supportMessages : { messages: chat.supportMessages }),
    }),
    'POST /support/messages': (request) => {
      const body = jsonBody(request.body);
      if (chat.refusePost !== null) {
        const message = chat.refusePost;
        chat.refusePost = null;
        return { status: 400, envelope: failed(400, message) };
      }
      chat.posted.push({ content: body.content, attachment_url: body.attachment_url });
      chat.supportMessages = [...chat.supportMessages, {
        direction: 'user_to_admin', content: body.content, attachment_url: body.attachment_url, created_at: '2026-03-05T10:00:00Z',
      }];
      return { envelope: ok(null) };
    },
    'POST /support/presence': (request) => {
      chat.presence.push(jsonBody(request.body).is_typing);
      return { envelope: ok({ active_admins: chat.activeAdmins }) };
    },
    'GET /support/unread': () => ({ envelope: ok({ unread_count: chat.unread }) }),
    'POST /receipt-upload': async (request) => {
      const authorization = String(request.headers.authorization ?? '');
      if (!authorization.startsWith('Bearer ')) return { status: 401, envelope: failed(401, 'Unauthorized') };
      const type = String(request.headers['content-type'] ?? '');
      let file;
      try {
        const form = await new Request('http://fixture.invalid/', { method: 'POST', headers: { 'content-type': type }, body: new Uint8Array(request.raw) }).formData();
        file = form.get('file');
      } catch {
        return { status: 400, envelope: failed(400, 'a multipart form is required') };
      }
      if (!(file instanceof File)) return { status: 400, envelope: failed(400, 'the field "file" is required') };
      if (chat.refuseUpload !== null) {
        const message = chat.refuseUpload;
        chat.refuseUpload = null;
        return { status: 400, envelope: failed(400, message) };
      }
      chat.uploads.push({ name: file.name, type: file.type, bytes: Buffer.from(await file.arrayBuffer()), authorization });
      return { envelope: ok({ url: `${API_PREFIX}${UPLOADS_PATH}/receipt-${chat.uploads.length}.png` }) };
    },
    [`GET ${UPLOADS_PATH}/:name`]: () => ({ text: STORED_PICTURE, contentType: 'image/svg+xml' }),
  };
}

/**
 * Puts the chat routes over a started fixture backend.
 * @param {import('./fixture-backend.js').FixtureBackend} backend
 * @param {ChatFixture} chat
 */
export function installChatRoutes(backend, chat) {
  for (const [key, route] of Object.entries(chatRoutes(chat))) backend.route(key, route);
}
