// The shell plugin: handing an address to the system's default handler, and
// running a program (which the main window is not granted).
import { invoke } from './core.js';

// "mailto:", "tel:", "http://" or "https://", then a letter, digit or "_",
// then at least one more character. Matched from the start, not to the end.
const OPENABLE_ADDRESS = /^(?:mailto:|tel:|https?:\/\/)[A-Za-z0-9_]./;

/**
 * Whether the shell's open accepts this address.
 * @param {unknown} address
 * @returns {boolean}
 */
export function isOpenableAddress(address) {
  return typeof address === 'string' && OPENABLE_ADDRESS.test(address);
}

/**
 * Opens an address with the system's default handler. An address outside
 * the rule is refused here, before anything reaches the program.
 * @param {string} address
 * @returns {Promise<void>}
 */
export async function open(address) {
  if (!isOpenableAddress(address)) {
    throw `address not allowed for opening: ${String(address)}`;
  }
  await invoke('plugin:shell|open', { path: address });
}

/**
 * What a finished program gave back.
 * @typedef {object} ProgramOutput
 * @property {number | null} code
 * @property {string} stdout
 * @property {string} stderr
 */

/**
 * Runs a program to its end and collects its output.
 * @param {string} program
 * @param {string[]} args
 * @returns {Promise<ProgramOutput>}
 */
export function execute(program, args) {
  return invoke('plugin:shell|execute', { program, args });
}
