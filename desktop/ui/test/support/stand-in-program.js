// The Node side of the stand-in desktop program for page tests: it records
// every call that reaches the injected bridge, checks framework operations
// against the main window's permission set, carries HTTP requests to loopback
// peers, and answers other commands from a table.
import { readFileSync } from 'node:fs';
import { isCallGranted } from '../../capabilities/check.js';
import { isLoopbackAddress, standInBridgeScript } from './browser.js';
import { onFixtureBackend } from './outside-hosts.js';

/** @type {import('../../capabilities/check.js').PermissionSet} */
const MAIN_SET = JSON.parse(readFileSync(new URL('../../capabilities/main.json', import.meta.url), 'utf8'));

/** @typedef {{ cmd: string, args: any }} RecordedCall */
/** @typedef {(args: any) => unknown | Promise<unknown>} CommandAnswer */

/**
 * The HTTP bridge of the program, for loopback addresses only.
 * @param {import('../../src/desktop-types.js').HttpRequestInput} input
 */
async function carryHttpRequest(input) {
  if (!isLoopbackAddress(input.url)) throw `stand-in carries loopback requests only: ${input.url}`;
  /** @type {RequestInit} */
  const init = { method: input.method, headers: input.headers ?? {}, signal: AbortSignal.timeout(input.timeout_ms ?? 15_000) };
  if (input.body !== null) init.body = input.body;
  let response;
  try {
    response = await fetch(input.url, init);
  } catch (error) {
    throw `error sending request for url (${input.url}): ${/** @type {Error} */ (error).message}`;
  }
  const type = response.headers.get('content-type');
  return { status: response.status, body: await response.text(), headers: type === null ? {} : { 'content-type': type } };
}

/**
 * Makes a page a page of the desktop program: to be called before the page
 * is opened. Framework operations are checked as if the page were one of the
 * program's own in window `main`.
 * @param {import('playwright-core').Page} page
 * @param {Record<string, CommandAnswer>} [answers] by command name
 * @param {string | null} [backendOrigin] fixture backend that stands for the backend host
 */
export async function makeDesktopPage(page, answers = {}, backendOrigin = null) {
  /** @type {RecordedCall[]} */
  const calls = [];
  /**
   * @param {string} cmd
   * @param {any} args
   * @returns {Promise<unknown>}
   */
  async function answer(cmd, args) {
    if (cmd.startsWith('plugin:')) {
      if (!isCallGranted(MAIN_SET, { command: cmd, windowLabel: 'main', origin: 'quillon://app' })) throw `${cmd} not allowed`;
      return answers[cmd] ? answers[cmd](args) : null;
    }
    if (cmd === 'native_http_request') {
      const url = backendOrigin === null ? args.input.url : onFixtureBackend(args.input.url, backendOrigin);
      return carryHttpRequest({ ...args.input, url });
    }
    if (!answers[cmd]) throw `Command ${cmd} not found`;
    return answers[cmd](args);
  }
  await page.exposeFunction('__standInInvoke', async (/** @type {string} */ cmd, /** @type {any} */ args) => {
    calls.push({ cmd, args });
    try {
      return { ok: true, value: await answer(cmd, args) };
    } catch (error) {
      return { ok: false, error: typeof error === 'string' ? error : String(error) };
    }
  });
  await page.addInitScript(standInBridgeScript);
  return { calls };
}
