// The interface languages, in the order of the language selector.

/**
 * @typedef {object} LanguageRecord
 * @property {string} code
 * @property {string} name the language's own name
 * @property {string} nameEn its English name
 * @property {'rtl'} [dir] only for right-to-left languages
 */

/** @type {readonly LanguageRecord[]} */
export const languageList = Object.freeze(/** @type {LanguageRecord[]} */ ([
  { code: 'zh-CN', name: '简体中文', nameEn: 'Chinese (Simplified)' },
  { code: 'zh-TW', name: '繁體中文', nameEn: 'Chinese (Traditional)' },
  { code: 'en', name: 'English', nameEn: 'English' },
  { code: 'vi', name: 'Tiếng Việt', nameEn: 'Vietnamese' },
  { code: 'ja', name: '日本語', nameEn: 'Japanese' },
  { code: 'ko', name: '한국어', nameEn: 'Korean' },
  { code: 'es', name: 'Español', nameEn: 'Spanish' },
  { code: 'fr', name: 'Français', nameEn: 'French' },
  { code: 'de', name: 'Deutsch', nameEn: 'German' },
  { code: 'pt', name: 'Português', nameEn: 'Portuguese' },
  { code: 'ru', name: 'Русский', nameEn: 'Russian' },
  { code: 'ar', name: 'العربية', nameEn: 'Arabic', dir: 'rtl' },
  { code: 'hi', name: 'हिन्दी', nameEn: 'Hindi' },
  { code: 'th', name: 'ไทย', nameEn: 'Thai' },
  { code: 'id', name: 'Bahasa Indonesia', nameEn: 'Indonesian' },
  { code: 'ms', name: 'Bahasa Melayu', nameEn: 'Malay' },
  { code: 'it', name: 'Italiano', nameEn: 'Italian' },
  { code: 'nl', name: 'Nederlands', nameEn: 'Dutch' },
  { code: 'pl', name: 'Polski', nameEn: 'Polish' },
  { code: 'tr', name: 'Türkçe', nameEn: 'Turkish' },
  { code: 'uk', name: 'Українська', nameEn: 'Ukrainian' },
  { code: 'sv', name: 'Svenska', nameEn: 'Swedish' },
  { code: 'da', name: 'Dansk', nameEn: 'Danish' },
  { code: 'fi', name: 'Suomi', nameEn: 'Finnish' },
  { code: 'no', name: 'Norsk', nameEn: 'Norwegian' },
  { code: 'cs', name: 'Čeština', nameEn: 'Czech' },
  { code: 'ro', name: 'Română', nameEn: 'Romanian' },
  { code: 'hu', name: 'Magyar', nameEn: 'Hungarian' },
  { code: 'el', name: 'Ελληνικά', nameEn: 'Greek' },
  { code: 'he', name: 'עברית', nameEn: 'Hebrew', dir: 'rtl' },
  { code: 'bg', name: 'Български', nameEn: 'Bulgarian' },
]).map((record) => Object.freeze(record)));
