// The chat markup as a table: what becomes bold, inline code and line
// breaks, what stays text, nested and crossing runs, unclosed markers, and
// the hostile texts of the payload suite, which stay texts. Where runs do
// not cross, the tree written out as markup equals the reference: escape the
// text, then replace bold runs, code runs and line feeds in that order.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { markupNodes } from '../../src/features/ai-chat/markup.js';
import { SAMPLE_ANSWERS, pickSampleAnswer } from '../../src/features/ai-chat/samples.js';
import { escapeHtml } from '../../src/utils.js';
import { INJECTION_PAYLOADS } from '../support/injection.js';

/** @typedef {import('../../src/features/ai-chat/markup.js').MarkupNode} MarkupNode */

/**
 * The tree as markup text, texts escaped.
 * @param {MarkupNode[]} nodes
 * @returns {string}
 */
function written(nodes) {
  return nodes
    .map((node) => {
      if (node.type === 'text') return escapeHtml(node.text);
      if (node.type === 'br') return '<br>';
      return `<${node.type}>${written(node.children)}</${node.type}>`;
    })
    .join('');
}

/** @param {string} text */
function reference(text) {
  return escapeHtml(text)
    .replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>')
    .replace(/`(.+?)`/g, '<code>$1</code>')
    .replace(/\n/g, '<br>');
}

/**
 * The texts of the tree, in order.
 * @param {MarkupNode[]} nodes
 * @returns {string}
 */
function textOfTree(nodes) {
  return nodes.map((node) => (node.type === 'text' ? node.text : node.type === 'br' ? '\n' : textOfTree(node.children))).join('');
}

/** @type {[string, string, string][]} name, message, written tree */
const CASES = [
  ['plain text', 'hello world', 'hello world'],
  ['bold word then code word', '**fast** and `wg`', '<strong>fast</strong> and <code>wg</code>'],
  ['two bold runs on one line stay two', '**a** b **c**', '<strong>a</strong> b <strong>c</strong>'],
  ['shortest bold run', '**a** **b**', '<strong>a</strong> <strong>b</strong>'],
  ['a lone pair of asterisks stays', '**word', '**word'],
  ['a lone pair of asterisks before a word', 'see ** this', 'see ** this'],
  ['four asterisks alone stay', '****', '****'],
  ['a third asterisk belongs to the run', '***a**', '<strong>*a</strong>'],
  ['single asterisks stay', '*not bold*', '*not bold*'],
  ['an unclosed backtick stays', 'run `npm', 'run `npm'],
  ['empty backticks stay', '``', '``'],
  ['a bold run across a line feed stays', '**one\ntwo**', '**one<br>two**'],
  ['a code run across a line feed stays', '`one\ntwo`', '`one<br>two`'],
  ['line feeds become breaks', 'a\nb\n\nc', 'a<br>b<br><br>c'],
  ['a carriage return is no break', 'a\r\nb', 'a\r<br>b'],
  ['a carriage return ends a bold run', '**a\rb**', '**a\rb**'],
  ['code inside bold', '**use `wg` now**', '<strong>use <code>wg</code> now</strong>'],
  ['bold inside code', '`a **b** c`', '<code>a <strong>b</strong> c</code>'],
  ['asterisks inside code are taken first', '`**x**`', '<code><strong>x</strong></code>'],
  ['a list stays plain lines', '1. first\n- second\n# third', '1. first<br>- second<br># third'],
  ['a link stays text', '[site](https://example.org)', '[site](https://example.org)'],
  ['a tag is shown as typed', '<b>hi</b>', '&lt;b&gt;hi&lt;/b&gt;'],
  ['a tag inside bold stays text', '**<i>x</i>**', '<strong>&lt;i&gt;x&lt;/i&gt;</strong>'],
  ['quotes and ampersands stay text', `"a" & 'b'`, '&quot;a&quot; &amp; &#039;b&#039;'],
  ['characters outside the basic plane', '😀**😀**`😀`', '😀<strong>😀</strong><code>😀</code>'],
];

/** @type {[string, string, string][]} crossing runs, where the browser splits the inner run */
const CROSSING = [
  ['code opened inside bold, closed after it', '**a `b** c`', '<strong>a <code>b</code></strong><code> c</code>'],
  ['bold opened inside code, closed after it', '`a **b` c**', '<code>a <strong>b</strong></code><strong> c</strong>'],
];

describe('chat markup', () => {
  for (const [name, message, expected] of CASES) {
    test(name, () => {
      const nodes = markupNodes(message);
      assert.equal(written(nodes), expected);
      assert.equal(written(nodes), reference(message), 'differs from the reference');
    });
  }

  for (const [name, message, expected] of CROSSING) {
    test(name, () => assert.equal(written(markupNodes(message)), expected));
  }

  test('nothing but text, breaks, bold and code is ever made', () => {
    const messages = [...CASES, ...CROSSING].map(([, message]) => message);
    /** @type {(nodes: MarkupNode[]) => string[]} */
    const types = (nodes) => nodes.flatMap((node) => [node.type, ...('children' in node ? types(node.children) : [])]);
    for (const message of messages) {
      for (const type of types(markupNodes(message))) assert.ok(['text', 'br', 'strong', 'code'].includes(type), `${type} in ${message}`);
    }
  });

  for (const [name, payload] of Object.entries(INJECTION_PAYLOADS)) {
    test(`payload ${name} stays one text`, () => {
      const nodes = markupNodes(payload);
      assert.deepEqual(nodes, [{ type: 'text', text: payload }]);
      assert.equal(written(nodes), reference(payload));
    });
    test(`payload ${name} inside bold and code keeps its text`, () => {
      const message = `**${payload}** \`${payload}\``;
      const nodes = markupNodes(message);
      assert.equal(textOfTree(nodes), `${payload} ${payload}`);
      assert.deepEqual(nodes.map((node) => node.type), ['strong', 'text', 'code']);
    });
  }

  test('an empty or missing message gives no nodes', () => {
    assert.deepEqual(markupNodes(''), []);
    assert.deepEqual(markupNodes(/** @type {any} */ (undefined)), []);
  });
});

describe('built-in tips', () => {
  test('three fixed English texts, each picked for its third of the range', () => {
    assert.equal(SAMPLE_ANSWERS.length, 3);
    assert.deepEqual([0, 0.34, 0.67, 0.999999].map((r) => SAMPLE_ANSWERS.indexOf(pickSampleAnswer(() => r))), [0, 1, 2, 2]);
  });

  test('they are written in the markup and hold no tag', () => {
    for (const answer of SAMPLE_ANSWERS) {
      const nodes = markupNodes(answer);
      assert.ok(nodes.some((node) => node.type === 'strong'));
      assert.ok(nodes.some((node) => node.type === 'br'));
      assert.doesNotMatch(answer, /[<>]/);
    }
  });

  test('the topics: protocols, speed and tokens', () => {
    assert.match(SAMPLE_ANSWERS[0], /VLESS with Reality[\s\S]*nearest server[\s\S]*kill switch[\s\S]*Change servers/);
    assert.match(SAMPLE_ANSWERS[1], /Closest server[\s\S]*WireGuard[\s\S]*evening[\s\S]*Split tunnelling/);
    assert.match(SAMPLE_ANSWERS[2], /monthly allowance[\s\S]*gpt-4o-mini[\s\S]*deepseek-v3[\s\S]*claude-sonnet-4-6[\s\S]*Upgrade/);
  });
});
