// Serves the built pages on loopback the way the desktop program serves its
// asset table: exact paths, unknown paths fall back to the main page, and
// every page goes out under the program's content security policy.
import { createServer } from 'node:http';
import { readdir, readFile } from 'node:fs/promises';
import { extname, join, normalize, relative, sep } from 'node:path';

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

// The program's policy, less its avatar host.
export const CONTENT_SECURITY_POLICY = [
  "default-src 'self' 'unsafe-inline' https: http:",
  "script-src 'self' 'unsafe-inline' 'unsafe-eval'",
  "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com",
  "font-src 'self' https://fonts.gstatic.com",
  'connect-src * https: http: ws: wss:',
  "img-src 'self' data: blob: https:",
].join('; ');

/**
 * Every file under a folder, by its path relative to it ("assets/index-x.js").
 * @param {string} root
 * @returns {Promise<Map<string, Buffer>>}
 */
export async function readTree(root) {
  /** @type {Map<string, Buffer>} */
  const files = new Map();
  for (const entry of await readdir(root, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const file = join(entry.parentPath, entry.name);
    files.set(relative(root, file).split(sep).join('/'), await readFile(file));
  }
  return files;
}

/**
 * @param {Map<string, Buffer>} files the served tree
 * @param {string} path request path without query
 * @returns {{ file: string, bytes: Buffer } | null}
 */
function lookUp(files, path) {
  const bare = path.replace(/^\//, '') || 'index.html';
  for (const candidate of [bare, `${bare}.html`, `${bare}/index.html`, 'index.html']) {
    const bytes = files.get(candidate);
    if (bytes !== undefined) return { file: candidate, bytes };
  }
  return null;
}

/**
 * Starts the server on 127.0.0.1 with a free port.
 * @param {string | Promise<Map<string, Buffer>>} root folder of the built pages, or the
 *   tree `readTree` read of it (servers of one tree share one read)
 */
export async function startStaticServer(root) {
  // Read once, at the start: a build of the pages that runs meanwhile (another
  // run of the tests builds them again) empties the folder for a while, and a
  // page would meet the main page in place of the module it imports late.
  const files = await (typeof root === 'string' ? readTree(normalize(root)) : root);
  /** @type {string[]} */
  const requested = [];
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    requested.push(path);
    const found = lookUp(files, path);
    if (found === null) {
      res.writeHead(404).end();
      return;
    }
    const type = CONTENT_TYPES[/** @type {keyof typeof CONTENT_TYPES} */ (extname(found.file))] ?? 'application/octet-stream';
    /** @type {Record<string, string>} */
    const headers = { 'content-type': type, 'cache-control': 'no-store' };
    if (type.startsWith('text/html')) headers['content-security-policy'] = CONTENT_SECURITY_POLICY;
    res.writeHead(200, headers).end(found.bytes);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
  const address = /** @type {import('node:net').AddressInfo} */ (server.address());
  return {
    origin: `http://127.0.0.1:${address.port}`,
    /** Paths asked for, in order. */
    requested,
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve(undefined)));
    },
  };
}
