// Values placed in request paths. Each is percent-encoded, so that "/", "?"
// or "#" in an id stay inside its segment; a value that would still read as
// an empty or dot segment (which address parsers fold away, encoded or not)
// is refused, so no value can change which endpoint is called.

export class PathValueError extends Error {
  /** @param {unknown} value */
  constructor(value) {
    super(`value cannot be placed in a request path: ${JSON.stringify(String(value))}`);
    this.name = 'PathValueError';
  }
}

/**
 * One path segment from a value.
 * @param {string | number} value
 * @returns {string}
 */
export function pathSegment(value) {
  const encoded = encodeURIComponent(String(value));
  // Encoding leaves dots alone and turns a literal "%2e" into "%252e".
  if (/^\.*$/.test(encoded)) throw new PathValueError(value);
  return encoded;
}
