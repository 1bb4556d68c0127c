// Stand-ins for the outside hosts that the main page asks for: the account
// backend's host is carried to the loopback fixture backend (in a plain
// browser here, inside the desktop program by the stand-in program), the public DNS-over-HTTPS resolvers know no record, and the
// web-font service answers an empty style sheet (the page then uses its
// fallback fonts, as when the service cannot be reached). Nothing of it
// leaves the browser; every other outside address stays with the guard.
import { buildSettings, serverLookupSettings } from '../../src/build-settings.js';
import { PORT_HEADER } from './fixture-backend.js';

/** Hosts of the web-font service that the style sheet imports from. */
export const FONT_HOSTS = Object.freeze(['fonts.googleapis.com', 'fonts.gstatic.com']);

const CORS = { 'access-control-allow-origin': '*' };

/**
 * An address on the backend host carried to the fixture backend; any other
 * address unchanged.
 * @param {string} address
 * @param {string} backendOrigin origin of the fixture backend
 */
export function onFixtureBackend(address, backendOrigin) {
  const url = new URL(address);
  return url.hostname === buildSettings.backendHost ? `${backendOrigin}${url.pathname}${url.search}` : address;
}

/**
 * Any address on one of these hosts, with or without a port.
 * @param {readonly string[]} hosts
 */
function onHosts(hosts) {
  const names = hosts.map((host) => host.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|');
  return new RegExp(`^[a-z]+://(?:${names})(?::\\d+)?(?:[/?#]|$)`, 'i');
}

/**
 * @param {import('playwright-core').BrowserContext} context
 * @param {string} backendOrigin origin of the fixture backend
 */
export async function mapOutsideHosts(context, backendOrigin) {
  const resolverAddresses = [...buildSettings.dohResolvers, serverLookupSettings.resolveResolver, serverLookupSettings.dnsQueryResolver];
  const resolverHosts = [...new Set(resolverAddresses.map((address) => new URL(address).hostname))];
  // Patterns rather than functions: the browser's driver matches them
  // itself, so no other request makes a round trip to the test.
  await context.route(
    onHosts([buildSettings.backendHost]),
    async (route) => {
      let response;
      try {
        const address = route.request().url();
        const headers = { ...route.request().headers(), [PORT_HEADER]: new URL(address).port };
        response = await route.fetch({ url: onFixtureBackend(address, backendOrigin), headers, maxRedirects: 0 });
      } catch {
        // A dropped or reset connection reaches the page as one; a request
        // the page has given up on is gone already.
        await route.abort('connectionreset').catch(() => undefined);
        return;
      }
      // A case that has ended closed its context with the answer on its way.
      await route.fulfill({ response }).catch(() => undefined);
    },
  );
  await context.route(
    onHosts(resolverHosts),
    (route) => route.fulfill({ status: 200, contentType: 'application/dns-json', headers: CORS, body: '{"Status":0,"Answer":[]}' }),
  );
  await context.route(
    onHosts(FONT_HOSTS),
    (route) => route.fulfill({ status: 200, contentType: 'text/css', headers: CORS, body: '/* web-font stand-in */' }),
  );
}
