// An address from the backend, checked by the page rules against the API
// base in use and the built-in backend host.
import { buildSettings } from '../build-settings.js';
import { checkedAddress } from '../ui/page-rules.js';
import { getApiBase } from './endpoints.js';

/**
 * `checkedAddress` against the current API base and the built-in backend host.
 * @param {unknown} value
 * @returns {string | null}
 */
export function backendAddress(value) {
  return checkedAddress(value, { apiBase: getApiBase(), backendHost: buildSettings.backendHost });
}
