// Which API base the page talks to. The backend may be unreachable by name,
// on its default port, or on all but one port, so a probe walks the host's
// ports, then its address from public DNS-over-HTTPS resolvers, the address
// found on an earlier run, and the build's fallback addresses, and keeps the
// first base whose health check answers. The base that worked last is used
// from the first moment of a load, before the probe has finished.
import { buildSettings, isIpv4Address } from '../build-settings.js';
import { STORAGE_KEYS, readItem, writeItem } from '../storage.js';
import { failureText, isSuccessStatus, pageTransport } from './transport.js';

/** @typedef {import('../build-settings.js').BuildSettings} BuildSettings */
/** @typedef {import('../build-settings.js').BackendPorts} BackendPorts */
/** @typedef {import('./transport.js').Transport} Transport */

export const API_PATH = '/api/v1';
export const HEALTH_LIMIT_MS = 5_000;
export const RESOLVER_LIMIT_MS = 3_000;

/**
 * @typedef {object} SelectionOptions
 * @property {BuildSettings} [settings] the build's when absent
 * @property {Transport} [transport] the page's when absent
 * @property {number} [healthLimitMs]
 * @property {number} [resolverLimitMs]
 */

/**
 * The API bases on the backend host, in the order they are tried.
 * @param {string} host
 * @param {BackendPorts} ports
 * @returns {string[]}
 */
export function hostBases(host, ports) {
  const tls = ports.tls === null ? '' : `:${ports.tls}`;
  return [`https://${host}${tls}${API_PATH}`, `https://${host}:${ports.altTls}${API_PATH}`, `http://${host}:${ports.plain}${API_PATH}`];
}

/**
 * The API bases on one IPv4 address of the backend, in the order they are
 * tried; there is none on the default https port.
 * @param {string} address
 * @param {BackendPorts} [ports]
 * @returns {string[]}
 */
export function ipBases(address, ports = buildSettings.backendPorts) {
  return [`https://${address}:${ports.altTls}${API_PATH}`, `http://${address}:${ports.plain}${API_PATH}`];
}

/**
 * The part of an address between "//" and the next "/".
 * @param {string} address
 */
function authorityOf(address) {
  const rest = address.split('//')[1] ?? address;
  return rest.split('/')[0];
}

/** The stored base, when there is a usable one. */
function storedBase() {
  const value = readItem(STORAGE_KEYS.apiBase);
  return value !== null && value !== '' ? value : null;
}

/**
 * One address selection: its current base, its load-time probe and the
 * probe itself. The page uses the one made from the build's settings; tests
 * make their own on loopback.
 * @param {SelectionOptions} [options]
 */
export function createEndpointSelection(options = {}) {
  const settings = options.settings ?? buildSettings;
  const transport = options.transport ?? pageTransport;
  const healthLimitMs = options.healthLimitMs ?? HEALTH_LIMIT_MS;
  const resolverLimitMs = options.resolverLimitMs ?? RESOLVER_LIMIT_MS;
  const candidates = hostBases(settings.backendHost, settings.backendPorts);

  let apiBase = storedBase() ?? candidates[0];
  /** @type {Promise<void> | null} */
  let pendingProbe = null;
  let loadProbeStarted = false;

  /**
   * Whether a base answers its health check with a 2xx status in time. Any
   * other outcome makes it unusable, without a word.
   * @param {string} base
   */
  async function probeHealth(base) {
    try {
      const answer = await transport(`${base}/health`, { limitMs: healthLimitMs, skipBody: true });
      return isSuccessStatus(answer.status);
    } catch {
      return false;
    }
  }

  /**
   * The host's IPv4 address from the first resolver that gives one.
   * @param {string} host
   * @returns {Promise<string | null>}
   */
  async function resolveViaDoh(host) {
    for (const resolver of settings.dohResolvers) {
      const authority = authorityOf(resolver);
      try {
        const answer = await transport(`${resolver}?name=${encodeURIComponent(host)}&type=A`, {
          headers: { Accept: 'application/dns-json' },
          limitMs: resolverLimitMs,
        });
        if (!isSuccessStatus(answer.status)) continue;
        const reply = JSON.parse(answer.body);
        const records = Array.isArray(reply?.Answer) ? reply.Answer : [];
        // The address goes into request addresses: only a dotted IPv4 counts.
        const record = records.find((/** @type {any} */ r) => r?.type === 1 && isIpv4Address(r.data));
        if (record === undefined) continue;
        console.info(`[DoH] Resolved ${host} → ${record.data} via ${authority}`);
        return record.data;
      } catch (failure) {
        console.warn(`[DoH] ${authority} failed:`, failureText(failure));
      }
    }
    return null;
  }

  /**
   * Tries bases in order and takes the first usable one.
   * @param {string[]} bases
   * @param {string} how the end of the line that names the road, e.g. "domain"
   */
  async function takeFirstUsable(bases, how) {
    for (const base of bases) {
      if (await probeHealth(base)) {
        apiBase = base;
        writeItem(STORAGE_KEYS.apiBase, base);
        console.info(`[API] ✅ Connected via ${how}: ${base}`);
        return true;
      }
    }
    return false;
  }

  async function runProbe() {
    console.info('[API] Starting GFW-resilient endpoint probe...');
    if (await takeFirstUsable(candidates, 'domain')) return;

    console.warn('[API] Domain endpoints all failed — trying DoH DNS resolution...');
    const resolved = await resolveViaDoh(settings.backendHost);
    if (resolved !== null) {
      // Kept even when its bases do not answer: a later run may reach them.
      writeItem(STORAGE_KEYS.resolvedIp, resolved);
      if (await takeFirstUsable(ipBases(resolved, settings.backendPorts), 'DoH-resolved IP')) return;
    }

    console.warn('[API] DoH resolution failed — trying cached/fallback IPs...');
    const storedText = readItem(STORAGE_KEYS.resolvedIp);
    const stored = isIpv4Address(storedText) ? storedText : null;
    if (stored !== null && stored !== resolved) {
      if (await takeFirstUsable(ipBases(stored, settings.backendPorts), 'cached IP')) return;
    }

    for (const address of settings.fallbackAddresses) {
      if (address === resolved || address === stored) continue;
      if (await takeFirstUsable(ipBases(address, settings.backendPorts), 'fallback IP')) return;
    }

    const last = storedBase();
    if (last !== null) {
      apiBase = last;
      console.warn(`[API] ⚠️ All probes failed, using last known endpoint: ${last}`);
    } else {
      console.error('[API] ❌ All endpoints unreachable — server list will use cache only');
    }
  }

  /** Never fails; its effects are the current base, the two storage keys and console lines. */
  async function probeEndpoints() {
    try {
      await runProbe();
    } catch (failure) {
      // Nothing above should throw; if it does, the base stays as it is.
      console.error('[API] Endpoint probe broke off:', failureText(failure));
    }
  }

  return {
    /** The current API base, without waiting for any probe. */
    getApiBase() {
      return apiBase;
    },

    probeEndpoints,

    /**
     * Starts the load-time probe, which the first backend request waits for.
     * Later calls give the same probe and start nothing.
     * @returns {Promise<void>}
     */
    startLoadProbe() {
      if (!loadProbeStarted) {
        loadProbeStarted = true;
        pendingProbe = probeEndpoints();
      }
      return pendingProbe ?? Promise.resolve();
    },

    /**
     * Waits for the load-time probe while it is still held, then lets it go:
     * only the requests made before it ended wait.
     */
    async waitForLoadProbe() {
      if (pendingProbe === null) return;
      await pendingProbe;
      pendingProbe = null;
    },

    probeHealth,
    resolveViaDoh,
  };
}

/** @typedef {ReturnType<typeof createEndpointSelection>} EndpointSelection */

/** The page's own selection, from the build's settings. */
export const pageSelection = createEndpointSelection();

/** @returns {string} the current API base, without waiting for any probe */
export function getApiBase() {
  return pageSelection.getApiBase();
}

/**
 * Runs one address probe to its end; never fails.
 * @returns {Promise<void>}
 */
export function probeEndpoints() {
  return pageSelection.probeEndpoints();
}

/**
 * Starts the probe that the first backend request waits for: called once
 * when the page's script is evaluated, before the start-up sequence.
 * @returns {Promise<void>}
 */
export function startLoadProbe() {
  return pageSelection.startLoadProbe();
}

/**
 * @param {string} base
 * @returns {Promise<boolean>} whether the base's health check answers 2xx
 */
export function probeHealth(base) {
  return pageSelection.probeHealth(base);
}

/**
 * @param {string} host
 * @returns {Promise<string | null>} the host's IPv4 address, or none
 */
export function resolveViaDoh(host) {
  return pageSelection.resolveViaDoh(host);
}
