// Serves the built pages on loopback the way the desktop program serves its
// asset table: exact paths, unknown paths fall back to the main page, and
// every page goes out under the program's content security policy.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';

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
 * @param {string} root folder of the built pages
 * @param {string} path request path without query
 * @returns {Promise<{ file: string, bytes: Buffer } | null>}
 */
async function lookUp(root, path) {
  const bare = path.replace(/^\//, '') || 'index.html';
  for (const candidate of [bare, `${bare}.html`, `${bare}/index.html`, 'index.html']) {
    const file = normalize(join(root, candidate));
    if (!file.startsWith(root + sep)) continue;
    try {
      return { file, bytes: await readFile(file) };
    } catch {
      // not there: try the next form
    }
  }
  return null;
}

/**
 * Starts the server on 127.0.0.1 with a free port.
 * @param {string} root folder of the built pages
 */
export async function startStaticServer(root) {
  /** @type {string[]} */
  const requested = [];
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    requested.push(path);
    const found = await lookUp(normalize(root), path);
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
