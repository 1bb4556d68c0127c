// The operators' side of support on the fixture backend: the inbox, the
// threads, claim, close, transfer, replies, presence, the operator list and
// the pending payments with their approval. Every route answers only a
// signed-in operator; claims, closes, transfers, replies and approvals change
// the fixture's records, so that the next load shows them.
import { addFixtureAccount, failed, ok } from './fixture-backend.js';

/** The operator the tests sign in as. */
export const OPERATOR = Object.freeze({ id: 50, nickname: 'Olga', email: 'olga@example.com', is_admin: true, language: 'en' });
export const OPERATOR_PASSWORD = 'olga-password-50';
export const OPERATOR_TOKEN = 'fixture-operator-token-olga';
/** Two more operators: one with a nickname of three words, one without a nickname. */
export const OTHER_OPERATOR = Object.freeze({ id: 51, nickname: 'Max Power Smith', email: 'max@example.com', is_admin: true, language: 'en' });
export const THIRD_OPERATOR = Object.freeze({ id: 52, nickname: '', email: 'nina@example.com', is_admin: true, language: 'en' });

/** A receipt the backend read well, on the thread of customer 7. */
export const GOOD_RECEIPT = '{"amount":199000,"bank_name":"Vietcombank","reference_code":" qln-ann-7 "}';

/** @param {number} minutes after the fixture's hour */
const at = (minutes) => new Date(Date.UTC(2030, 4, 31, 9, minutes)).toISOString();

/**
 * Conversations, one per holder and state: held by the signed-in operator,
 * by another, by nobody (and without an e-mail address), closed, and
 * "unassigned" although someone holds it.
 * @returns {Record<string, any>[]}
 */
function conversations() {
  return [
    { user_id: 7, user_email: 'ann@example.com', user_nickname: 'Ann', last_message: 'I paid by bank transfer', last_at: at(5), unread_count: 2,
      support_status: 'assigned', support_assigned_admin_id: OPERATOR.id, admin_nickname: OPERATOR.nickname, admin_email: OPERATOR.email,
      active_admins: [{ nickname: 'Max Power Smith', email: OTHER_OPERATOR.email, is_typing: true }, { email: THIRD_OPERATOR.email, is_typing: false }] },
    { user_id: 8, user_email: 'bo@example.com', user_nickname: 'Bo', last_message: 'Receipt attached', last_at: at(4), unread_count: 0,
      support_status: 'assigned', support_assigned_admin_id: OTHER_OPERATOR.id, admin_nickname: OTHER_OPERATOR.nickname, admin_email: OTHER_OPERATOR.email,
      active_admins: [] },
    { user_id: 9, user_email: '', user_nickname: 'Cy', last_message: 'Hello?', last_at: at(3), unread_count: 1,
      support_status: 'open', support_assigned_admin_id: null, admin_nickname: '', admin_email: '' },
    { user_id: 10, user_email: 'dee@example.com', user_nickname: 'Dee', last_message: 'Thanks, solved', last_at: at(2), unread_count: 0,
      support_status: 'closed', support_assigned_admin_id: OPERATOR.id, admin_nickname: OPERATOR.nickname, admin_email: OPERATOR.email },
    { user_id: 11, user_email: 'eve@example.com', user_nickname: 'Eve', last_message: 'Back again', last_at: 'not a time', unread_count: 3,
      support_status: 'unassigned', support_assigned_admin_id: THIRD_OPERATOR.id, admin_nickname: '', admin_email: THIRD_OPERATOR.email },
  ];
}

/** @param {{ nickname: string, email: string }} operator */
const adminRecord = (operator) => ({ nickname: operator.nickname, email: operator.email });

/** Threads by user id: translations, notes, a receipt image and receipt texts of every kind. */
function threads() {
  return new Map(/** @type {[string, Record<string, unknown>[]][]} */ ([
    ['7', [
      { message_type: 'public', direction: 'user_to_admin', content: 'Tôi đã chuyển khoản', translated_text: 'I paid by bank transfer', language_code: 'vi', created_at: at(0) },
      { message_type: 'public', direction: 'admin_to_user', content: 'Thanks, checking now', translated_text: 'Cảm ơn, đang kiểm tra', language_code: 'vi', admin: adminRecord(OPERATOR), created_at: at(1) },
      { message_type: 'internal', direction: 'admin_to_user', content: 'Looks like a VCB transfer', admin: adminRecord(OTHER_OPERATOR), created_at: at(2) },
      { message_type: 'internal', direction: 'admin_to_user', content: 'Note without an author', created_at: at(2) },
      { message_type: 'public', direction: 'user_to_admin', content: 'Here is the receipt', attachment_url: '/uploads/receipt-7.png', ocr_result: GOOD_RECEIPT, created_at: at(3) },
      { message_type: 'public', direction: 'user_to_admin', content: 'Second photo', ocr_result: '{"amount": 199000, "bank_name": ', created_at: at(4) },
      { message_type: 'public', direction: 'user_to_admin', content: 'Third photo', ocr_result: '{}', created_at: at(4) },
      { message_type: 'public', direction: 'user_to_admin', content: 'Fourth photo', ocr_result: '{"bank_name":"ACB"}', created_at: at(5) },
      { message_type: 'public', direction: 'admin_to_user', content: 'Reply without an author', created_at: at(5) },
    ]],
    // Bo's receipt carries Ann's code at another amount.
    ['8', [
      { message_type: 'public', direction: 'user_to_admin', content: 'Receipt attached', ocr_result: '{"amount":"150000","bank_name":"ACB","reference_code":"QLN-ANN-7"}', created_at: at(4) },
    ]],
    ['9', []],
  ]));
}

/**
 * Pending payments in the shape both operator readers use: `payments` in
 * `data`, amounts in the currency's unit. One without a code, one whose code
 * holds Ann's, one in dollars.
 * @returns {Record<string, any>[]}
 */
function pendingPayments() {
  return [
    { id: 'pay-nocode', user_id: 7, user: { nickname: 'Ann', email: 'ann@example.com' }, amount_cents: 199000, currency: 'VND',
      payment_method: 'vietqr', created_at: at(0), metadata: { plan_name: 'Pro' } },
    { id: 'pay-bo-long', user_id: 8, user: { nickname: 'Bo', email: 'bo@example.com' }, amount_cents: 199000, currency: 'VND',
      reference_code: 'QLN-ANN-77', payment_method: 'vietqr', created_at: at(1), metadata: { plan_name: 'Pro' } },
    { id: 'pay-ann', user_id: 7, user: { nickname: 'Ann', email: 'ann@example.com' }, amount_cents: 199000, currency: 'VND',
      reference_code: 'QLN-ANN-7', payment_method: 'bank_transfer', created_at: at(2), metadata: { plan_name: 'Pro', note: 'VCB' } },
    { id: 'pay-usd', user_id: 9, user: { nickname: 'Cy' }, amount_cents: 799, currency: 'USD', reference_code: 'QLN-CY-9',
      payment_method: 'bank_transfer', created_at: at(3), metadata: { plan_name: 'Pro' } },
  ];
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
 * Adds the operators' accounts and the console's routes to a fixture backend.
 * @param {import('./fixture-backend.js').FixtureBackend} backend
 */
export function installConsoleFixture(backend) {
  const operators = [OPERATOR, OTHER_OPERATOR, THIRD_OPERATOR];
  addFixtureAccount(backend.accounts, { user: { ...OPERATOR }, password: OPERATOR_PASSWORD, token: OPERATOR_TOKEN });
  const records = {
    conversations: conversations(),
    threads: threads(),
    payments: pendingPayments(),
    /** Whether the customer of a presence answer is typing. */
    customerTyping: false,
    /** @type {unknown} what `/admin/support/admins` answers in `data`; the operator list when undefined */
    adminsData: undefined,
    /** @type {Record<string, unknown>[]} presence records added to every presence answer */
    morePresences: /** @type {Record<string, unknown>[]} */ ([]),
    /** Restores every record to its first state. */
    reset() {
      records.conversations = conversations();
      records.threads = threads();
      records.payments = pendingPayments();
      records.customerTyping = false;
      records.adminsData = undefined;
      records.morePresences = [];
    },
  };

  /** The operator a request comes from, or undefined. */
  const caller = (/** @type {import('./fixture-backend.js').LoggedRequest} */ request) => {
    const token = String(request.headers.authorization ?? '').replace(/^Bearer /, '');
    const account = [...backend.accounts.values()].find((a) => a.token === token);
    return account?.user.is_admin === true ? operators.find((o) => o.email === account.user.email) ?? account.user : undefined;
  };

  /**
   * A route that answers only operators.
   * @param {(request: import('./fixture-backend.js').LoggedRequest, params: Record<string, string>, operator: Record<string, any>) => import('./fixture-backend.js').Answer} answer
   * @returns {import('./fixture-backend.js').Route}
   */
  const operatorOnly = (answer) => (request, params) => {
    const operator = caller(request);
    if (!operator) return { status: 403, envelope: failed(403, 'admin access required') };
    return answer(request, params, operator);
  };

  /** @param {string} userId */
  const conversationOf = (userId) => records.conversations.find((c) => String(c.user_id) === userId);
  const unknownConversation = () => ({ status: 404, envelope: failed(404, 'conversation not found') });

  /** @param {Record<string, any>} conversation @param {Record<string, any>} operator */
  const assign = (conversation, operator) => {
    Object.assign(conversation, {
      support_status: 'assigned',
      support_assigned_admin_id: operator.id,
      admin_nickname: operator.nickname,
      admin_email: operator.email,
    });
  };

  /** @type {Record<string, import('./fixture-backend.js').Route>} */
  const routes = {
    'GET /admin/support/conversations': operatorOnly(() => ({ envelope: ok({ conversations: records.conversations }) })),
    'GET /admin/support/messages/:userId': operatorOnly((_r, params) => ({ envelope: ok({ messages: records.threads.get(params.userId) ?? [] }) })),
    'POST /admin/support/messages/:userId': operatorOnly((request, params, operator) => {
      const { content, message_type: type } = jsonBody(request.body);
      if (typeof content !== 'string' || content === '') return { status: 400, envelope: failed(400, 'content is required') };
      const thread = records.threads.get(params.userId) ?? [];
      thread.push({ message_type: type === 'internal' ? 'internal' : 'public', direction: 'admin_to_user', content,
        admin: { nickname: operator.nickname, email: operator.email }, created_at: new Date().toISOString() });
      records.threads.set(params.userId, thread);
      return { envelope: ok(null) };
    }),
    'POST /admin/support/conversations/:userId/claim': operatorOnly((_r, params, operator) => {
      const conversation = conversationOf(params.userId);
      if (!conversation) return unknownConversation();
      assign(conversation, operator);
      return { envelope: ok(null) };
    }),
    'POST /admin/support/conversations/:userId/close': operatorOnly((_r, params) => {
      const conversation = conversationOf(params.userId);
      if (!conversation) return unknownConversation();
      conversation.support_status = 'closed';
      return { envelope: ok(null) };
    }),
    'POST /admin/support/conversations/:userId/transfer': operatorOnly((request, params) => {
      const conversation = conversationOf(params.userId);
      if (!conversation) return unknownConversation();
      const target = operators.find((o) => o.email === jsonBody(request.body).admin_email);
      if (!target) return { status: 400, envelope: failed(400, 'target admin not found') };
      assign(conversation, target);
      return { envelope: ok(null) };
    }),
    'POST /admin/support/conversations/:userId/presence': operatorOnly((request, _params, operator) => ({
      envelope: ok({ active_presences: [
        { role: 'user', is_typing: records.customerTyping, nickname: 'Customer' },
        { role: 'admin', is_typing: jsonBody(request.body).is_typing === true, nickname: operator.nickname, email: operator.email },
        { role: 'admin', is_typing: false, nickname: '', email: THIRD_OPERATOR.email },
        ...records.morePresences,
      ] }),
    })),
    'GET /admin/support/admins': operatorOnly(() => ({
      envelope: ok(records.adminsData === undefined ? { admins: operators.map(({ id, email, nickname }) => ({ id, email, nickname })) } : records.adminsData),
    })),
    'GET /admin/payments/pending': operatorOnly((_request) => ({ envelope: ok({ payments: records.payments }) })),
    'POST /admin/payments/:id/approve': operatorOnly((_r, params) => {
      const index = records.payments.findIndex((p) => p.id === params.id);
      if (index < 0) return { status: 404, envelope: failed(404, 'payment not found') };
      records.payments.splice(index, 1);
      return { envelope: ok(null) };
    }),
  };
  for (const [key, route] of Object.entries(routes)) backend.route(key, route);
  return records;
}
