// One function per backend endpoint that the page calls. Each gives the whole
// envelope, except the operator console's reading calls, which give only its
// payload (nothing after a failure). Every value placed in a path or query is
// percent-encoded, so no id or text can change which endpoint is called; an
// id that would read as an empty or dot segment is answered without a request.
import { PathValueError, pathSegment as seg } from './path.js';
import { apiRequest } from './request.js';

export { getServerConfig } from './server-config.js';

/** @typedef {import('./request.js').ApiEnvelope} ApiEnvelope */
/** @typedef {(method: import('./request.js').HttpMethod, path: string, body?: object) => Promise<ApiEnvelope>} ApiRequest */
/** @typedef {string | number} Id */

/**
 * @typedef {object} Registration
 * @property {string} nickname
 * @property {string} email
 * @property {string} password
 * @property {string} [language] "en" when none
 * @property {string} [phone] sent only when entered
 */

/**
 * @typedef {object} ProfileChanges only the changed ones
 * @property {string} [nickname]
 * @property {string} [email]
 * @property {string} [current_password]
 * @property {string} [new_password]
 */

/**
 * @typedef {object} SessionStart
 * @property {Id} server_id
 * @property {string} device_id
 * @property {string} [client_public_key]
 * @property {string} protocol
 */

/**
 * @typedef {object} ManualPayment
 * @property {Id} plan_id
 * @property {string} payment_method
 * @property {number} amount_cents
 * @property {string} currency
 * @property {string} [note] an empty text when none
 * @property {string} [receipt_url] an empty text when none
 */

/**
 * @typedef {object} UserChanges only the changed ones
 * @property {string} [nickname]
 * @property {string} [email]
 * @property {string} [phone]
 * @property {string} [language]
 * @property {string} [country]
 */

/**
 * @typedef {object} NewServer
 * @property {string} name
 * @property {string} ip_address
 * @property {string} country
 * @property {string} city
 * @property {string[]} protocols
 */

/** Code of the envelope for a call whose id cannot be placed in a path; nothing is sent. */
export const INVALID_PATH_VALUE_CODE = -2;

/**
 * A query text from name and value pairs; pairs without a value are left out.
 * @param {[string, string | number | undefined | null][]} pairs
 */
function query(pairs) {
  const kept = pairs.filter(([, value]) => value !== undefined && value !== null && value !== '');
  return kept.length === 0 ? '' : `?${kept.map(([name, value]) => `${name}=${encodeURIComponent(String(value))}`).join('&')}`;
}

/**
 * The fields of a record that are named and given.
 * @param {Record<string, unknown>} record
 * @param {string[]} names
 */
function given(record, names) {
  /** @type {Record<string, unknown>} */
  const picked = {};
  for (const name of names) if (record[name] !== undefined) picked[name] = record[name];
  return picked;
}

/**
 * The endpoint functions over one request function.
 * @param {ApiRequest} request
 */
export function createRestApi(request) {
  /**
   * The payload of a successful answer; nothing for a failure or an answer without one.
   * @param {string} path
   */
  async function payload(path) {
    const envelope = await request('GET', path);
    return envelope.code === 0 && envelope.data != null ? envelope.data : undefined;
  }

  const api = {
    // Account

    /** @param {string} email an e-mail address or a phone number @param {string} password */
    login: (email, password) => request('POST', '/auth/login', { email, password }),
    /** @param {Registration} account */
    register: (account) =>
      request('POST', '/auth/register', {
        nickname: account.nickname,
        email: account.email,
        password: account.password,
        language: account.language || 'en',
        ...(account.phone ? { phone: account.phone } : {}),
      }),
    getCurrentSubscription: () => request('GET', '/subscriptions/current'),
    /** @param {ProfileChanges} changes */
    updateProfile: (changes) => request('PUT', '/users/me', given({ ...changes }, ['nickname', 'email', 'current_password', 'new_password'])),
    getReferrals: () => request('GET', '/users/me/referrals'),

    // Servers and sessions

    listServers: () => request('GET', '/vpn/servers'),
    /** @param {string} [protocol] */
    getRecommendedServers: (protocol) => request('GET', `/vpn/servers/recommended${query([['protocol', protocol]])}`),
    /** @param {SessionStart} session */
    startVpnSession: (session) =>
      request('POST', '/vpn/connect', {
        server_id: session.server_id,
        device_id: session.device_id,
        client_public_key: session.client_public_key,
        protocol: session.protocol,
      }),
    /** @param {string} sessionId @param {number} [bytesUploaded] @param {number} [bytesDownloaded] */
    endVpnSession: (sessionId, bytesUploaded, bytesDownloaded) =>
      request('POST', '/vpn/disconnect', {
        session_id: sessionId,
        bytes_uploaded: bytesUploaded ?? 0,
        bytes_downloaded: bytesDownloaded ?? 0,
      }),

    // Plans and payments

    getPlans: () => request('GET', '/plans'),
    /** @param {Id} planId @param {string} paymentMethod @param {string} currency */
    checkoutSubscription: (planId, paymentMethod, currency) =>
      request('POST', '/subscriptions/checkout', { plan_id: planId, payment_method: paymentMethod, currency }),
    getPaymentMethods: () => request('GET', '/payment/methods'),
    getPaymentHistory: () => request('GET', '/payment/history'),
    /** @param {ManualPayment} payment */
    createPayment: (payment) =>
      request('POST', '/payment/create', {
        plan_id: payment.plan_id,
        payment_method: payment.payment_method,
        amount_cents: payment.amount_cents,
        currency: payment.currency,
        note: payment.note || '',
        receipt_url: payment.receipt_url || '',
      }),
    /** @param {Id} paymentId */
    getPaymentStatus: (paymentId) => request('GET', `/payment/${seg(paymentId)}/status`),

    // AI chat

    /** @param {string} model @param {string} message @param {Id | null} [conversationId] left out when none */
    sendAiMessage: (model, message, conversationId) =>
      request('POST', '/ai/chat', { model, message, conversation_id: conversationId ?? undefined }),
    getAiConversations: () => request('GET', '/ai/conversations'),

    // Support chat

    getSupportMessages: () => request('GET', '/support/messages'),
    /** @param {string} content @param {string} [attachmentUrl] */
    sendSupportMessage: (content, attachmentUrl) =>
      request('POST', '/support/messages', { content, attachment_url: attachmentUrl || '' }),
    getSupportUnread: () => request('GET', '/support/unread'),
    /** @param {boolean} isTyping */
    setSupportPresence: (isTyping) => request('POST', '/support/presence', { is_typing: isTyping }),

    // Operator support console

    getAdminSupportConversations: () => request('GET', '/admin/support/conversations'),
    /** @param {Id} userId */
    getAdminSupportMessages: (userId) => request('GET', `/admin/support/messages/${seg(userId)}`),
    /** @param {Id} userId @param {string} content @param {string} [messageType] "public" unless "internal" */
    sendAdminSupportMessage: (userId, content, messageType) =>
      request('POST', `/admin/support/messages/${seg(userId)}`, {
        content,
        message_type: messageType === 'internal' ? 'internal' : 'public',
      }),
    /** @param {Id} userId */
    claimSupportConversation: (userId) => request('POST', `/admin/support/conversations/${seg(userId)}/claim`),
    /** @param {Id} userId */
    closeSupportConversation: (userId) => request('POST', `/admin/support/conversations/${seg(userId)}/close`),
    /** @param {Id} userId @param {string} adminEmail */
    transferSupportConversation: (userId, adminEmail) =>
      request('POST', `/admin/support/conversations/${seg(userId)}/transfer`, { admin_email: adminEmail }),
    /** @param {Id} userId @param {boolean} isTyping */
    setAdminSupportPresence: (userId, isTyping) =>
      request('POST', `/admin/support/conversations/${seg(userId)}/presence`, { is_typing: isTyping }),
    getSupportAdmins: () => request('GET', '/admin/support/admins'),

    // Operator payments

    getPendingPayments: () => request('GET', '/admin/payments/pending?status=pending'),
    /** @param {Id} paymentId */
    approvePayment: (paymentId) => request('POST', `/admin/payments/${seg(paymentId)}/approve`),
    /** @param {Id} paymentId @param {string} [reason] */
    rejectPayment: (paymentId, reason) => request('POST', `/admin/payments/${seg(paymentId)}/reject`, { reason: reason || '' }),

    // Operator console: reading calls give the payload only

    getAdminStats: () => payload('/admin/stats'),
    getAdminAnalytics: () => payload('/admin/analytics'),
    getEmailProviders: () => payload('/admin/email-providers'),
    /** @param {number} page @param {number} pageSize @param {string} [search] */
    getAdminUsers: (page, pageSize, search) =>
      payload(`/admin/users${query([['page', page], ['page_size', pageSize], ['search', search]])}`),
    getAdminServers: () => payload('/admin/servers'),
    getAdminSessions: () => payload('/admin/sessions'),
    getAdminSubscriptions: () => payload('/admin/subscriptions'),

    // Operator console: changes give the whole envelope

    /** @param {string} nickname @param {string} email @param {string} password */
    createAdminUser: (nickname, email, password) => request('POST', '/admin/users', { nickname, email, password }),
    /** @param {Id} userId @param {UserChanges} changes */
    updateAdminUser: (userId, changes) =>
      request('PUT', `/admin/users/${seg(userId)}`, given({ ...changes }, ['nickname', 'email', 'phone', 'language', 'country'])),
    /** @param {Id} userId */
    deleteAdminUser: (userId) => request('DELETE', `/admin/users/${seg(userId)}`),
    /** @param {Id} userId */
    toggleAdminUserStatus: (userId) => request('PUT', `/admin/users/${seg(userId)}/status`),
    /** @param {Id} userId */
    toggleAdminUserRole: (userId) => request('PUT', `/admin/users/${seg(userId)}/admin`),
    /** @param {Id} userId @param {string} password */
    setAdminUserPassword: (userId, password) => request('PUT', `/admin/users/${seg(userId)}/password`, { password }),
    /** @param {NewServer} server */
    createAdminServer: (server) =>
      request('POST', '/admin/servers', {
        name: server.name,
        ip_address: server.ip_address,
        country: server.country,
        city: server.city,
        protocols: server.protocols,
        status: 'online',
      }),
    /** @param {Id} serverId @param {'online' | 'offline'} status */
    setAdminServerStatus: (serverId, status) => request('PUT', `/admin/servers/${seg(serverId)}/status`, { status }),
    /** @param {Id} serverId */
    deleteAdminServer: (serverId) => request('DELETE', `/admin/servers/${seg(serverId)}`),
    /** @param {Id} subscriptionId */
    cancelAdminSubscription: (subscriptionId) => request('DELETE', `/admin/subscriptions/${seg(subscriptionId)}`),
  };

  // A refused path value answers like any failed call, without a request.
  const guarded = Object.entries(api).map(([name, call]) => [
    name,
    (/** @type {any[]} */ ...args) => {
      try {
        return /** @type {(...a: any[]) => Promise<unknown>} */ (call)(...args);
      } catch (failure) {
        if (!(failure instanceof PathValueError)) throw failure;
        return Promise.resolve({ code: INVALID_PATH_VALUE_CODE, message: failure.message });
      }
    },
  ]);
  return /** @type {typeof api} */ (Object.fromEntries(guarded));
}

/** @typedef {ReturnType<typeof createRestApi>} RestApi */

export const {
  login,
  register,
  getCurrentSubscription,
  updateProfile,
  getReferrals,
  listServers,
  getRecommendedServers,
  startVpnSession,
  endVpnSession,
  getPlans,
  checkoutSubscription,
  getPaymentMethods,
  getPaymentHistory,
  createPayment,
  getPaymentStatus,
  sendAiMessage,
  getAiConversations,
  getSupportMessages,
  sendSupportMessage,
  getSupportUnread,
  setSupportPresence,
  getAdminSupportConversations,
  getAdminSupportMessages,
  sendAdminSupportMessage,
  claimSupportConversation,
  closeSupportConversation,
  transferSupportConversation,
  setAdminSupportPresence,
  getSupportAdmins,
  getPendingPayments,
  approvePayment,
  rejectPayment,
  getAdminStats,
  getAdminAnalytics,
  getEmailProviders,
  getAdminUsers,
  getAdminServers,
  getAdminSessions,
  getAdminSubscriptions,
  createAdminUser,
  updateAdminUser,
  deleteAdminUser,
  toggleAdminUserStatus,
  toggleAdminUserRole,
  setAdminUserPassword,
  createAdminServer,
  setAdminServerStatus,
  deleteAdminServer,
  cancelAdminSubscription,
} = createRestApi(apiRequest);
