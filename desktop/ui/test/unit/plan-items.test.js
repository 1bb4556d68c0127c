// Reading the plan list and the subscription from the backend's answers, and
// the build setting of the built-in tiers' texts.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { activeSubscription, builtInPlans, modelList, plansFromAnswer } from '../../src/features/plans/plan-items.js';
import { DEFAULT_TIER_TEXTS, readTierTexts, TIER_NUMBERS } from '../../src/features/plans/tiers.js';

const TIER_IDS = [
  '6c60ef28-3496-41d1-b037-eab003afe0de', 'f37c28f7-11ac-4901-b77a-1051960896fb', '16294d40-32f6-4f4a-87b8-7ae45771ac12',
  'ffff39b5-1a40-4ae7-bca4-5bfc195ce035', 'fb82be18-6751-4121-839e-b796031e57f1', '6e6ce673-1a36-4e0f-a5aa-fbdb8cdccdd5',
  '3dbd27b6-8d40-4970-8e01-63b519c89b84', '09e780d8-7a24-4ed8-a8ee-baebd35aa740',
];

describe('built-in plan list', () => {
  test('eight tiers with the backend ids, tier 4 popular', () => {
    const plans = builtInPlans();
    assert.deepEqual(plans.map((p) => p.id), TIER_IDS);
    assert.deepEqual(plans.map((p) => p.popular), [false, false, false, true, false, false, false, false]);
    assert.deepEqual(plans.map((p) => p.tokens), [30, 100, 200, 500, 1200, 5000, 10000, 25000]);
    assert.deepEqual(plans.map((p) => p.devices), [1, 3, 5, 5, 8, 10, 15, 20]);
    assert.deepEqual(plans.map((p) => p.models.length), [1, 1, 2, 3, 4, 5, 6, 6]);
    assert.deepEqual(plans[7].models, ['gpt-4o-mini', 'deepseek-v3', 'claude-3.5-sonnet', 'gpt-4o', 'claude-3-opus', 'gemini-pro']);
    for (const p of plans) for (const field of /** @type {const} */ (['name', 'name_vi', 'name_zh', 'desc', 'desc_vi', 'desc_zh'])) assert.ok(p[field], `${p.id} ${field}`);
  });
  test('a copy each time: a caller cannot change the list', () => {
    builtInPlans()[0].models.push('x');
    assert.deepEqual(builtInPlans()[0].models, ['gpt-4o-mini']);
    assert.equal(TIER_NUMBERS[0].models.length, 1);
  });
});

describe('tier texts build setting', () => {
  test('unset and empty keep the defaults', () => {
    assert.deepEqual(readTierTexts(undefined), DEFAULT_TIER_TEXTS);
    assert.deepEqual(readTierTexts('  '), DEFAULT_TIER_TEXTS);
  });
  test('a partial setting changes only what it names', () => {
    const texts = readTierTexts('[{"name":"Zero"},{},{"desc_zh":"三"}]');
    assert.equal(texts[0].name, 'Zero');
    assert.equal(texts[0].name_vi, DEFAULT_TIER_TEXTS[0].name_vi);
    assert.deepEqual(texts[1], DEFAULT_TIER_TEXTS[1]);
    assert.equal(texts[2].desc_zh, '三');
    assert.deepEqual(texts[7], DEFAULT_TIER_TEXTS[7]);
  });
  for (const bad of ['{', '{}', '[1]', '[{"price":1}]', '[{"name":""}]', '[{"name":5}]', JSON.stringify(Array(9).fill({}))]) {
    test(`malformed ${bad.slice(0, 20)}`, () => assert.throws(() => readTierTexts(bad), /VITE_QUILLON_PLAN_TIERS is malformed/));
  }
});

describe('plans from /plans', () => {
  const records = [
    { id: 'c', name: 'Late', is_active: true, sort_order: 3, price_cents: 500, price_cny: 3500, price_vnd: 120000 },
    { id: 'gone', name: 'Old', is_active: false, sort_order: 0 },
    { id: 'a', name: 'First', is_active: true, sort_order: 1, ai_models_allowed: '["m1","m2"]', max_devices: 4, ai_tokens_monthly: -1 },
    { id: 'none', name: 'No order', is_active: true, ai_models_allowed: 'not json [' },
    { id: 'b', name: 'Second', is_active: true, sort_order: 1, name_vi: 'Hai', description: 'D', description_zh: 'Z' },
    { id: 7, name: DEFAULT_TIER_TEXTS[3].name, is_active: true, sort_order: 5 },
  ];
  test('active plans ordered by sort_order, missing as 0, ties in backend order', () => {
    const { plans } = plansFromAnswer({ code: 0, message: '', data: { plans: records } });
    assert.deepEqual(plans.map((p) => p.id), ['none', 'a', 'b', 'c', '7']);
  });
  test('fields and defaults', () => {
    const { plans } = plansFromAnswer({ code: 0, message: '', data: records });
    const [none, a, b, c, named] = plans;
    assert.deepEqual(none.models, []);
    assert.deepEqual({ models: a.models, devices: a.devices, tokens: a.tokens }, { models: ['m1', 'm2'], devices: 4, tokens: -1 });
    assert.deepEqual([b.name_vi, b.name_zh, b.desc, b.desc_zh, b.desc_vi], ['Hai', 'Second', 'D', 'Z', 'D']);
    assert.deepEqual([c.price_usd, c.price_cny, c.price_vnd, c.devices, c.tokens], [500, 3500, 120000, 1, 0]);
    assert.equal(named.popular, true);
    assert.equal(a.popular, false);
  });
  test('rates when the answer carries them', () => {
    const exchange = { base: 'USD', rates: { VND: 24000, CNY: 7 } };
    assert.deepEqual(plansFromAnswer({ code: 0, message: '', data: { plans: records, exchange_rates: exchange } }).exchangeRates, exchange);
    assert.equal(plansFromAnswer({ code: 0, message: '', data: { plans: records, exchange_rates: { rates: 3 } } }).exchangeRates, undefined);
  });
  /** @type {[string, any][]} */
  const fallbacks = [
    ['a failed answer', { code: -1, message: 'Network error' }],
    ['an empty list', { code: 0, message: '', data: { plans: [] } }],
    ['no list', { code: 0, message: '', data: { plans: 'x' } }],
    ['no data', { code: 0, message: '' }],
  ];
  for (const [name, answer] of fallbacks) {
    test(`built-in list for ${name}`, () => assert.deepEqual(plansFromAnswer(answer).plans.map((p) => p.id), TIER_IDS));
  }
  test('a list of inactive plans leaves nothing to show', () => {
    assert.deepEqual(plansFromAnswer({ code: 0, message: '', data: [{ id: 1, is_active: false }] }).plans, []);
  });
  test('model lists', () => {
    assert.deepEqual(modelList('["a",1,"b"]'), ['a', 'b']);
    assert.deepEqual(modelList('{"a":1}'), []);
    assert.deepEqual(modelList(['a']), []);
  });
});

describe('subscription from /subscriptions/current', () => {
  const plans = builtInPlans();
  /** @type {[string, any, ReturnType<typeof activeSubscription>][]} */
  const cases = [
    ['wrapped, plan record', { code: 0, data: { subscription: { status: 'active', plan: { id: 4, name: 'Pro', name_vi: 'V' }, current_period_end: '2030-01-01' } } },
      { plan: { id: 4, name: 'Pro', name_vi: 'V', name_zh: '' }, planId: '4', periodEnd: '2030-01-01' }],
    ['bare, Plan record and plan_id', { code: 0, data: { status: 'active', Plan: { id: 'x', name: 'Y' }, plan_id: 'z', end_date: '2031-02-02' } },
      { plan: { id: 'x', name: 'Y', name_vi: '', name_zh: '' }, planId: 'z', periodEnd: '2031-02-02' }],
    ['plan_name only, found in the list', { code: 0, data: { status: 'active', plan_name: plans[2].name } },
      { plan: plans[2], planId: plans[2].id, periodEnd: '' }],
    ['plan_name only, not in the list', { code: 0, data: { status: 'active', plan_name: 'Gold' } },
      { plan: { name: 'Gold' }, planId: null, periodEnd: '' }],
    ['not active', { code: 0, data: { subscription: { status: 'expired', plan: { id: 4 } } } }, null],
    ['no subscription', { code: 0, data: { subscription: null } }, null],
    ['failed', { code: 401, message: 'no' }, null],
  ];
  for (const [name, answer, expected] of cases) test(name, () => assert.deepEqual(activeSubscription(answer, plans), expected));
});
