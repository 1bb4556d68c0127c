// The language and theme selects of the settings page.
import { getTheme, onThemeChange, setTheme } from '../theme.js';
import { toast } from '../ui/toast.js';
import { getLanguage, languageList, onLanguageChange, setLanguage, translate } from './index.js';

/** Fills `setting-language` with every language and follows the current one. */
export function initLanguageSelector() {
  const select = /** @type {HTMLSelectElement | null} */ (document.getElementById('setting-language'));
  if (!select) return;
  select.replaceChildren(
    ...languageList.map((language) => {
      const option = document.createElement('option');
      option.value = language.code;
      option.textContent = `${language.name} — ${language.nameEn}`;
      return option;
    }),
  );
  select.value = getLanguage();
  select.addEventListener('change', () => void setLanguage(select.value));
  onLanguageChange((code) => {
    select.value = code;
  });
}

/** Gives the theme options their texts in the current language. */
export function relabelThemeOptions() {
  const select = /** @type {HTMLSelectElement | null} */ (document.getElementById('setting-theme'));
  if (!select) return;
  for (const option of select.options) {
    if (['dark', 'light', 'system'].includes(option.value)) option.textContent = translate(`theme.${option.value}`);
  }
}

/** Shows the chosen theme in `setting-theme` and stores a new choice. */
export function initThemeSelector() {
  const select = /** @type {HTMLSelectElement | null} */ (document.getElementById('setting-theme'));
  if (!select) return;
  select.value = getTheme();
  relabelThemeOptions();
  select.addEventListener('change', () => {
    setTheme(select.value);
    const label = select.selectedOptions[0]?.textContent ?? select.value;
    toast(`${translate('settings.theme')}: ${label}`, 'success');
  });
  onThemeChange((chosen) => {
    select.value = chosen;
  });
}
