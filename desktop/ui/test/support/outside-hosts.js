// Stand-ins for the outside hosts that the main page asks for: the account
// backend's host is carried to the loopback fixture backend (in a plain
// browser here, inside the desktop program by the stand-in program), the
// public DNS-over-HTTPS resolvers know no record, and the web-font service
// answers an empty style sheet (the page then uses its fallback fonts, as
// when the service cannot be reached). Nothing of it leaves the browser;
// every other outside address stays with the guard.
import { request as httpRequest } from 'node:http';
import { buildSettings, serverLookupSettings } from '../../src/build-settings.js';
import { PORT_HEADER } from './fixture-backend.js';
import { WAIT_MS } from './wait.js';

/** Hosts of the web-font service that the style sheet imports from. */
export const FONT_HOSTS = Object.freeze(['fonts.googleapis.com', 'fonts.gstatic.com']);

const CORS = { 'access-control-allow-origin': '*' };

/** Headers of one connection, not of the answer: the browser makes its own. */
const HOP_HEADERS = new Set(['connection', 'keep-alive', 'transfer-encoding', 'content-length']);

/** @typedef {import('playwright-core').Route} Route */
/** @typedef {(route: Route) => Promise<void>} OutsideAnswer */

/**
 * An address on the backend host carried to the fixture backend; any other
 * address unchanged.
 * @param {string} address
 * @param {string} backendOrigin origin of the fixture backend
 */
export function onFixtureBackend(address, backendOrigin) {
  const url = new URL(address);
  return url.hostname === buildSettings.backendHost ? `${backendOrigin}${url.pathname}${url.search}` : address;
}

/**
 * One exchange with a loopback peer, as the browser would have it: no
 * redirect followed, a fresh connection, the answer's bytes as they came.
 * Rejects when the peer drops or resets the connection, or gives no answer
 * within the tests' one bound.
 * @param {string} address
 * @param {string} method
 * @param {Record<string, string>} headers
 * @param {Buffer | null} body
 * @returns {Promise<{ status: number, headers: Record<string, string>, body: Buffer }>}
 */
function exchange(address, method, headers, body) {
  return new Promise((resolve, reject) => {
    const outgoing = httpRequest(address, { method, headers, agent: false }, (incoming) => {
      /** @type {Buffer[]} */
      const chunks = [];
      incoming.on('data', (chunk) => chunks.push(chunk));
      incoming.on('error', reject);
      incoming.on('end', () => {
        if (!incoming.complete) return reject(new Error('answer cut short'));
        /** @type {Record<string, string>} */
        const answerHeaders = {};
        for (let i = 0; i < incoming.rawHeaders.length; i += 2) {
          const name = incoming.rawHeaders[i].toLowerCase();
          if (HOP_HEADERS.has(name)) continue;
          const value = incoming.rawHeaders[i + 1];
          answerHeaders[name] = name in answerHeaders ? `${answerHeaders[name]}, ${value}` : value;
        }
        resolve({ status: incoming.statusCode ?? 0, headers: answerHeaders, body: Buffer.concat(chunks) });
      });
    });
    outgoing.on('error', reject);
    // A fixture that never answers ends the exchange at the tests' one bound.
    outgoing.setTimeout(WAIT_MS, () => outgoing.destroy(new Error(`no answer within ${WAIT_MS / 1000} s`)));
    outgoing.end(body ?? undefined);
  });
}

/**
 * Carries a request for the backend host to the fixture backend, with the
 * port it was asked on (`PORT_HEADER`).
 * @param {Route} route
 * @param {string} backendOrigin
 */
async function carryToBackend(route, backendOrigin) {
  const request = route.request();
  const address = request.url();
  let answer;
  try {
    const headers = { ...request.headers(), [PORT_HEADER]: new URL(address).port };
    answer = await exchange(onFixtureBackend(address, backendOrigin), request.method(), headers, request.postDataBuffer());
  } catch {
    // A dropped or reset connection reaches the page as one; a request
    // the page has given up on is gone already.
    await route.abort('connectionreset').catch(() => undefined);
    return;
  }
  // A case that has ended closed its context with the answer on its way.
  await route.fulfill(answer).catch(() => undefined);
}

/**
 * The answers of the outside hosts, by host name, for the guard of one
 * browser context (`launchGuardedBrowser`): one table looked up for every
 * request that would leave loopback, in place of a route per host.
 * @param {string} backendOrigin origin of the fixture backend
 * @returns {Map<string, OutsideAnswer>}
 */
export function outsideHosts(backendOrigin) {
  const resolverAddresses = [...buildSettings.dohResolvers, serverLookupSettings.resolveResolver, serverLookupSettings.dnsQueryResolver];
  /** @type {Map<string, OutsideAnswer>} */
  const answers = new Map();
  answers.set(buildSettings.backendHost.toLowerCase(), (route) => carryToBackend(route, backendOrigin));
  for (const address of resolverAddresses) {
    answers.set(new URL(address).hostname, (route) =>
      route.fulfill({ status: 200, contentType: 'application/dns-json', headers: CORS, body: '{"Status":0,"Answer":[]}' }));
  }
  for (const host of FONT_HOSTS) {
    answers.set(host, (route) => route.fulfill({ status: 200, contentType: 'text/css', headers: CORS, body: '/* web-font stand-in */' }));
  }
  return answers;
}

/**
 * The stand-in answer of an address, if it is on one of the hosts: any
 * scheme and port, no user name or password.
 * @param {ReadonlyMap<string, OutsideAnswer>} answers
 * @param {string} address
 */
export function outsideAnswerOf(answers, address) {
  const url = new URL(address);
  if (url.username !== '' || url.password !== '') return undefined;
  return answers.get(url.hostname);
}
