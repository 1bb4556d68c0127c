// Rules every page follows for what comes from the backend or the user:
// addresses are checked before the page uses them, new windows open without
// a way back to this page, generated rows and cards are built with DOM
// calls, so that a text is only ever a text, and a text is written only when
// it changes. The rules use nothing of the request layer;
// ../api/backend-address.js applies them to the API base in use.

/** Schemes an address from outside may have. */
const WEB_SCHEMES = new Set(['https:', 'http:']);

/**
 * An address from the backend made usable, or null when it is refused. An
 * absolute address must be http or https; a path beginning with one "/" is
 * put behind the origin of the API base, or behind the backend host over
 * https when the API base cannot be parsed. Anything else (other schemes,
 * "//host" addresses, relative paths, addresses with credentials) is refused.
 * @param {unknown} value
 * @param {{ apiBase?: string, backendHost: string }} where
 * @returns {string | null}
 */
export function checkedAddress(value, where) {
  if (typeof value !== 'string' || value === '' || /[\u0000-\u001f\u007f\\]/.test(value)) return null;
  let url;
  try {
    if (value.startsWith('/')) {
      if (value.startsWith('//')) return null;
      let origin;
      try {
        origin = new URL(String(where.apiBase)).origin;
        if (origin === 'null') throw new Error('no origin');
      } catch {
        origin = `https://${where.backendHost}`;
      }
      url = new URL(`${origin}${value}`);
    } else {
      url = new URL(value);
    }
  } catch {
    return null;
  }
  if (!WEB_SCHEMES.has(url.protocol) || url.username !== '' || url.password !== '') return null;
  return url.href;
}

/**
 * Whether a text is an absolute https address.
 * @param {unknown} value
 * @returns {value is string}
 */
export function isHttpsAddress(value) {
  if (typeof value !== 'string' || /[\u0000-\u0020\u007f\\]/.test(value)) return false;
  try {
    const url = new URL(value);
    return url.protocol === 'https:' && url.hostname !== '' && url.username === '' && url.password === '';
  } catch {
    return false;
  }
}

/**
 * Opens a checked address in a new browsing context that cannot reach this
 * page (no opener, no referrer).
 * @param {string} address from `checkedAddress`
 */
export function openWithoutOpener(address) {
  globalThis.open?.(address, '_blank', 'noopener,noreferrer');
}

/**
 * A message's attached picture, opened in a page of its own when clicked.
 * @param {string} address from `checkedAddress`
 * @returns {HTMLImageElement}
 */
export function attachmentImage(address) {
  const image = el('img', { className: 'support-msg-attachment-img', onClick: () => openWithoutOpener(address) });
  image.alt = '';
  image.src = address;
  return image;
}

/**
 * @typedef {object} ElementOptions
 * @property {string} [className]
 * @property {string} [text] set as text content
 * @property {Record<string, string>} [data] `data-` attributes, e.g. a record id
 * @property {boolean} [disabled]
 * @property {string} [type] of a button; "button" when absent
 * @property {(event: Event) => void} [onClick]
 */

/**
 * An element built with DOM calls: texts go in as text, listeners as
 * functions; no markup and no event-handler attribute is ever made.
 * @template {keyof HTMLElementTagNameMap} K
 * @param {K} tag
 * @param {ElementOptions} [options]
 * @param {...(Node | string | null | undefined | false)} children strings become text nodes
 * @returns {HTMLElementTagNameMap[K]}
 */
export function el(tag, options = {}, ...children) {
  const element = document.createElement(tag);
  if (options.className) element.className = options.className;
  if (options.text !== undefined) element.textContent = options.text;
  for (const [key, value] of Object.entries(options.data ?? {})) element.dataset[key] = value;
  if (element instanceof HTMLButtonElement) {
    element.type = /** @type {'button' | 'submit' | 'reset'} */ (options.type ?? 'button');
    if (options.disabled) element.disabled = true;
  }
  if (options.onClick) element.addEventListener('click', options.onClick);
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    element.append(child);
  }
  return element;
}

/**
 * Sets an element's text when the element exists and the text differs: a
 * text written again, even the same one, is laid out and painted again.
 * @param {Element | null | undefined} element
 * @param {unknown} text
 */
export function writeText(element, text) {
  const value = String(text);
  if (element && element.textContent !== value) element.textContent = value;
}

/**
 * `writeText` for the element with id `id`.
 * @param {string} id
 * @param {unknown} text
 */
export function setText(id, text) {
  writeText(document.getElementById(id), text);
}

/**
 * Replaces what a container shows.
 * @param {Element | null} container
 * @param {...Node} nodes
 */
export function fill(container, ...nodes) {
  container?.replaceChildren(...nodes);
}
