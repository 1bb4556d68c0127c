// Text lookup with its fallbacks and placeholders, language detection, and
// the start language and its changes.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import {
  detectBrowserLanguage,
  getLanguage,
  hasDictionary,
  initLanguage,
  languageList,
  onLanguageChange,
  setLanguage,
  translate,
} from '../../src/i18n/index.js';
import { welcomeBack } from '../../src/i18n/greeting.js';
import { installMemoryStorage } from '../support/memory-storage.js';

/** @type {[string, { language?: string, userLanguage?: string } | undefined, string][]} */
const DETECTION = [
  ['zh-CN', { language: 'zh-CN' }, 'zh-CN'],
  ['zh-cn in lower case', { language: 'zh-cn' }, 'zh-CN'],
  ['zh-Hans', { language: 'zh-Hans' }, 'zh-CN'],
  ['zh-TW', { language: 'zh-TW' }, 'zh-TW'],
  ['zh-Hant', { language: 'zh-Hant' }, 'zh-TW'],
  ['zh-HK', { language: 'zh-HK' }, 'zh-TW'],
  ['zh-Hant-TW: not an exact form, the first Chinese entry', { language: 'zh-Hant-TW' }, 'zh-CN'],
  ['zh alone', { language: 'zh' }, 'zh-CN'],
  ['pt-BR', { language: 'pt-BR' }, 'pt'],
  ['nb-NO: no dictionary', { language: 'nb-NO' }, 'en'],
  ['he-IL', { language: 'he-IL' }, 'he'],
  ['ar-EG', { language: 'ar-EG' }, 'ar'],
  ['EN-us in capitals', { language: 'EN-us' }, 'en'],
  ['the older property', { userLanguage: 'ja-JP' }, 'ja'],
  ['neither property', {}, 'en'],
  ['no browser at all', undefined, 'en'],
  ['an unknown language', { language: 'sr-Latn' }, 'en'],
];

describe('language detection', () => {
  for (const [name, browser, code] of DETECTION) {
    test(`${name} gives ${code}`, () => assert.equal(detectBrowserLanguage(browser), code));
  }
});

describe('language list', () => {
  test('31 languages in selector order, right-to-left only for Arabic and Hebrew', () => {
    assert.equal(languageList.length, 31);
    assert.deepEqual(languageList.slice(0, 4).map((l) => l.code), ['zh-CN', 'zh-TW', 'en', 'vi']);
    assert.equal(languageList.at(-1)?.code, 'bg');
    assert.deepEqual(languageList.filter((l) => l.dir === 'rtl').map((l) => l.code), ['ar', 'he']);
    assert.ok(languageList.every((l) => hasDictionary(l.code)));
    assert.equal(new Set(languageList.map((l) => l.code)).size, 31);
  });

  test('codes are matched exactly', () => {
    assert.equal(hasDictionary('zh-cn'), false);
    assert.equal(hasDictionary('toString'), false);
    assert.equal(hasDictionary(undefined), false);
  });
});

describe('translate and language changes', () => {
  /** @type {ReturnType<typeof installMemoryStorage>} */
  let storage;
  beforeEach(async () => {
    storage = installMemoryStorage();
    await setLanguage('en');
    storage.items.clear();
  });
  afterEach(() => storage.remove());

  /** @type {[string, string, Record<string, string | number> | undefined, string][]} */
  const LOOKUPS = [
    ['en', 'nav.vpn', undefined, 'Secure Connection'],
    ['en', 'no.such_key', undefined, 'no.such_key'],
    ['en', 'servers.more_in_mode', { count: 3, mode: 'Open' }, '+ 3 more servers in Open mode'],
    // Right to left: each inserted value between the isolates FSI and PDI.
    ['ar', 'servers.more_in_mode', { count: 3, mode: 'Open' }, '+ \u20683\u2069 من الخوادم الأخرى في وضع \u2068Open\u2069'],
    ['he', 'servers.more_in_mode', { count: 3, mode: 'Open' }, '+ עוד \u20683\u2069 שרתים במצב \u2068Open\u2069'],
    ['ja', 'titlebar.connected', undefined, '接続済み'],
    // Only English has this key: its English text shows.
    ['ja', 'nav.marketplace', undefined, 'Marketplace'],
    ['ja', 'no.such_key', undefined, 'no.such_key'],
    // Inherited members of an object are no entries.
    ['en', 'constructor', undefined, 'constructor'],
    ['en', '__proto__', undefined, '__proto__'],
  ];

  for (const [code, key, values, text] of LOOKUPS) {
    test(`${code}: ${key}${values ? ` with ${JSON.stringify(values)}` : ''} reads ${text}`, async () => {
      await setLanguage(code);
      assert.equal(translate(key, values), text);
    });
  }

  /** @type {[string, string | undefined, string][]} */
  const GREETINGS = [
    ['en', 'Ann', 'Welcome back, Ann!'],
    ['en', undefined, 'Welcome back!'],
    ['ar', 'Ann', 'مرحبًا بعودتك، \u2068Ann\u2069!'],
    ['fr', 'Ann', 'Bon retour, Ann\u202f!'],
    ['ja', 'Ann', 'おかえりなさい、Ann！'],
    ['zh-CN', undefined, '欢迎回来！'],
    ['th', 'Ann', 'ยินดีต้อนรับกลับมา Ann!'],
    ['de', 'Ann', 'Willkommen zurück, Ann!'],
    // No greeting of its own: the English one, with English marks, the name isolated.
    ['he', 'Ann', 'Welcome back, \u2068Ann\u2069!'],
  ];
  for (const [code, name, text] of GREETINGS) {
    test(`${code}: the greeting ${name ? 'with' : 'without'} a name reads ${text}`, async () => {
      await setLanguage(code);
      assert.equal(welcomeBack(name), text);
    });
  }

  test('each placeholder value replaces the first occurrence of its name only, taken literally', async () => {
    assert.equal(translate('{count} and {count}', { count: 2 }), '2 and {count}');
    assert.equal(translate('price {amount}', { amount: '$& $1' }), 'price $& $1');
    assert.equal(translate('{a}{b}', { b: 'B', a: '{b}' }), '{b}B');
  });

  test('setLanguage stores the choice and tells subscribers in order, also for the current code', async () => {
    /** @type {string[]} */
    const seen = [];
    const offFirst = onLanguageChange((code) => seen.push(`first:${code}`));
    const offSecond = onLanguageChange((code) => seen.push(`second:${code}`));
    try {
      await setLanguage('vi');
      await setLanguage('vi');
      assert.equal(getLanguage(), 'vi');
      assert.equal(storage.items.get('quillon_lang'), 'vi');
      assert.deepEqual(seen, ['first:vi', 'second:vi', 'first:vi', 'second:vi']);
    } finally {
      offFirst();
      offSecond();
    }
  });

  test('setLanguage ignores a code without a dictionary', async () => {
    let told = 0;
    const off = onLanguageChange(() => told++);
    try {
      await setLanguage('zh-cn');
      await setLanguage('xx');
      assert.equal(getLanguage(), 'en');
      assert.equal(told, 0);
      assert.equal(storage.items.has('quillon_lang'), false);
    } finally {
      off();
    }
  });

  test('of two overlapping switches the later one wins', async () => {
    await Promise.all([setLanguage('de'), setLanguage('fr')]);
    assert.equal(getLanguage(), 'fr');
    assert.equal(translate('settings.title'), 'Paramètres');
  });

  describe('start language', () => {
    const target = /** @type {any} */ (globalThis);
    /** @type {PropertyDescriptor | undefined} */
    let navigatorBefore;
    beforeEach(() => {
      navigatorBefore = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
      Object.defineProperty(globalThis, 'navigator', { value: { language: 'ko-KR' }, configurable: true, writable: true });
    });
    afterEach(() => {
      if (navigatorBefore) Object.defineProperty(globalThis, 'navigator', navigatorBefore);
      else delete target.navigator;
    });

    /** @type {[string, string | undefined, string][]} */
    const STARTS = [
      ['a stored code with a dictionary', 'es', 'es'],
      ['nothing stored: the browser language', undefined, 'ko'],
      ['a stored zh-cn (not a dictionary code): detection', 'zh-cn', 'ko'],
      ['a stored empty text: detection', '', 'ko'],
    ];
    for (const [name, stored, code] of STARTS) {
      test(`${name} gives ${code}, and nothing is stored`, async () => {
        if (stored !== undefined) storage.items.set('quillon_lang', stored);
        assert.equal(await initLanguage(), code);
        assert.equal(getLanguage(), code);
        assert.equal(storage.items.get('quillon_lang'), stored);
      });
    }
  });
});
