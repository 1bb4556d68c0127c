// The account backend of `make run`: the pages' fixture backend on a
// loopback port with one demo account and one VPN server, a VLESS + Reality
// server inbound on loopback that the real sing-box runs. This program
// writes that server's configuration; scripts/run.sh starts the engine on it.
// It also serves a small local site to send traffic through the tunnel.
//
//   node demo-backend.mjs --port PORT --dir RUN_DIR [--engine SING_BOX]
//
// Prints one line "READY {json}" once everything listens: the account, the
// ports and the server configuration's path (null without an engine).
import { execFileSync } from 'node:child_process';
import { generateKeyPairSync, randomBytes, randomUUID } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { failed, ok, serverRoutes, startFixtureBackend, WRONG_PASSWORD_MESSAGE } from '../../desktop/ui/test/support/fixture-backend.js';
import { createChatFixture, installChatRoutes } from '../../desktop/ui/test/support/fixture-chat.js';

export const DEMO_EMAIL = 'demo@aurelix.local';
export const DEMO_PASSWORD = 'demo-password';
const DEMO_USER = Object.freeze({ id: 1, nickname: 'Demo', email: DEMO_EMAIL, is_admin: false, language: 'en' });
const DEMO_TOKEN = `demo-${randomBytes(16).toString('hex')}`;
const DEMO_SUBSCRIPTION = Object.freeze({
  status: 'active',
  plan: { id: 4, name: 'Pro', name_vi: 'Chuyên nghiệp', name_zh: '专业版' },
  current_period_end: '2099-01-01T00:00:00Z',
});
const LOOPBACK = '127.0.0.1';
// The local site's name: the service's engine refuses every destination on
// this machine, so the client asks for a name, and the VPN server sends it
// on to the site on loopback.
const SITE_NAME = 'site.aurelix.test';
// The download of the local site: large enough that the speeds show.
const DOWNLOAD_BYTES = 8 * 1024 * 1024;

const { values: options } = parseArgs({
  options: { port: { type: 'string' }, dir: { type: 'string' }, engine: { type: 'string', default: '' } },
});
if (!options.port || !options.dir) {
  console.error('usage: node demo-backend.mjs --port PORT --dir RUN_DIR [--engine SING_BOX]');
  process.exit(2);
}

/** A free loopback port, as the system hands one out. */
async function freePort() {
  const probe = createServer();
  await new Promise((resolve) => probe.listen(0, LOOPBACK, () => resolve(undefined)));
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

const ports = { vless: await freePort(), handshake: await freePort(), proxy: await freePort(), site: await freePort() };
const keys = realityKeys();
const uuid = randomUUID();
const shortId = randomBytes(4).toString('hex');
const serverName = 'localhost';

// The VPN server: VLESS + Reality; unauthenticated handshakes go on to a TLS
// inbound of the same engine, which stands for the site Reality borrows.
function serverConfig(engine) {
  const tls = handshakeCertificate(engine);
  return {
    log: { level: 'warn' },
    inbounds: [
      {
        type: 'vless',
        tag: 'vless-in',
        listen: LOOPBACK,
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
    route: { rules: [{ domain: [SITE_NAME], action: 'route-options', override_address: LOOPBACK }] },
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
        server: LOOPBACK,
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

const SERVERS = [
  { id: 'local-1', name: 'Loopback - This machine', country: 'DE', city: 'Loopback', ip_address: LOOPBACK, protocol: 'vless_reality', status: 'online', capacity: 100, current_load: 1, latency_ms: 1 },
];

/** @param {string} body */
function jsonBody(body) {
  try {
    return JSON.parse(body);
  } catch {
    return {};
  }
}

// The one account; any other e-mail or password is refused.
const accountRoutes = {
  'POST /auth/login': (request) => {
    const { email, password } = jsonBody(request.body);
    if (email !== DEMO_EMAIL || password !== DEMO_PASSWORD) return { status: 401, envelope: failed(401, WRONG_PASSWORD_MESSAGE) };
    return { envelope: ok({ access_token: DEMO_TOKEN, user: DEMO_USER }) };
  },
  'POST /auth/register': () => ({ status: 403, envelope: failed(403, `Registration is closed here: sign in as ${DEMO_EMAIL}`) }),
  'GET /subscriptions/current': () => ({ envelope: ok({ subscription: DEMO_SUBSCRIPTION }) }),
};

const configRoutes = {
  ...serverRoutes(SERVERS),
  'GET /vpn/servers/:id/config': (_request, params) => {
    if (!SERVERS.some((s) => s.id === params.id)) return { status: 404, envelope: failed(404, 'server not found') };
    return { envelope: ok({ protocol: 'vless_reality', config: clientConfig(), user_uuid: uuid }) };
  },
};

// The pages' resolvers point here too: every name is this machine.
const dnsAnswer = () => ({ text: JSON.stringify({ Status: 0, Answer: [{ name: 'demo', type: 1, TTL: 60, data: LOOPBACK }] }), contentType: 'application/dns-json' });

const backend = await startFixtureBackend(
  { ...accountRoutes, ...configRoutes },
  { port: Number(options.port), host: LOOPBACK, rootRoutes: { 'GET /resolve': dnsAnswer, 'GET /dns-query': dnsAnswer } },
);
// The AI and support chats answer as the pages' tests see them.
installChatRoutes(backend, createChatFixture());

const site = createServer((req, res) => {
  if (req.url === '/download') {
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': DOWNLOAD_BYTES });
    res.end(Buffer.alloc(DOWNLOAD_BYTES, 0x61));
    return;
  }
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end('<!doctype html><title>Aurelix demo site</title><p>This page came through the tunnel.</p>\n');
});
await new Promise((resolve) => site.listen(ports.site, LOOPBACK, () => resolve(undefined)));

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
