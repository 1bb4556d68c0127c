// A plan's name in the current language.
import { getLanguage } from '../../i18n/index.js';

/**
 * @typedef {object} PlanNames
 * @property {string} [name]
 * @property {string} [name_vi]
 * @property {string} [name_zh]
 */

/**
 * Vietnamese and every Chinese variant have names of their own; any other
 * language, and a plan without the translated name, uses `name`.
 * @param {PlanNames | null | undefined} plan
 * @param {string} [language] the current language when absent
 * @returns {string}
 */
export function localizedPlanName(plan, language = getLanguage()) {
  if (!plan) return 'Plan';
  if (language === 'vi' && plan.name_vi) return plan.name_vi;
  if (language.startsWith('zh') && plan.name_zh) return plan.name_zh;
  return plan.name || 'Plan';
}
