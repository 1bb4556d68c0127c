// The small markup of chat messages: bold between double asterisks, inline
// code between backticks, and line feeds as line breaks. Everything else of a
// message stays text. The message becomes a tree of nodes that the page
// builds with DOM calls, so no text of a message is ever parsed as markup.

/**
 * @typedef {{ type: 'text', text: string }
 *   | { type: 'br' }
 *   | { type: 'strong' | 'code', children: MarkupNode[] }} MarkupNode
 */

/** Shortest bold run on one line; `.` matches no line terminator. */
const BOLD = /\*\*(.+?)\*\*/g;
/** Shortest inline code run on one line. */
const CODE = /`(.+?)`/g;

/**
 * The runs of one format: the opening and closing markers by index.
 * @typedef {{ open: number, close: number, markerLength: number }} Run
 */

/**
 * @param {string} text
 * @param {RegExp} pattern
 * @param {number} markerLength
 * @returns {Run[]}
 */
function runsOf(text, pattern, markerLength) {
  return [...text.matchAll(pattern)].map((match) => ({
    open: /** @type {number} */ (match.index),
    close: /** @type {number} */ (match.index) + match[0].length - markerLength,
    markerLength,
  }));
}

/**
 * A message as markup nodes. Bold runs are found first; code runs are then
 * found on the text in which every bold marker counts as one character that
 * is neither a backtick nor a line end, as if the bold runs had already
 * become tags. A code run may so hold bold runs or lie inside one; where the
 * two cross, the inner one is closed at the outer one's end and opened again
 * after it, which is what a browser makes of such tags.
 * @param {string} message
 * @returns {MarkupNode[]}
 */
export function markupNodes(message) {
  const text = String(message ?? '');
  /** @type {(null | 'strong' | 'code' | string)[]} a character, or the place of a marker */
  const units = [];
  /** @type {Map<number, 'strong'>} */
  const boldAt = new Map();
  let from = 0;
  for (const run of runsOf(text, BOLD, 2)) {
    units.push(...text.slice(from, run.open));
    boldAt.set(units.length, 'strong');
    units.push('strong');
    units.push(...text.slice(run.open + 2, run.close));
    boldAt.set(units.length, 'strong');
    units.push('strong');
    from = run.close + 2;
  }
  units.push(...text.slice(from));

  // Markers stand for one character here; "\u0001" is neither a backtick nor a line end.
  const flat = units.map((unit, index) => (boldAt.has(index) ? '\u0001' : /** @type {string} */ (unit))).join('');
  // Characters outside the basic plane are one unit but two code units of `flat`.
  const unitIndexOf = unitIndexTable(units, boldAt);
  /** @type {Map<number, 'code'>} */
  const codeAt = new Map();
  for (const run of runsOf(flat, CODE, 1)) {
    codeAt.set(unitIndexOf[run.open], 'code');
    codeAt.set(unitIndexOf[run.close], 'code');
  }
  return buildTree(units, boldAt, codeAt);
}

/**
 * For each code unit of the flat text, the index of its unit.
 * @param {(string | null)[]} units
 * @param {Map<number, string>} markers
 */
function unitIndexTable(units, markers) {
  /** @type {number[]} */
  const table = [];
  units.forEach((unit, index) => {
    const width = markers.has(index) ? 1 : /** @type {string} */ (unit).length;
    for (let i = 0; i < width; i += 1) table.push(index);
  });
  return table;
}

/**
 * @param {(string | null)[]} units
 * @param {Map<number, 'strong'>} boldAt
 * @param {Map<number, 'code'>} codeAt
 * @returns {MarkupNode[]}
 */
function buildTree(units, boldAt, codeAt) {
  /** @type {MarkupNode[]} */
  const root = [];
  /** Open formats, outermost first, each with the list it fills. */
  /** @type {{ type: 'strong' | 'code', children: MarkupNode[] }[]} */
  const open = [];
  const current = () => (open.length === 0 ? root : open[open.length - 1].children);
  /** @param {string} chars */
  const addText = (chars) => {
    const list = current();
    const last = list[list.length - 1];
    if (last?.type === 'text') last.text += chars;
    else list.push({ type: 'text', text: chars });
  };
  /** @param {'strong' | 'code'} type */
  const openFormat = (type) => {
    const node = { type, children: /** @type {MarkupNode[]} */ ([]) };
    current().push(node);
    open.push(node);
  };
  /** @param {'strong' | 'code'} type */
  const toggle = (type) => {
    const at = open.findIndex((node) => node.type === type);
    if (at === -1) {
      openFormat(type);
      return;
    }
    // Formats opened inside this one are closed with it and opened again.
    const reopened = open.splice(at).slice(1).map((node) => node.type);
    for (const inner of reopened) openFormat(inner);
  };
  units.forEach((unit, index) => {
    const marker = boldAt.get(index) ?? codeAt.get(index);
    if (marker) toggle(marker);
    else if (unit === '\n') current().push({ type: 'br' });
    else addText(/** @type {string} */ (unit));
  });
  return prune(root);
}

/**
 * Drops formats left empty by a reopening.
 * @param {MarkupNode[]} nodes
 * @returns {MarkupNode[]}
 */
function prune(nodes) {
  return nodes.flatMap((node) => {
    if (node.type !== 'strong' && node.type !== 'code') return [node];
    const children = prune(node.children);
    return children.length === 0 ? [] : [{ type: node.type, children }];
  });
}

/**
 * The nodes as DOM nodes: texts as text nodes, formats as elements.
 * @param {MarkupNode[]} nodes
 * @param {Document} [doc]
 * @returns {Node[]}
 */
export function markupDom(nodes, doc = document) {
  return nodes.map((node) => {
    if (node.type === 'text') return doc.createTextNode(node.text);
    if (node.type === 'br') return doc.createElement('br');
    const element = doc.createElement(node.type);
    element.append(...markupDom(node.children, doc));
    return element;
  });
}
