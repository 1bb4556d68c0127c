// Texts of the page: one flat dictionary per language, looked up by key, with
// English as the fallback. English is part of the main script; every other
// dictionary is a module of its own, loaded when its language is chosen, so
// the main script does not grow with each language.
import { STORAGE_KEYS, readItem, writeItem } from '../storage.js';
import { subscriberList } from '../subscribers.js';
import english from './en.js';
import { languageList } from './languages.js';

export { languageList };

/** @typedef {import('./languages.js').LanguageRecord} LanguageRecord */
/** @typedef {Readonly<Record<string, string>>} Dictionary */
/** @typedef {(code: string) => void} LanguageSubscriber */

/** @type {Record<string, () => Promise<{ default: Dictionary }>>} */
const LOADERS = {
  'zh-CN': () => import('./dictionaries/zh-CN.js'),
  'zh-TW': () => import('./dictionaries/zh-TW.js'),
  vi: () => import('./dictionaries/vi.js'),
  ja: () => import('./dictionaries/ja.js'),
  ko: () => import('./dictionaries/ko.js'),
  es: () => import('./dictionaries/es.js'),
  fr: () => import('./dictionaries/fr.js'),
  de: () => import('./dictionaries/de.js'),
  pt: () => import('./dictionaries/pt.js'),
  ru: () => import('./dictionaries/ru.js'),
  ar: () => import('./dictionaries/ar.js'),
  hi: () => import('./dictionaries/hi.js'),
  th: () => import('./dictionaries/th.js'),
  id: () => import('./dictionaries/id.js'),
  ms: () => import('./dictionaries/ms.js'),
  it: () => import('./dictionaries/it.js'),
  nl: () => import('./dictionaries/nl.js'),
  pl: () => import('./dictionaries/pl.js'),
  tr: () => import('./dictionaries/tr.js'),
  uk: () => import('./dictionaries/uk.js'),
  sv: () => import('./dictionaries/sv.js'),
  da: () => import('./dictionaries/da.js'),
  fi: () => import('./dictionaries/fi.js'),
  no: () => import('./dictionaries/no.js'),
  cs: () => import('./dictionaries/cs.js'),
  ro: () => import('./dictionaries/ro.js'),
  hu: () => import('./dictionaries/hu.js'),
  el: () => import('./dictionaries/el.js'),
  he: () => import('./dictionaries/he.js'),
  bg: () => import('./dictionaries/bg.js'),
};

let currentCode = 'en';
/** @type {Dictionary} */
let currentDictionary = english;
/** @type {import('../subscribers.js').SubscriberList<[string]>} */
const subscribers = subscriberList();
// Counts language requests, so that of two overlapping switches the later
// one wins even when its dictionary arrives first.
let requestSerial = 0;

/**
 * Whether a dictionary exists for the code (exact, case-sensitive).
 * @param {unknown} code
 * @returns {code is string}
 */
export function hasDictionary(code) {
  return code === 'en' || (typeof code === 'string' && Object.hasOwn(LOADERS, code));
}

/**
 * The dictionary of a language, loading it on first use.
 * @param {string} code one with a dictionary
 * @returns {Promise<Dictionary>}
 */
export async function loadDictionary(code) {
  if (code === 'en') return english;
  return (await LOADERS[code]()).default;
}

/**
 * @param {Dictionary} dictionary
 * @param {string} key
 * @returns {string} empty when absent: inherited members are no entries
 */
function entry(dictionary, key) {
  return Object.hasOwn(dictionary, key) ? dictionary[key] : '';
}

/**
 * `text` between the Unicode isolates FSI and PDI: inside a sentence of the
 * other direction it keeps its own direction and its own punctuation.
 * @param {unknown} text
 */
export const isolate = (text) => `\u2068${String(text)}\u2069`;

/** Whether the current language is written right to left. */
const rightToLeft = () => currentLanguageRecord().dir === 'rtl';

/**
 * A value put into a sentence of the current language: isolated when the
 * language is written right to left, as it is.
 * @param {unknown} value
 */
export const inSentence = (value) => (rightToLeft() ? isolate(value) : String(value));

/**
 * Whether the current language's own dictionary has a text for the key.
 * @param {string} key
 */
export const hasOwnText = (key) => entry(currentDictionary, key) !== '';

/**
 * The text to show for a key: the current language's, else the English one,
 * else the key itself. Each placeholder value replaces the first "{name}" of
 * its name; in a right-to-left language each value is isolated.
 * @param {string} key
 * @param {Record<string, string | number>} [values]
 * @returns {string}
 */
export function translate(key, values) {
  let text = entry(currentDictionary, key) || entry(english, key) || key;
  if (values) {
    for (const [name, value] of Object.entries(values)) {
      text = text.replace(`{${name}}`, () => inSentence(value));
    }
  }
  return text;
}

/** @returns {string} the current language code */
export const getLanguage = () => currentCode;

/** @returns {LanguageRecord} */
export function currentLanguageRecord() {
  return /** @type {LanguageRecord} */ (languageList.find((l) => l.code === currentCode));
}

/**
 * The text for a key named in the markup, or null where the markup keeps its
 * own: no key, or a key without any text.
 * @param {string | null} key
 * @returns {string | null}
 */
function markupText(key) {
  if (!key) return null;
  const text = translate(key);
  return text === key ? null : text;
}

/**
 * Applies the current language to a document: its language and writing
 * direction, and the texts, placeholders and tooltips of marked elements. A
 * key without any text leaves the markup's own content in place.
 * @param {Document} [doc]
 */
export function applyTranslations(doc = globalThis.document) {
  if (!doc) return;
  const root = doc.documentElement;
  root.lang = currentCode;
  root.dir = currentLanguageRecord().dir ?? 'ltr';
  const rtl = rightToLeft();
  for (const element of doc.querySelectorAll('[data-i18n]')) {
    const key = element.getAttribute('data-i18n');
    const text = markupText(key);
    if (text === null) continue;
    element.textContent = text;
    // An English text standing in for a missing one keeps its own direction.
    if (rtl && !hasOwnText(/** @type {string} */ (key))) element.setAttribute('dir', 'auto');
    else if (element.getAttribute('dir') === 'auto') element.removeAttribute('dir');
  }
  for (const [attribute, target] of [['data-i18n-placeholder', 'placeholder'], ['data-i18n-title', 'title']]) {
    for (const element of doc.querySelectorAll(`[${attribute}]`)) {
      const text = markupText(element.getAttribute(attribute));
      if (text !== null) element.setAttribute(target, text);
    }
  }
}

/**
 * @param {string} code
 * @param {Dictionary} dictionary
 */
function makeCurrent(code, dictionary) {
  currentCode = code;
  currentDictionary = dictionary;
  applyTranslations();
}

/**
 * The language code to use when nothing is stored, from the browser's
 * language.
 * @param {{ language?: string, userLanguage?: string } | undefined} [browser]
 * @returns {string}
 */
export function detectBrowserLanguage(browser = /** @type {any} */ (globalThis.navigator)) {
  const raw = String(browser?.language || browser?.userLanguage || 'en').toLowerCase();
  if (raw === 'zh-cn' || raw === 'zh-hans') return 'zh-CN';
  if (raw === 'zh-tw' || raw === 'zh-hant' || raw === 'zh-hk') return 'zh-TW';
  const primary = raw.split('-')[0];
  const match = languageList.find((l) => l.code === primary || l.code.split('-')[0] === primary);
  return match ? match.code : 'en';
}

/**
 * Chooses the start language (the stored choice when it has a dictionary,
 * else the browser's) and applies it. The result is not stored: only an
 * explicit choice is.
 * @returns {Promise<string>}
 */
export async function initLanguage() {
  const stored = readItem(STORAGE_KEYS.lang);
  const code = hasDictionary(stored) ? stored : detectBrowserLanguage();
  const serial = ++requestSerial;
  try {
    const dictionary = await loadDictionary(code);
    if (serial === requestSerial) makeCurrent(code, dictionary);
  } catch (error) {
    console.warn(`[i18n] dictionary ${code} failed to load:`, error);
    if (serial === requestSerial) makeCurrent('en', english);
  }
  return currentCode;
}

/**
 * Switches to a language, stores the choice, re-translates the page and
 * tells every subscriber, also when the code is the current one. A code
 * without a dictionary is ignored.
 * @param {string} code
 * @returns {Promise<void>}
 */
export async function setLanguage(code) {
  if (!hasDictionary(code)) return;
  const serial = ++requestSerial;
  let dictionary;
  try {
    dictionary = await loadDictionary(code);
  } catch (error) {
    console.warn(`[i18n] dictionary ${code} failed to load:`, error);
    return;
  }
  if (serial !== requestSerial) return;
  makeCurrent(code, dictionary);
  writeItem(STORAGE_KEYS.lang, code);
  subscribers.notify(code);
}

/**
 * @param {LanguageSubscriber} subscriber
 * @returns {() => void} removes it
 */
export function onLanguageChange(subscriber) {
  return subscribers.add(subscriber);
}
