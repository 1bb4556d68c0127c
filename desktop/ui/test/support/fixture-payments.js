// The fixture backend's payment side: manual payments with scriptable status
// transitions, receipt uploads (a real multipart form; the bytes are kept),
// QR images, the payment-method switches, the gateway checkout, the support
// conversation the summary goes to, and the account's history, referrals and
// profile changes. Requests are checked as the backend would: a bearer token
// it knows, the fields it needs, a receipt it has stored.
import { EMAIL_TAKEN_MESSAGE, failed, ok } from './fixture-backend.js';

/** A 1 × 1 PNG: the QR image the fixture serves. */
export const QR_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

/** Methods whose QR image the fixture has. */
export const QR_METHODS = Object.freeze(['wechat', 'alipay', 'vietqr']);

/** Largest receipt the fixture takes. */
export const MAX_RECEIPT_BYTES = 5 * 1024 * 1024;

export const CURRENCIES = Object.freeze(['VND', 'CNY', 'USD']);

/**
 * @typedef {object} StoredUpload
 * @property {Buffer} bytes
 * @property {string} type
 * @property {string} name
 */

/**
 * The `data` of one status answer; `code` other than 0 makes it a refusal.
 * @typedef {{ status?: string, auto_verified?: boolean, reject_reason?: string, code?: number }} StatusStep
 */

/** @param {string} body */
function jsonBody(body) {
  try {
    const value = JSON.parse(body);
    return value !== null && typeof value === 'object' ? value : {};
  } catch {
    return {};
  }
}

/** @param {import('./fixture-backend.js').LoggedRequest} request */
const tokenOf = (request) => String(request.headers.authorization ?? '').replace(/^Bearer /, '');

/**
 * The payment side over the fixture's accounts.
 * @param {Map<string, import('./fixture-backend.js').FixtureAccount>} accounts
 */
export function createPaymentsFixture(accounts) {
  const state = {
    /** @type {Map<string, StoredUpload>} */
    uploads: new Map(),
    /** @type {Map<string, { body: Record<string, unknown>, token: string }>} */
    payments: new Map(),
    /** @type {Map<string, StatusStep[]>} */
    statusScripts: new Map(),
    /** @type {{ content: unknown, attachment_url: unknown, token: string }[]} */
    supportMessages: [],
    /** @type {unknown[]} */
    history: [],
    /** @type {Record<string, unknown>} */
    referrals: { referral_code: 'ANN-7', total_referred: 0, active_subs: 0, reward_days: 0, referred_users: [] },
    methods: [{ provider: 'wechat', enabled: true }, { provider: 'alipay', enabled: true }, { provider: 'vietqr', enabled: true }, { provider: 'bank_transfer', enabled: true }],
    checkoutUrl: 'https://pay.example.test/checkout/1',
    /** Whether `/payment/create` leaves `payment_id` out of its answer. */
    omitPaymentId: false,
    serial: 0,
  };

  /** @param {import('./fixture-backend.js').LoggedRequest} request */
  const accountOf = (request) => [...accounts.values()].find((a) => a.token === tokenOf(request));
  const unauthorized = () => ({ status: 401, envelope: failed(401, 'unauthorized') });

  /** @type {Record<string, import('./fixture-backend.js').Route>} */
  const routes = {
    'POST /receipt-upload': async (request) => {
      if (!accountOf(request)) return unauthorized();
      let form;
      try {
        form = await new Request('http://fixture.invalid/', {
          method: 'POST',
          headers: { 'content-type': String(request.headers['content-type'] ?? '') },
          body: new Uint8Array(request.raw),
        }).formData();
      } catch {
        return { status: 400, envelope: failed(400, 'malformed form') };
      }
      const file = form.get('file');
      if (!(file instanceof File)) return { status: 400, envelope: failed(400, 'file is required') };
      if (!file.type.startsWith('image/')) return { status: 415, envelope: failed(415, 'Only images are accepted') };
      if (file.size > MAX_RECEIPT_BYTES) return { status: 413, envelope: failed(413, 'File too large') };
      state.serial += 1;
      const url = `/uploads/receipt-${state.serial}.png`;
      state.uploads.set(url, { bytes: Buffer.from(await file.arrayBuffer()), type: file.type, name: file.name });
      return { envelope: ok({ url }) };
    },
    'POST /payment/create': (request) => {
      if (!accountOf(request)) return unauthorized();
      const body = jsonBody(request.body);
      const problems = [];
      if (typeof body.plan_id !== 'string' && typeof body.plan_id !== 'number') problems.push('plan_id');
      if (typeof body.payment_method !== 'string' || body.payment_method === '') problems.push('payment_method');
      if (!Number.isInteger(body.amount_cents) || body.amount_cents <= 0) problems.push('amount_cents');
      if (!CURRENCIES.includes(body.currency)) problems.push('currency');
      if (typeof body.note !== 'string') problems.push('note');
      if (typeof body.receipt_url !== 'string' || !state.uploads.has(body.receipt_url)) problems.push('receipt_url');
      if (problems.length > 0) return { status: 400, envelope: failed(400, `invalid ${problems.join(', ')}`) };
      state.serial += 1;
      const id = `pay-${state.serial}`;
      state.payments.set(id, { body, token: tokenOf(request) });
      return { envelope: ok(state.omitPaymentId ? { status: 'pending' } : { payment_id: id, status: 'pending' }) };
    },
    'GET /payment/:id/status': (request, params) => {
      const payment = state.payments.get(params.id);
      if (!payment || payment.token !== tokenOf(request)) return { status: 404, envelope: failed(404, 'payment not found') };
      const script = state.statusScripts.get(params.id) ?? [];
      const step = (script.length > 1 ? script.shift() : script[0]) ?? { status: 'pending' };
      if (step.code !== undefined && step.code !== 0) return { envelope: failed(step.code, 'status unavailable') };
      return { envelope: ok({ payment_id: params.id, auto_verified: false, reject_reason: '', ...step }) };
    },
    'GET /payment/qr/:method': (_request, params) => {
      if (!QR_METHODS.includes(params.method)) return { status: 404, envelope: failed(404, 'no QR code for this method') };
      return { bytes: QR_PNG, contentType: 'image/png' };
    },
    'GET /payment/methods': () => ({ envelope: ok({ methods: state.methods }) }),
    'GET /payment/history': (request) => (accountOf(request) ? { envelope: ok({ payments: state.history }) } : unauthorized()),
    'POST /subscriptions/checkout': (request) => {
      if (!accountOf(request)) return unauthorized();
      const body = jsonBody(request.body);
      if (!body.plan_id || !body.payment_method || !CURRENCIES.includes(body.currency)) {
        return { status: 400, envelope: failed(400, 'plan_id, payment_method and currency are required') };
      }
      return { envelope: ok({ checkout_url: state.checkoutUrl }) };
    },
    'GET /support/messages': (request) => ({
      envelope: ok(state.supportMessages.filter((m) => m.token === tokenOf(request)).map((m) => ({ direction: 'user', content: m.content, attachment_url: m.attachment_url }))),
    }),
    'POST /support/messages': (request) => {
      if (!accountOf(request)) return unauthorized();
      const body = jsonBody(request.body);
      if (typeof body.content !== 'string' || body.content === '') return { status: 400, envelope: failed(400, 'content is required') };
      state.supportMessages.push({ content: body.content, attachment_url: body.attachment_url, token: tokenOf(request) });
      return { envelope: ok(null) };
    },
    'GET /users/me/referrals': (request) => (accountOf(request) ? { envelope: ok(state.referrals) } : unauthorized()),
    'PUT /users/me': (request) => {
      const account = accountOf(request);
      if (!account) return unauthorized();
      const body = jsonBody(request.body);
      const unknown = Object.keys(body).filter((k) => !['nickname', 'email', 'current_password', 'new_password'].includes(k));
      if (unknown.length > 0) return { status: 400, envelope: failed(400, `unknown fields: ${unknown.join(', ')}`) };
      if (body.new_password !== undefined) {
        if (body.current_password !== account.password) return { status: 400, envelope: failed(400, 'Current password is incorrect') };
        if (typeof body.new_password !== 'string' || body.new_password.length < 8) return { status: 400, envelope: failed(400, 'password too short') };
      }
      const oldEmail = String(account.user.email);
      if (body.email !== undefined && body.email !== oldEmail && accounts.has(body.email)) return { status: 409, envelope: failed(409, EMAIL_TAKEN_MESSAGE) };
      if (body.nickname !== undefined) account.user.nickname = body.nickname;
      if (body.new_password !== undefined) account.password = body.new_password;
      if (body.email !== undefined && body.email !== oldEmail) {
        account.user.email = body.email;
        accounts.delete(oldEmail);
        accounts.set(body.email, account);
      }
      return { envelope: ok({ user: account.user }) };
    },
  };

  return {
    routes,
    state,
    /**
     * What the next status requests of a payment answer, one step each; the
     * last step stays.
     * @param {string} paymentId
     * @param {StatusStep[]} steps
     */
    scriptStatus(paymentId, steps) {
      state.statusScripts.set(paymentId, [...steps]);
    },
  };
}

/**
 * Puts the payment side into a running fixture backend.
 * @param {import('./fixture-backend.js').FixtureBackend} backend
 */
export function installPaymentsFixture(backend) {
  const fixture = createPaymentsFixture(backend.accounts);
  for (const [key, route] of Object.entries(fixture.routes)) backend.route(key, route);
  return fixture;
}
