// The plan list and the subscription as the marketplace shows them, read from
// the backend's answers.
import { POPULAR_TIER, TIER_NUMBERS, tierTexts } from './tiers.js';

/**
 * One plan as the page shows it; prices are monthly, in the units of
 * `prices.js`.
 * @typedef {object} PlanItem
 * @property {string} id
 * @property {string} name
 * @property {string} name_vi
 * @property {string} name_zh
 * @property {number} price_cny
 * @property {number} price_usd
 * @property {number} price_vnd
 * @property {number} tokens AI credits a month; -1 is unlimited
 * @property {number} devices
 * @property {string} desc
 * @property {string} desc_vi
 * @property {string} desc_zh
 * @property {string[]} models
 * @property {boolean} popular
 */

/** @param {unknown} value */
const text = (value) => (typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '');

/**
 * @param {unknown} value
 * @param {number} fallback
 */
const integer = (value, fallback) => {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  return Number.isFinite(n) ? Math.trunc(n) : fallback;
};

/**
 * The model ids of `ai_models_allowed`, a text holding a JSON array; nothing
 * when it is anything else.
 * @param {unknown} value
 * @returns {string[]}
 */
export function modelList(value) {
  if (typeof value !== 'string') return [];
  try {
    const list = JSON.parse(value);
    return Array.isArray(list) ? list.filter((m) => typeof m === 'string') : [];
  } catch {
    return [];
  }
}

/** The English name that marks the recommended plan. */
export const popularName = () => tierTexts[POPULAR_TIER].name;

/**
 * A `/plans` record as a plan item.
 * @param {Record<string, unknown>} record
 * @returns {PlanItem}
 */
export function planItemOf(record) {
  const name = text(record.name);
  const desc = text(record.description);
  return {
    id: text(record.id),
    name,
    name_vi: text(record.name_vi) || name,
    name_zh: text(record.name_zh) || name,
    price_cny: integer(record.price_cny, 0),
    price_usd: integer(record.price_cents, 0),
    price_vnd: integer(record.price_vnd, 0),
    tokens: integer(record.ai_tokens_monthly, 0),
    devices: integer(record.max_devices, 1),
    desc,
    desc_zh: text(record.description_zh) || desc,
    desc_vi: text(record.description_vi) || desc,
    models: modelList(record.ai_models_allowed),
    popular: name !== '' && name === popularName(),
  };
}

/** @returns {PlanItem[]} */
export function builtInPlans() {
  return TIER_NUMBERS.map((numbers, i) => ({
    ...numbers,
    ...tierTexts[i],
    models: [...numbers.models],
    popular: i === POPULAR_TIER,
  }));
}

/**
 * @param {unknown} value
 * @returns {value is Record<string, unknown>}
 */
const isRecord = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

/**
 * What an answer of `/plans` gives: the plans to show (the built-in list when
 * it has none) and its `exchange_rates` when it carries rates.
 * @param {import('../../api/request.js').ApiEnvelope} answer
 * @returns {{ plans: PlanItem[], exchangeRates?: Record<string, unknown> }}
 */
export function plansFromAnswer(answer) {
  const data = /** @type {unknown} */ (answer?.data);
  const list = isRecord(data) && data.plans !== undefined ? data.plans : data;
  const rates = isRecord(data) && isRecord(data.exchange_rates) && isRecord(data.exchange_rates.rates) ? data.exchange_rates : undefined;
  if (answer?.code !== 0 || !Array.isArray(list) || list.length === 0) return { plans: builtInPlans(), exchangeRates: rates };
  const plans = list
    .filter((record) => isRecord(record) && record.is_active === true)
    .map((record, index) => ({ record, index, order: integer(record.sort_order, 0) }))
    // Equal orders keep the backend's order: sort is stable.
    .sort((a, b) => a.order - b.order)
    .map(({ record }) => planItemOf(record));
  return { plans, exchangeRates: rates };
}

/**
 * @typedef {object} CurrentSubscription
 * @property {{ id?: unknown, name?: string, name_vi?: string, name_zh?: string }} plan names of the plan
 * @property {string | null} planId
 * @property {string} periodEnd the end of the period as the backend sent it; empty when none
 */

/**
 * The active subscription of an answer of `/subscriptions/current`: its
 * `subscription`, else the data itself; null when none is active.
 * @param {import('../../api/request.js').ApiEnvelope} answer
 * @param {readonly PlanItem[]} [plans] where a plan named only by `plan_name` is looked up
 * @returns {CurrentSubscription | null}
 */
export function activeSubscription(answer, plans = []) {
  if (answer?.code !== 0) return null;
  const data = /** @type {unknown} */ (answer.data);
  const record = isRecord(data) && data.subscription !== undefined ? data.subscription : data;
  if (!isRecord(record) || record.status !== 'active') return null;
  const named = isRecord(record.plan) ? record.plan : isRecord(record.Plan) ? record.Plan : null;
  const byName = plans.find((p) => p.name !== '' && p.name === text(record.plan_name));
  /** @type {CurrentSubscription['plan']} */
  const plan = named
    ? { id: named.id, name: text(named.name), name_vi: text(named.name_vi), name_zh: text(named.name_zh) }
    : byName ?? { name: text(record.plan_name) };
  const planId = text(record.plan_id) || text(plan.id);
  return { plan, planId: planId || null, periodEnd: text(record.current_period_end) || text(record.end_date) };
}
