// Reference check of a framework operation call against a permission set of
// the shape of main.json. The desktop program makes the same decision before
// any plugin code runs; this copy lets the set itself be tested.

/**
 * @typedef {object} PermissionSet
 * @property {string} identifier
 * @property {string[]} windows labels of the windows the grants hold for
 * @property {string[]} origins page origins the grants hold for
 * @property {string[]} [development_origins] origins added in development builds only
 * @property {Record<string, string[]>} allow granted operations by plugin
 * @property {Record<string, string[]>} deny refused operations by plugin
 * @property {{ pattern: string }} shell_open addresses that "plugin:shell|open" accepts
 */

/**
 * @typedef {object} OperationCall
 * @property {string} command "plugin:NAME|op"
 * @property {string} windowLabel label of the calling window
 * @property {string} origin origin of the calling page, e.g. "quillon://app"
 */

const OPERATION_KEY = /^plugin:([^|]+)\|(.+)$/;

/**
 * Splits "plugin:NAME|op" into its plugin and operation.
 * @param {string} command
 * @returns {{ plugin: string, op: string } | null} null for any other name
 */
export function parseOperationKey(command) {
  const match = OPERATION_KEY.exec(command);
  return match ? { plugin: match[1], op: match[2] } : null;
}

/**
 * @param {Record<string, string[]>} table
 * @param {{ plugin: string, op: string }} key
 */
function listed(table, key) {
  return Object.hasOwn(table, key.plugin) && table[key.plugin].includes(key.op);
}

/**
 * Whether the set grants the call: refused when denied, when not allowed,
 * and when the window or the page's origin is not one the grants hold for.
 * @param {PermissionSet} set
 * @param {OperationCall} call
 * @returns {boolean}
 */
export function isCallGranted(set, call) {
  const key = parseOperationKey(call.command);
  if (key === null || listed(set.deny, key) || !listed(set.allow, key)) return false;
  return set.windows.includes(call.windowLabel) && set.origins.includes(call.origin);
}

/**
 * Every granted operation key of the set, "plugin:NAME|op".
 * @param {PermissionSet} set
 * @returns {string[]}
 */
export function grantedKeys(set) {
  return Object.entries(set.allow).flatMap(([plugin, ops]) => ops.map((op) => `plugin:${plugin}|${op}`));
}
