// The built-in plan list, shown when the backend's list cannot be had. Each
// tier carries the backend's own plan id, so a payment for it reaches the
// same plan. Names and descriptions are settings of the build
// (VITE_QUILLON_PLAN_TIERS); the numbers are not.

/**
 * Texts of one tier; any of them may be left out by a build setting.
 * @typedef {object} TierTexts
 * @property {string} name
 * @property {string} name_vi
 * @property {string} name_zh
 * @property {string} desc
 * @property {string} desc_vi
 * @property {string} desc_zh
 */

const TEXT_FIELDS = /** @type {const} */ (['name', 'name_vi', 'name_zh', 'desc', 'desc_vi', 'desc_zh']);

/**
 * @param {number} credits
 * @param {number} devices
 * @returns {Pick<TierTexts, 'desc' | 'desc_vi' | 'desc_zh'>}
 */
const unlimitedUse = (credits, devices) => ({
  desc: `Unlimited secure network, ${credits.toLocaleString('en-US')} AI credits a month, ${devices} devices`,
  desc_vi: `Mạng bảo mật không giới hạn, ${credits.toLocaleString('vi-VN')} tín dụng AI mỗi tháng, ${devices} thiết bị`,
  desc_zh: `无限安全网络，每月 ${credits} AI 积分，${devices} 台设备`,
});

/** @type {readonly TierTexts[]} */
export const DEFAULT_TIER_TEXTS = Object.freeze([
  {
    name: 'Free', name_vi: 'Miễn phí', name_zh: '免费版',
    desc: 'Secure network 500 MB a day, 30 AI credits a month',
    desc_vi: 'Mạng bảo mật 500 MB mỗi ngày, 30 tín dụng AI mỗi tháng',
    desc_zh: '每天 500 MB 安全网络，每月 30 AI 积分',
  },
  { name: 'Starter', name_vi: 'Khởi đầu', name_zh: '入门版', ...unlimitedUse(100, 3) },
  { name: 'Basic', name_vi: 'Cơ bản', name_zh: '基础版', ...unlimitedUse(200, 5) },
  { name: 'Pro', name_vi: 'Chuyên nghiệp', name_zh: '专业版', ...unlimitedUse(500, 5) },
  { name: 'Pro Plus', name_vi: 'Chuyên nghiệp Plus', name_zh: '专业增强版', ...unlimitedUse(1200, 8) },
  { name: 'AI Power', name_vi: 'AI Mạnh mẽ', name_zh: 'AI 强力版', ...unlimitedUse(5000, 10) },
  { name: 'AI Business', name_vi: 'AI Doanh nghiệp', name_zh: 'AI 商业版', ...unlimitedUse(10000, 15) },
  { name: 'AI Ultimate', name_vi: 'AI Tối thượng', name_zh: 'AI 旗舰版', ...unlimitedUse(25000, 20) },
]);

const MODELS_1 = ['gpt-4o-mini'];
const MODELS_3 = [...MODELS_1, 'deepseek-v3'];
const MODELS_4 = [...MODELS_3, 'claude-3.5-sonnet'];
const MODELS_5 = [...MODELS_4, 'gpt-4o'];
const MODELS_6 = [...MODELS_5, 'claude-3-opus'];
const MODELS_7 = [...MODELS_6, 'gemini-pro'];

/** The numbers of the eight tiers, in order. */
export const TIER_NUMBERS = Object.freeze([
  { id: '6c60ef28-3496-41d1-b037-eab003afe0de', price_cny: 0, price_usd: 0, price_vnd: 0, tokens: 30, devices: 1, models: MODELS_1 },
  { id: 'f37c28f7-11ac-4901-b77a-1051960896fb', price_cny: 2900, price_usd: 399, price_vnd: 99000, tokens: 100, devices: 3, models: MODELS_1 },
  { id: '16294d40-32f6-4f4a-87b8-7ae45771ac12', price_cny: 3900, price_usd: 549, price_vnd: 129000, tokens: 200, devices: 5, models: MODELS_3 },
  { id: 'ffff39b5-1a40-4ae7-bca4-5bfc195ce035', price_cny: 5900, price_usd: 799, price_vnd: 199000, tokens: 500, devices: 5, models: MODELS_4 },
  { id: 'fb82be18-6751-4121-839e-b796031e57f1', price_cny: 9900, price_usd: 1399, price_vnd: 349000, tokens: 1200, devices: 8, models: MODELS_5 },
  { id: '6e6ce673-1a36-4e0f-a5aa-fbdb8cdccdd5', price_cny: 29900, price_usd: 3999, price_vnd: 999000, tokens: 5000, devices: 10, models: MODELS_6 },
  { id: '3dbd27b6-8d40-4970-8e01-63b519c89b84', price_cny: 149900, price_usd: 20000, price_vnd: 5200000, tokens: 10000, devices: 15, models: MODELS_7 },
  { id: '09e780d8-7a24-4ed8-a8ee-baebd35aa740', price_cny: 199900, price_usd: 28000, price_vnd: 7000000, tokens: 25000, devices: 20, models: MODELS_7 },
]);

/** The tier whose English name marks a plan as the recommended one (tier 4). */
export const POPULAR_TIER = 3;

/**
 * The tier texts of a build: VITE_QUILLON_PLAN_TIERS is a JSON array of up to
 * eight objects, one per tier in order, each giving any of the text fields;
 * what it leaves out keeps the default. Anything else stops the page at load
 * with a message naming the variable.
 * @param {string | undefined} setting
 * @returns {TierTexts[]}
 */
export function readTierTexts(setting) {
  if (setting === undefined || setting.trim() === '') return DEFAULT_TIER_TEXTS.map((t) => ({ ...t }));
  const bad = (/** @type {string} */ why) => new Error(`build setting VITE_QUILLON_PLAN_TIERS is malformed: ${why}`);
  let given;
  try {
    given = JSON.parse(setting);
  } catch {
    throw bad('not JSON');
  }
  if (!Array.isArray(given) || given.length > DEFAULT_TIER_TEXTS.length) throw bad('expected an array of at most 8 objects');
  return DEFAULT_TIER_TEXTS.map((defaults, i) => {
    const entry = given[i] ?? {};
    if (typeof entry !== 'object' || entry === null || Array.isArray(entry)) throw bad(`tier ${i + 1} is not an object`);
    const texts = { ...defaults };
    for (const [field, value] of Object.entries(entry)) {
      if (!(/** @type {readonly string[]} */ (TEXT_FIELDS)).includes(field)) throw bad(`tier ${i + 1} has an unknown field ${field}`);
      if (typeof value !== 'string' || value.trim() === '') throw bad(`tier ${i + 1} ${field} is not a text`);
      texts[/** @type {keyof TierTexts} */ (field)] = value;
    }
    return texts;
  });
}

/** This build's tier texts. */
export const tierTexts = Object.freeze(readTierTexts(import.meta.env?.VITE_QUILLON_PLAN_TIERS));
