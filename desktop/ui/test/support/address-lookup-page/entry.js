// Test-only page: the server address lookup as the main page loads it, built
// with the settings of the test, reachable as `window.lookupPage`.
import { resolveAndUpdateServerIP } from '../../../src/features/address-lookup/index.js';

/** @type {Record<string, unknown>} */ (/** @type {unknown} */ (globalThis)).lookupPage = { resolveAndUpdateServerIP };
