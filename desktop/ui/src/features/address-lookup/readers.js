// Reading an address out of what each source answers. Every address is
// checked as a dotted IPv4 address before it is taken: it is written into a
// configuration that the engine connects to.
import { isIpv4Address } from '../../build-settings.js';

// "Current", "New IP" or "Server IP", any ":" and white space, an optional
// "<code>", then four groups of digits. A digit or a further ".digit" right
// after the fourth group means a longer number, which is no address.
const MESSAGE_ADDRESS = /(?:Current|New IP|Server IP)[:\s]*(?:<code>)?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})(?!\d|\.\d)/g;

/**
 * The address that a bot message announces.
 * @param {unknown} text
 * @returns {string | null}
 */
export function addressFromMessage(text) {
  if (typeof text !== 'string') return null;
  for (const match of text.matchAll(MESSAGE_ADDRESS)) {
    if (isIpv4Address(match[1])) return match[1];
  }
  return null;
}

/**
 * The address of the newest message of one chat in a `getUpdates` answer.
 * @param {unknown} reply the answer's JSON
 * @param {string} chatId the only chat that is read
 * @returns {string | null}
 */
export function addressFromBotUpdates(reply, chatId) {
  const { ok, result } = /** @type {{ ok?: unknown, result?: unknown }} */ (reply ?? {});
  if (ok !== true || !Array.isArray(result)) return null;
  for (let i = result.length - 1; i >= 0; i -= 1) {
    const message = result[i]?.message;
    if (typeof message?.text !== 'string') continue;
    // Anyone may write to a bot; only its own chat is believed.
    if (String(message.chat?.id) !== chatId) continue;
    const address = addressFromMessage(message.text);
    if (address !== null) return address;
  }
  return null;
}

/**
 * The `ip` of the first online server in the backend's status answer.
 * @param {unknown} reply
 * @returns {string | null}
 */
export function addressFromServerStatus(reply) {
  const data = /** @type {{ data?: unknown }} */ (reply ?? {}).data;
  if (!Array.isArray(data)) return null;
  const online = data.find((entry) => entry?.status === 'online');
  return isIpv4Address(online?.ip) ? online.ip : null;
}

/**
 * The address of the first A record of a DNS-over-HTTPS JSON answer.
 * @param {unknown} reply
 * @returns {string | null}
 */
export function addressFromDnsAnswer(reply) {
  const records = /** @type {{ Answer?: unknown }} */ (reply ?? {}).Answer;
  if (!Array.isArray(records)) return null;
  const record = records.find((r) => r?.type === 1 && isIpv4Address(r.data));
  return record === undefined ? null : record.data;
}

/**
 * The host's address in nslookup's output: the first "Address:" line after
 * the "Name:" line of the host (the lines before it are the DNS server's).
 * @param {string} output
 * @param {string} host
 * @returns {string | null}
 */
export function addressFromNslookup(output, host) {
  const lines = output.split(/\r?\n/);
  const nameLine = lines.findIndex((line) => line.includes('Name:') && line.includes(host));
  if (nameLine < 0) return null;
  const addressLine = lines.slice(nameLine + 1).find((line) => line.includes('Address:'));
  if (addressLine === undefined) return null;
  const text = addressLine.slice(addressLine.indexOf('Address:') + 'Address:'.length).trim();
  return isIpv4Address(text) ? text : null;
}

/**
 * The IPv4 address that an address-based API base is written with.
 * @param {string} base
 * @returns {string | null}
 */
export function addressFromApiBase(base) {
  const match = /\/\/([\d.]+)(?=[:/]|$)/.exec(base);
  return match !== null && isIpv4Address(match[1]) ? match[1] : null;
}
