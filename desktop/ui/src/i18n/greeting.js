// The greeting after a sign-in, in the punctuation of the language whose
// dictionary has it: a comma before the name and an exclamation mark, or the
// marks of its own script.
import { getLanguage, hasOwnText, inSentence, translate } from './index.js';

const GREETING = 'login.welcome_back';

/** The languages whose pause before the name and final mark are not ", " and "!". */
const MARKS = /** @type {Readonly<Record<string, readonly [string, string]>>} */ (Object.freeze({
  ar: ['، ', '!'],
  fr: [', ', '\u202f!'],
  ja: ['、', '！'],
  th: [' ', '!'],
  'zh-CN': ['，', '！'],
  'zh-TW': ['，', '！'],
}));

/**
 * "Welcome back" with the name when there is one.
 * @param {string} [name]
 */
export function welcomeBack(name) {
  const [pause, end] = (hasOwnText(GREETING) && MARKS[getLanguage()]) || [', ', '!'];
  const greeting = translate(GREETING);
  return name ? `${greeting}${pause}${inSentence(name)}${end}` : `${greeting}${end}`;
}
