// Test-only page: the address selection and the request core loaded as the
// main page loads them, with the load-time probe started while the script
// is evaluated, and reachable from the tests as `window.apiPage`.
import { getApiBase, startLoadProbe } from '../../../src/api/endpoints.js';
import { setAuthToken } from '../../../src/api/request.js';
import * as rest from '../../../src/api/rest.js';

startLoadProbe();

/** @type {Record<string, unknown>} */ (/** @type {unknown} */ (globalThis)).apiPage = { getApiBase, setAuthToken, ...rest };
