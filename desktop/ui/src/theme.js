// The page's design: dark, light, or following the system. The root element
// carries the effective design in `data-theme`; the style sheet keeps its dark
// values by default and switches on "light".
import { STORAGE_KEYS, readItem, writeItem } from './storage.js';
import { subscriberList } from './subscribers.js';

/** @typedef {'light' | 'dark' | 'system'} ThemeChoice */
/** @typedef {'light' | 'dark'} EffectiveTheme */
/** @typedef {(chosen: ThemeChoice, effective: EffectiveTheme) => void} ThemeSubscriber */

export const THEME_CHOICES = /** @type {readonly ThemeChoice[]} */ (['dark', 'light', 'system']);

/** Colours of the `theme-color` meta element. */
export const THEME_COLORS = Object.freeze({ dark: '#0a0c14', light: '#f0f2f8' });

/** @type {ThemeChoice} */
let chosen = 'dark';
/** @type {import('./subscribers.js').SubscriberList<[ThemeChoice, EffectiveTheme]>} */
const subscribers = subscriberList();
let watching = false;

/**
 * @param {unknown} value
 * @returns {value is ThemeChoice}
 */
export function isThemeChoice(value) {
  return typeof value === 'string' && /** @type {readonly string[]} */ (THEME_CHOICES).includes(value);
}

/**
 * "light" when the environment evaluates media queries and prefers a light
 * colour scheme, else "dark".
 * @returns {EffectiveTheme}
 */
function systemTheme() {
  const query = globalThis.matchMedia?.('(prefers-color-scheme: light)');
  return query?.matches ? 'light' : 'dark';
}

/** @returns {EffectiveTheme} */
export function effectiveTheme() {
  return chosen === 'system' ? systemTheme() : chosen;
}

function applyTheme() {
  const doc = globalThis.document;
  if (!doc) return;
  const effective = effectiveTheme();
  doc.documentElement.setAttribute('data-theme', effective);
  let meta = doc.querySelector('meta[name="theme-color"]');
  if (!meta) {
    meta = doc.createElement('meta');
    meta.setAttribute('name', 'theme-color');
    doc.head.append(meta);
  }
  meta.setAttribute('content', THEME_COLORS[effective]);
}

function notify() {
  subscribers.notify(chosen, effectiveTheme());
}

/** Follows the system's colour scheme while "system" is chosen. */
function watchSystemScheme() {
  if (watching) return;
  const query = globalThis.matchMedia?.('(prefers-color-scheme: dark)');
  if (!query) return;
  watching = true;
  query.addEventListener('change', () => {
    if (chosen !== 'system') return;
    applyTheme();
    notify();
  });
}

/**
 * Chooses the start design (the stored choice, else dark; nothing is stored)
 * and applies it.
 * @returns {ThemeChoice}
 */
export function initTheme() {
  const stored = readItem(STORAGE_KEYS.theme);
  chosen = isThemeChoice(stored) ? stored : 'dark';
  applyTheme();
  watchSystemScheme();
  return chosen;
}

/**
 * Stores and applies a choice; other values are ignored.
 * @param {unknown} theme
 */
export function setTheme(theme) {
  if (!isThemeChoice(theme)) return;
  chosen = theme;
  writeItem(STORAGE_KEYS.theme, theme);
  applyTheme();
  notify();
}

/** @returns {ThemeChoice} */
export const getTheme = () => chosen;

/**
 * @param {ThemeSubscriber} subscriber
 * @returns {() => void} removes it
 */
export function onThemeChange(subscriber) {
  return subscribers.add(subscriber);
}
