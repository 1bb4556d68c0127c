// Where an engine configuration names its server: the first outbound's
// `server`, or, for WireGuard, the first peer of the first endpoint.

/**
 * A non-empty text, else null.
 * @param {unknown} value
 * @returns {string | null}
 */
function nonEmpty(value) {
  return typeof value === 'string' && value !== '' ? value : null;
}

/**
 * @param {unknown} list
 * @returns {Record<string, any> | null} the first entry when it is a record
 */
function firstRecord(list) {
  const first = Array.isArray(list) ? list[0] : undefined;
  return first !== null && typeof first === 'object' && !Array.isArray(first) ? first : null;
}

/**
 * The records that hold the server address, each with the key that holds it;
 * a place that is absent or empty is left out.
 * @param {unknown} config parsed engine configuration
 * @returns {{ holder: Record<string, any>, key: string }[]}
 */
function addressPlaces(config) {
  if (config === null || typeof config !== 'object') return [];
  const { outbounds, endpoints } = /** @type {Record<string, unknown>} */ (config);
  const outbound = firstRecord(outbounds);
  const peer = firstRecord(firstRecord(endpoints)?.peers);
  /** @type {{ holder: Record<string, any>, key: string }[]} */
  const places = [];
  if (outbound !== null && nonEmpty(outbound.server) !== null) places.push({ holder: outbound, key: 'server' });
  if (peer !== null && nonEmpty(peer.address) !== null) places.push({ holder: peer, key: 'address' });
  return places;
}

/**
 * The server address of an engine configuration: the first outbound's
 * `server`, else the first endpoint's first peer's `address`.
 * @param {unknown} config parsed engine configuration
 * @returns {string | null} none when neither place holds a non-empty text
 */
export function configServerAddress(config) {
  const [first] = addressPlaces(config);
  return first === undefined ? null : first.holder[first.key];
}

/**
 * Writes an address into every place of the configuration that already
 * holds one; a place that is absent or empty is not created.
 * @param {unknown} config parsed engine configuration, changed in place
 * @param {string} address
 */
export function setConfigServerAddress(config, address) {
  for (const { holder, key } of addressPlaces(config)) holder[key] = address;
}

/**
 * The port beside the server address of an engine configuration: the first
 * outbound's `server_port`, else the first endpoint's first peer's `port`.
 * @param {unknown} config parsed engine configuration
 * @returns {number | null} none when the place of the address holds no port from 1 to 65535
 */
export function configServerPort(config) {
  const [first] = addressPlaces(config);
  if (first === undefined) return null;
  const port = first.holder[first.key === 'server' ? 'server_port' : 'port'];
  return Number.isInteger(port) && port >= 1 && port <= 65535 ? port : null;
}
