// The account backend of `make run`: the pages' fixture backend on a
// loopback port with two demo accounts (a customer and an operator) and one
// VPN server, a VLESS + Reality server inbound that the real sing-box runs
// at the server address, in a network namespace of the run's own. This
// program writes that server's configuration; scripts/run.sh makes the
// namespace and starts the engine in it. It also serves a small local site
// at the site address (this machine's end of the way to the namespace) to
// send traffic through the tunnel.
//
// Besides sign-in and the server list it answers every page of the program
// from the data the page tests use: the account sections (profile, payment
// history, referrals), the plans with the customer's current plan, manual
// payments (receipt upload, QR image, status) and the gateway checkout, the
// AI and support chats, and for the operator the dashboard, the management
// pages and the support console. A payment the customer submits waits in
// the operator's pending list; its status follows the operator's decision,
// and an approval puts the customer on the paid plan. The customer's support
// conversation is the one the operator's console shows and answers. The
// address check and the update manifest of the run's pages are asked here
// too.
//
//   node demo-backend.mjs --port PORT --dir RUN_DIR --server-address ADDRESS
//     --site-address ADDRESS [--engine SING_BOX]
//
// Prints one line "READY {json}" once everything listens: the accounts, the
// ports and the server configuration's path (null without an engine).
import { execFileSync } from 'node:child_process';
import { generateKeyPairSync, randomBytes, randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { addFixtureAccount, failed, FIXTURE_PLANS, ok, serverRoutes, startFixtureBackend, WRONG_PASSWORD_MESSAGE } from '../../desktop/ui/test/support/fixture-backend.js';
import { createChatFixture, installChatRoutes, STORED_PICTURE } from '../../desktop/ui/test/support/fixture-chat.js';
import { installConsoleFixture, OPERATOR as CONSOLE_OPERATOR, OTHER_OPERATOR, THIRD_OPERATOR } from '../../desktop/ui/test/support/fixture-console.js';
import { createOperatorStore, operatorRoutes } from '../../desktop/ui/test/support/fixture-operator.js';
import { installPaymentsFixture } from '../../desktop/ui/test/support/fixture-payments.js';
import { CURRENT_VERSION } from '../../desktop/ui/src/features/updates/version.js';

export const DEMO_EMAIL = 'demo@aurelix.local';
export const DEMO_PASSWORD = 'demo-password';
export const OPERATOR_EMAIL = 'operator@aurelix.local';
export const OPERATOR_PASSWORD = 'operator-password';
const DEMO_USER = Object.freeze({ id: 1, nickname: 'Demo', email: DEMO_EMAIL, is_admin: false, language: 'en' });
// The support console's own operator, under the demo address: the
// conversations that operator holds are this account's.
const OPERATOR_USER = Object.freeze({ id: CONSOLE_OPERATOR.id, nickname: 'Operator', email: OPERATOR_EMAIL, is_admin: true, language: 'en' });
const DEMO_SUBSCRIPTION = Object.freeze({
  status: 'active',
  plan: { id: 4, name: 'Pro', name_vi: 'Chuyên nghiệp', name_zh: '专业版' },
  current_period_end: '2099-01-01T00:00:00Z',
});
const LOOPBACK = '127.0.0.1';
// The local site's name: the service's engine refuses every destination on
// this machine, so the client asks for a name, and the VPN server sends it
// on to the site; it dials nothing else.
const SITE_NAME = 'site.aurelix.test';
// The download of the local site: large enough that the speeds show.
const DOWNLOAD_BYTES = 8 * 1024 * 1024;

const { values: options } = parseArgs({
  options: {
    port: { type: 'string' },
    dir: { type: 'string' },
    'server-address': { type: 'string' },
    'site-address': { type: 'string' },
    engine: { type: 'string', default: '' },
  },
});
if (!options.port || !options.dir || !options['server-address'] || !options['site-address']) {
  console.error('usage: node demo-backend.mjs --port PORT --dir RUN_DIR --server-address ADDRESS --site-address ADDRESS [--engine SING_BOX]');
  process.exit(2);
}
// Where the VPN server listens, and where the site does: the two ends of
// the way between the run's namespace and this machine.
const SERVER_ADDRESS = options['server-address'];
const SITE_ADDRESS = options['site-address'];

/**
 * A free port at `host`, as the system hands one out.
 * @param {string} host
 */
async function freePort(host) {
  const probe = createServer();
  await new Promise((resolve) => probe.listen(0, host, () => resolve(undefined)));
  const { port } = /** @type {import('node:net').AddressInfo} */ (probe.address());
  await new Promise((resolve) => probe.close(() => resolve(undefined)));
  return port;
}

/** An X25519 key pair in the base64url form the engine's Reality settings take. */
function realityKeys() {
  const { privateKey, publicKey } = generateKeyPairSync('x25519');
  return { privateKey: privateKey.export({ format: 'jwk' }).d, publicKey: publicKey.export({ format: 'jwk' }).x };
}

/**
 * A self-signed certificate for the Reality handshake target, made by the
 * engine itself (`sing-box generate tls-keypair`).
 * @param {string} engine
 */
function handshakeCertificate(engine) {
  const text = execFileSync(engine, ['generate', 'tls-keypair', 'localhost'], { encoding: 'utf8' });
  const block = (name) => {
    const found = text.match(new RegExp(`-----BEGIN ${name}-----[\\s\\S]*?-----END ${name}-----`));
    if (!found) throw new Error(`sing-box generate tls-keypair printed no ${name}`);
    return found[0].split('\n');
  };
  return { certificate: block('CERTIFICATE'), key: block('PRIVATE KEY') };
}

// The server's ports are in its own namespace, where nothing else listens.
const ports = { vless: await freePort(LOOPBACK), handshake: await freePort(LOOPBACK), proxy: await freePort(LOOPBACK), site: await freePort(SITE_ADDRESS) };
const keys = realityKeys();
const uuid = randomUUID();
const shortId = randomBytes(4).toString('hex');
const serverName = 'localhost';

// The VPN server: VLESS + Reality at the server address; unauthenticated
// handshakes go on to a TLS inbound of the same engine on the namespace's
// own loopback, which stands for the site Reality borrows.
function serverConfig(engine) {
  const tls = handshakeCertificate(engine);
  return {
    log: { level: 'warn' },
    inbounds: [
      {
        type: 'vless',
        tag: 'vless-in',
        listen: SERVER_ADDRESS,
        listen_port: ports.vless,
        users: [{ uuid, flow: 'xtls-rprx-vision' }],
        tls: {
          enabled: true,
          server_name: serverName,
          reality: { enabled: true, handshake: { server: LOOPBACK, server_port: ports.handshake }, private_key: keys.privateKey, short_id: [shortId] },
        },
      },
      { type: 'http', tag: 'handshake-target', listen: LOOPBACK, listen_port: ports.handshake, tls: { enabled: true, server_name: serverName, ...tls } },
    ],
    outbounds: [{ type: 'direct', tag: 'direct' }],
    // The site's name reaches the site's port and nothing else; every other
    // destination, by address or by name, is refused.
    route: {
      rules: [
        { domain: [SITE_NAME], action: 'route', outbound: 'direct', override_address: SITE_ADDRESS, override_port: ports.site },
        { domain: [SITE_NAME], invert: true, action: 'reject' },
      ],
    },
  };
}

// What the backend hands the client: a local proxy inbound and the way to
// the server. Every connection goes through the tunnel, so traffic to the
// local site shows in the figures in either routing mode.
function clientConfig() {
  return {
    log: { level: 'warn' },
    inbounds: [{ type: 'mixed', tag: 'mixed-in', listen: LOOPBACK, listen_port: ports.proxy }],
    outbounds: [
      {
        type: 'vless',
        tag: 'proxy',
        server: SERVER_ADDRESS,
        server_port: ports.vless,
        uuid,
        flow: 'xtls-rprx-vision',
        tls: {
          enabled: true,
          server_name: serverName,
          utls: { enabled: true, fingerprint: 'chrome' },
          reality: { enabled: true, public_key: keys.publicKey, short_id: shortId },
        },
      },
      { type: 'direct', tag: 'direct' },
    ],
    route: { final: 'proxy' },
  };
}

// The country is no real one: the server list shows its look for an
// unknown country, not a flag.
const SERVERS = [
  { id: 'local-1', name: 'Demo - Network namespace', country: 'Local', city: 'Demo', ip_address: SERVER_ADDRESS, protocol: 'vless_reality', status: 'online', capacity: 100, current_load: 1, latency_ms: 1 },
];

/** @param {string} body */
function jsonBody(body) {
  try {
    return JSON.parse(body);
  } catch {
    return {};
  }
}

/**
 * The accounts' access tokens, made once per run folder: a saved sign-in
 * stays valid when the run is started again.
 * @param {string} dir
 * @returns {{ demo: string, operator: string }}
 */
function accessTokens(dir) {
  const file = join(dir, 'demo-tokens.json');
  if (existsSync(file)) {
    const kept = jsonBody(readFileSync(file, 'utf8'));
    if (typeof kept.demo === 'string' && typeof kept.operator === 'string') return kept;
  }
  const tokens = { demo: `demo-${randomBytes(16).toString('hex')}`, operator: `operator-${randomBytes(16).toString('hex')}` };
  mkdirSync(dir, { recursive: true });
  writeFileSync(file, JSON.stringify(tokens), { mode: 0o600 });
  return tokens;
}

const configRoutes = {
  ...serverRoutes(SERVERS),
  'GET /servers/status': () => ({ envelope: ok([{ ip: SERVER_ADDRESS, status: 'online' }]) }),
  'GET /vpn/servers/:id/config': (_request, params) => {
    if (!SERVERS.some((s) => s.id === params.id)) return { status: 404, envelope: failed(404, 'server not found') };
    return { envelope: ok({ protocol: 'vless_reality', config: clientConfig(), user_uuid: uuid }) };
  },
};

// The pages look up the VPN server's address before they connect: the
// server status says it, and their resolvers, which point here too, give it
// for every name.
const dnsAnswer = () => ({ text: JSON.stringify({ Status: 0, Answer: [{ name: 'demo', type: 1, TTL: 60, data: SERVER_ADDRESS }] }), contentType: 'application/dns-json' });

const backend = await startFixtureBackend(configRoutes, {
  port: Number(options.port),
  host: LOOPBACK,
  rootRoutes: {
    'GET /resolve': dnsAnswer,
    'GET /dns-query': dnsAnswer,
    // The address check: this machine is all the run's network there is.
    'GET /ip': () => ({ text: LOOPBACK }),
  },
});
// The version the pages carry: the check finds them up to date.
backend.serveManifest('', { manifest: { version: CURRENT_VERSION, changelog: '' } });

/** @param {import('../../desktop/ui/test/support/fixture-backend.js').LoggedRequest} request the account of its bearer token */
const accountOf = (request) => [...backend.accounts.values()].find((a) => a.token === String(request.headers.authorization ?? '').replace(/^Bearer /, ''));

// The operator's side: the dashboard's and management pages' store, then
// the support console, whose pending payments both pages show.
const operatorStore = createOperatorStore();
for (const [key, route] of Object.entries(operatorRoutes(operatorStore, backend.accounts))) backend.route(key, route);
const support = installConsoleFixture(backend);
for (const conversation of support.conversations) {
  if (conversation.admin_email === CONSOLE_OPERATOR.email) Object.assign(conversation, { admin_nickname: OPERATOR_USER.nickname, admin_email: OPERATOR_EMAIL });
}
support.adminsData = { admins: [OPERATOR_USER, OTHER_OPERATOR, THIRD_OPERATOR].map(({ id, email, nickname }) => ({ id, email, nickname })) };

// The customer's side: payments, history, referrals, profile, then the
// chats, whose support conversation is the one payments write to.
const payments = installPaymentsFixture(backend);
const chat = createChatFixture();
installChatRoutes(backend, chat);
// The accounts the fixtures added give way to the two demo accounts; any
// other e-mail or password is refused.
const tokens = accessTokens(options.dir);
backend.accounts.clear();
addFixtureAccount(backend.accounts, { user: { ...DEMO_USER }, password: DEMO_PASSWORD, token: tokens.demo, subscription: DEMO_SUBSCRIPTION });
addFixtureAccount(backend.accounts, { user: { ...OPERATOR_USER }, password: OPERATOR_PASSWORD, token: tokens.operator, subscription: DEMO_SUBSCRIPTION });
payments.state.history = [
  { amount_cents: 199000, currency: 'VND', payment_method: 'vietqr', status: 'completed', created_at: '2026-01-05T10:00:00Z', metadata: { plan_name: 'Pro' } },
  { amount_cents: 2900, currency: 'CNY', payment_method: 'wechat', status: 'rejected', created_at: '2025-12-01T09:30:00Z', metadata: { plan_name: 'Starter' } },
];
payments.state.referrals = {
  referral_code: 'DEMO-1', total_referred: 2, active_subs: 1, reward_days: 7,
  referred_users: [{ nickname: 'Cy', has_subscription: true, created_at: '2026-01-01' }, { nickname: 'Di', created_at: '2026-01-02T08:00:00Z' }],
};

// A submitted payment: in the customer's history and the operator's
// pending list; the status poll answers the operator's decision.
/** @type {Map<string, { decision: 'pending' | 'completed' | 'rejected', reason: string, row: Record<string, unknown>, account: import('../../desktop/ui/test/support/fixture-backend.js').FixtureAccount, planId: unknown, yearly: boolean }>} */
const submitted = new Map();
const paymentCreate = payments.routes['POST /payment/create'];
backend.route('POST /payment/create', async (request, params, query) => {
  const answer = await paymentCreate(request, params, query);
  const id = /** @type {any} */ (answer.envelope)?.data?.payment_id;
  const account = accountOf(request);
  if (typeof id !== 'string' || !account) return answer;
  const body = jsonBody(request.body);
  const plan = FIXTURE_PLANS.find((p) => String(p.id) === String(body.plan_id))?.name ?? 'Plan';
  const prices = FIXTURE_PLANS.find((p) => String(p.id) === String(body.plan_id));
  const row = { amount_cents: body.amount_cents, currency: body.currency, payment_method: body.payment_method, status: 'pending', created_at: new Date().toISOString(), metadata: { plan_name: plan } };
  payments.state.history = [row, ...payments.state.history];
  submitted.set(id, { decision: 'pending', reason: '', row, account, planId: body.plan_id, yearly: isYearly(prices, body) });
  support.payments.push({
    id, user_id: account.user.id, user: { nickname: account.user.nickname, email: account.user.email }, amount_cents: body.amount_cents,
    currency: body.currency, reference_code: body.note, payment_method: body.payment_method, created_at: row.created_at,
    metadata: { plan_name: plan, note: body.note, receipt_url: body.receipt_url },
  });
  return answer;
});
/**
 * Whether a payment pays for a year: the page asks nine months' price for
 * one, in any currency.
 * @param {Record<string, any> | undefined} plan
 * @param {Record<string, any>} body
 */
function isYearly(plan, body) {
  if (!plan) return false;
  const monthly = { VND: plan.price_vnd, CNY: plan.price_cny, USD: plan.price_cents }[String(body.currency)];
  return typeof monthly === 'number' && monthly > 0 && body.amount_cents === monthly * 9;
}

/**
 * Puts an account on a plan from now on, for a month or a year.
 * @param {import('../../desktop/ui/test/support/fixture-backend.js').FixtureAccount} account
 * @param {unknown} planId
 * @param {boolean} yearly
 */
function subscribe(account, planId, yearly) {
  const plan = FIXTURE_PLANS.find((p) => String(p.id) === String(planId));
  if (!plan) return;
  const end = new Date();
  end.setUTCMonth(end.getUTCMonth() + (yearly ? 12 : 1));
  account.subscription = {
    status: 'active',
    plan: { id: plan.id, name: plan.name, name_vi: plan.name_vi, name_zh: plan.name_zh },
    current_period_end: end.toISOString(),
  };
}

/** @param {'completed' | 'rejected'} decision */
const decide = (decision) => (request, params) => {
  const index = support.payments.findIndex((p) => String(p.id) === params.id);
  if (index < 0) return { status: 404, envelope: failed(404, 'payment not found') };
  support.payments.splice(index, 1);
  const mine = submitted.get(params.id);
  if (mine) {
    mine.decision = decision;
    mine.reason = decision === 'rejected' ? String(jsonBody(request.body).reason ?? '') : '';
    mine.row.status = decision;
    if (decision === 'completed') subscribe(mine.account, mine.planId, mine.yearly);
  }
  return { envelope: ok(null) };
};
const operatorOnly = (route) => (request, params, query) => (accountOf(request)?.user.is_admin === true ? route(request, params, query) : { status: 403, envelope: failed(403, 'admin access required') });
backend.route('POST /admin/payments/:id/approve', operatorOnly(decide('completed')));
backend.route('POST /admin/payments/:id/reject', operatorOnly(decide('rejected')));
backend.route('GET /payment/:id/status', (request, params) => {
  const mine = submitted.get(params.id);
  if (!mine || !accountOf(request)) return { status: 404, envelope: failed(404, 'payment not found') };
  return { envelope: ok({ payment_id: params.id, status: mine.decision, auto_verified: false, reject_reason: mine.reason }) };
});
// Receipts: the payment side keeps the uploads that a payment refers to; an
// image it does not have is shown as the chats' stored picture.
backend.route('POST /receipt-upload', payments.routes['POST /receipt-upload']);
backend.route('GET /uploads/:name', (_request, params) => {
  const upload = payments.state.uploads.get(`/uploads/${params.name}`);
  return upload ? { bytes: upload.bytes, contentType: upload.type } : { text: STORED_PICTURE, contentType: 'image/svg+xml' };
});

// Support: one conversation per customer, held in the console's records, so
// that what the customer writes shows in the operator's console and the
// operator's public replies reach the customer. It appears in the console
// with the customer's first message.
/** @param {Record<string, any>} user */
const threadOf = (user) => {
  const key = String(user.id);
  const thread = support.threads.get(key) ?? [];
  support.threads.set(key, thread);
  return thread;
};
backend.route('GET /support/messages', (request) => {
  const account = accountOf(request);
  if (!account) return { status: 401, envelope: failed(401, 'Unauthorized') };
  return { envelope: ok(threadOf(account.user).filter((m) => m.message_type !== 'internal')) };
});
backend.route('POST /support/messages', (request) => {
  const account = accountOf(request);
  if (!account) return { status: 401, envelope: failed(401, 'Unauthorized') };
  const { content, attachment_url: attachment } = jsonBody(request.body);
  const text = typeof content === 'string' ? content : '';
  const picture = typeof attachment === 'string' ? attachment : '';
  if (text === '' && picture === '') return { status: 400, envelope: failed(400, 'content is required') };
  const now = new Date().toISOString();
  threadOf(account.user).push({ message_type: 'public', direction: 'user_to_admin', content: text, attachment_url: picture, created_at: now });
  let conversation = support.conversations.find((c) => String(c.user_id) === String(account.user.id));
  if (!conversation) {
    conversation = { user_id: account.user.id, user_email: account.user.email, user_nickname: account.user.nickname, unread_count: 0,
      support_status: 'open', support_assigned_admin_id: null, admin_nickname: '', admin_email: '' };
    support.conversations.unshift(conversation);
  }
  Object.assign(conversation, { last_message: text || '📎', last_at: now, unread_count: Number(conversation.unread_count ?? 0) + 1 });
  if (conversation.support_status === 'closed') conversation.support_status = 'open';
  return { envelope: ok(null) };
});

const accountRoutes = {
  'POST /auth/login': (request) => {
    const { email, password } = jsonBody(request.body);
    const account = backend.accounts.get(email);
    if (!account || account.password !== password) return { status: 401, envelope: failed(401, WRONG_PASSWORD_MESSAGE) };
    return { envelope: ok({ access_token: account.token, user: account.user }) };
  },
  'POST /auth/register': () => ({ status: 403, envelope: failed(403, `Registration is closed here: sign in as ${DEMO_EMAIL}`) }),
};
for (const [key, route] of Object.entries(accountRoutes)) backend.route(key, route);

const site = createServer((req, res) => {
  if (req.url === '/download') {
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': DOWNLOAD_BYTES });
    res.end(Buffer.alloc(DOWNLOAD_BYTES, 0x61));
    return;
  }
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end('<!doctype html><title>Aurelix demo site</title><p>This page came through the tunnel.</p>\n');
});
await new Promise((resolve) => site.listen(ports.site, SITE_ADDRESS, () => resolve(undefined)));

let serverConfigPath = null;
if (options.engine) {
  mkdirSync(options.dir, { recursive: true });
  serverConfigPath = join(options.dir, 'vpn-server.json');
  writeFileSync(serverConfigPath, JSON.stringify(serverConfig(options.engine), null, 2), { mode: 0o600 });
}

console.log(
  `READY ${JSON.stringify({
    apiBase: backend.apiBase,
    email: DEMO_EMAIL,
    password: DEMO_PASSWORD,
    operatorEmail: OPERATOR_EMAIL,
    operatorPassword: OPERATOR_PASSWORD,
    proxy: `http://${LOOPBACK}:${ports.proxy}`,
    site: `http://${SITE_NAME}:${ports.site}/`,
    download: `http://${SITE_NAME}:${ports.site}/download`,
    serverConfig: serverConfigPath,
  })}`,
);

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    site.close();
    void backend.close().then(() => process.exit(0));
  });
}
