// Builds the test-only API page with build settings of the test's choosing,
// the way a release build sets the backend host and its addresses.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const ROOT = fileURLToPath(new URL('./api-page', import.meta.url));

/**
 * @param {Record<string, string>} env VITE_QUILLON_* variables and their values
 * @param {string} [root] folder of another test-only page
 * @returns {Promise<{ dir: string, remove: () => Promise<void> }>}
 */
export async function buildApiTestPage(env, root = ROOT) {
  const dir = await mkdtemp(join(tmpdir(), 'quillon-api-page-'));
  /** @type {Record<string, string>} */
  const define = {};
  for (const [name, value] of Object.entries(env)) define[`import.meta.env.${name}`] = JSON.stringify(value);
  await build({
    configFile: false,
    root,
    base: '/',
    logLevel: 'warn',
    define,
    build: { outDir: dir, emptyOutDir: true, target: 'es2022', modulePreload: { polyfill: false } },
  });
  return { dir, remove: () => rm(dir, { recursive: true, force: true }) };
}
