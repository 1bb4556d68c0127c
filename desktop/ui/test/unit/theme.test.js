// The theme choice: start value, stored choices, ignored values, subscribers.
// (Following the system's colour scheme is tested in the browser.)
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { getTheme, initTheme, onThemeChange, setTheme } from '../../src/theme.js';
import { installMemoryStorage } from '../support/memory-storage.js';

describe('theme', () => {
  /** @type {ReturnType<typeof installMemoryStorage>} */
  let storage;
  beforeEach(() => {
    storage = installMemoryStorage();
  });
  afterEach(() => storage.remove());

  /** @type {[string | undefined, string][]} */
  const STARTS = [
    [undefined, 'dark'],
    ['light', 'light'],
    ['system', 'system'],
    ['dark', 'dark'],
    ['Light', 'dark'],
    ['blue', 'dark'],
  ];
  for (const [stored, chosen] of STARTS) {
    test(`stored ${JSON.stringify(stored)} starts as ${chosen}, storing nothing`, () => {
      if (stored !== undefined) storage.items.set('quillon_theme', stored);
      assert.equal(initTheme(), chosen);
      assert.equal(getTheme(), chosen);
      assert.equal(storage.items.get('quillon_theme'), stored);
    });
  }

  test('a choice is stored and announced with its effective design; other values are ignored', () => {
    initTheme();
    /** @type {string[]} */
    const seen = [];
    const off = onThemeChange((chosen, effective) => seen.push(`${chosen}/${effective}`));
    try {
      setTheme('light');
      setTheme('neon');
      // Without media queries "system" is dark.
      setTheme('system');
      assert.deepEqual(seen, ['light/light', 'system/dark']);
      assert.equal(storage.items.get('quillon_theme'), 'system');
    } finally {
      off();
    }
  });
});
