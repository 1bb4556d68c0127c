// The page's VPN server address lookup, made from the build's settings.
import { getApiBase } from '../../api/endpoints.js';
import { buildSettings, serverLookupSettings } from '../../build-settings.js';
import { shellApi } from '../../framework-api.js';
import { toast } from '../../ui/toast.js';
import { createAddressLookup } from './lookup.js';

export { configServerAddress, configServerPort, setConfigServerAddress } from './config-address.js';

const pageLookup = createAddressLookup({
  settings: serverLookupSettings,
  backendHost: buildSettings.backendHost,
  getApiBase,
  fetch: (url, init) => fetch(url, init),
  runProgram: async (program, args) => (await shellApi()).execute(program, args),
  announce: (message) => toast(message, 'info'),
});

/**
 * Looks up the VPN server's current address and, when it differs from the
 * one in the engine configuration, writes it in (and tells the user).
 * @param {string} configText the engine configuration as JSON text
 * @returns {Promise<string>} the same text, or the updated configuration as
 *   compact JSON; never fails
 */
export function resolveAndUpdateServerIP(configText) {
  return pageLookup.resolveAndUpdateServerIP(configText);
}
