// The marketplace page: the subscription banner, the plan cards with their
// prices, and the monthly / yearly switch. A card's button carries only its
// plan's id; the delegated click listener takes the rest from the loaded list.
import { getCurrentSubscription, getPlans } from '../../api/rest.js';
import { getLanguage, inSentence, translate } from '../../i18n/index.js';
import { onSignOut } from '../../state.js';
import { features } from '../../ui/features.js';
import { el, fill } from '../../ui/page-rules.js';
import { localizedPlanName } from '../account/plan-name.js';
import { activeSubscription, builtInPlans, plansFromAnswer } from './plan-items.js';
import { currentRates, isFreePlan, priceTexts } from './prices.js';

/** @typedef {import('./plan-items.js').PlanItem} PlanItem */

/** Page state: the loaded plans, the yearly flag and the current plan of the last load. */
const page = {
  /** @type {PlanItem[]} */
  plans: [],
  yearly: false,
  /** @type {string | null} */
  currentPlanId: null,
  /** @type {import('./plan-items.js').CurrentSubscription | null} */
  subscription: null,
  loaded: false,
  // Counts loads and sign-outs: an answer for an older one is dropped.
  generation: 0,
};

const byId = (/** @type {string} */ id) => document.getElementById(id);

/**
 * A plan's description in a language.
 * @param {PlanItem} plan
 * @param {string} language
 */
export function planDescription(plan, language) {
  if (language.startsWith('zh')) return plan.desc_zh;
  if (language === 'vi') return plan.desc_vi;
  return plan.desc;
}

const periodText = () => `/${translate(page.yearly ? 'marketplace.year' : 'marketplace.month')}`;

/**
 * The price block of a plan: the main line ending in the period, and the
 * other currencies below it.
 * @param {PlanItem} plan
 * @param {string} prefix class prefix, "mp-plan" for the cards
 */
export function priceBlock(plan, prefix) {
  const texts = priceTexts(plan, page.yearly, getLanguage(), currentRates());
  return el('div', {},
    el('div', { className: `${prefix}-price` }, inSentence(texts.main), el('span', { className: `${prefix}-period`, text: periodText() })),
    el('div', { className: `${prefix}-others`, text: texts.others }));
}

/** @param {PlanItem} plan */
function featureList(plan) {
  const credits = plan.tokens === -1
    ? `∞ ${translate('marketplace.unlimited')}`
    : `${plan.tokens.toLocaleString()} tokens`;
  // Counts with their units stay together in a right-to-left language.
  const items = [
    `${inSentence(credits)} / ${translate('marketplace.month')}`,
    inSentence(`${plan.devices} ${translate('marketplace.devices')}`),
    plan.models.join(', '),
    translate('marketplace.global_servers'),
    translate('marketplace.support'),
  ];
  return el('ul', { className: 'mp-plan-features' }, ...items.map((item) => el('li', { text: item })));
}

/**
 * The card's button, by the plan's place against the current plan.
 * @param {PlanItem} plan
 * @param {number} index
 * @param {number} currentIndex -1 when the list does not hold the current plan
 */
function cardButton(plan, index, currentIndex) {
  const data = { planId: plan.id };
  if (index === currentIndex) {
    return el('button', { className: 'mp-plan-cta current', disabled: true, data, text: `✅ ${translate('marketplace.current_plan')}` });
  }
  if (isFreePlan(plan)) return el('button', { className: 'mp-plan-cta secondary', disabled: true, data, text: translate('marketplace.free') });
  if (index <= currentIndex) return el('button', { className: 'mp-plan-cta secondary', data, text: translate('marketplace.buy_now') });
  const label = currentIndex >= 0 ? 'marketplace.upgrade' : 'marketplace.buy_now';
  return el('button', { className: `mp-plan-cta ${plan.popular ? 'primary' : 'secondary'}`, data, text: translate(label) });
}

/**
 * @param {PlanItem} plan
 * @param {number} index
 * @param {number} currentIndex
 */
function planCard(plan, index, currentIndex) {
  const current = index === currentIndex;
  const classes = ['mp-plan-card', plan.popular && 'popular', current && 'current-plan'].filter(Boolean).join(' ');
  const price = isFreePlan(plan)
    ? el('div', {}, el('div', { className: 'mp-plan-price' }, translate('marketplace.free'), el('span', { className: 'mp-plan-period', text: periodText() })))
    : priceBlock(plan, 'mp-plan');
  return el('div', { className: classes, data: { planId: plan.id } },
    el('div', { className: 'mp-plan-header' },
      el('h3', { className: 'mp-plan-name', text: localizedPlanName(plan) }),
      current && el('span', { className: 'mp-current-pill', text: `🏷️ ${translate('marketplace.active_plan')}` })),
    plan.popular && el('div', { className: 'mp-popular-tag', text: `⭐ ${translate('marketplace.popular')}` }),
    el('p', { className: 'mp-plan-desc', text: planDescription(plan, getLanguage()) }),
    price,
    featureList(plan),
    cardButton(plan, index, currentIndex));
}

/** Renders the cards of the loaded plans with the current plan of the last load. */
export function renderPlans() {
  const currentIndex = page.currentPlanId === null ? -1 : page.plans.findIndex((p) => p.id === page.currentPlanId);
  fill(byId('mp-pricing-grid'), ...page.plans.map((plan, i) => planCard(plan, i, currentIndex)));
}

/** After a language change: the cards again, once plans are loaded. */
export function renderPlansIfLoaded() {
  if (!page.loaded) return;
  showBanner(page.subscription);
  renderPlans();
}

/** @param {import('./plan-items.js').CurrentSubscription | null} subscription */
function showBanner(subscription) {
  byId('mp-sub-banner')?.classList.toggle('active', subscription !== null);
  const plan = byId('mp-current-plan');
  const expires = byId('mp-plan-expires');
  if (!subscription) {
    fill(plan, el('span', { text: translate('marketplace.no_plan'), data: { i18n: 'marketplace.no_plan' } }));
    if (expires) expires.textContent = '';
    return;
  }
  fill(plan, el('span', { text: `✅ ${localizedPlanName(subscription.plan)}` }));
  if (expires) {
    const end = subscription.periodEnd ? new Date(subscription.periodEnd) : null;
    const date = end && !Number.isNaN(end.getTime()) ? end.toLocaleDateString() : '';
    expires.textContent = date ? `${translate('marketplace.expires')}: ${inSentence(date)}` : '';
  }
}

/** Loads the subscription and the plans and renders the page. */
export async function loadMarketplacePlans() {
  const generation = ++page.generation;
  const grid = byId('mp-pricing-grid');
  fill(grid, el('div', { className: 'mp-loading', text: translate('marketplace.loading') }));
  try {
    const subscriptionAnswer = await getCurrentSubscription();
    if (generation !== page.generation) return;
    const subscription = activeSubscription(subscriptionAnswer, page.plans.length ? page.plans : builtInPlans());
    showBanner(subscription);
    const { plans, exchangeRates } = plansFromAnswer(await getPlans());
    if (generation !== page.generation) return;
    if (exchangeRates) /** @type {any} */ (globalThis).__exchangeRates = exchangeRates;
    page.plans = plans;
    page.subscription = subscription;
    page.currentPlanId = subscription?.planId ?? null;
    page.loaded = true;
    renderPlans();
  } catch (error) {
    console.error('[Marketplace] load failed:', error);
    if (generation === page.generation) fill(grid, el('div', { className: 'mp-loading', text: translate('marketplace.load_failed') }));
  }
}

/** Follows the monthly / yearly switch. */
export function toggleBillingCycle() {
  const toggle = /** @type {HTMLInputElement | null} */ (byId('mp-yearly-toggle'));
  page.yearly = toggle?.checked === true;
  renderPlans();
}

/**
 * A card button's click: the payment for the plan of its id, with the
 * values of the loaded list.
 * @param {string | undefined} planId
 */
export function selectPlan(planId) {
  const plan = page.plans.find((p) => p.id === planId);
  if (!plan) return;
  features.openPaymentModal(plan.id, localizedPlanName(plan), plan.price_cny, page.yearly, plan.price_vnd, plan.price_usd);
}

/** The marketplace's part of a sign-out: the banner and the current plan go. */
export function clearMarketplace() {
  page.generation += 1;
  page.currentPlanId = null;
  page.subscription = null;
  page.plans = [];
  page.loaded = false;
  showBanner(null);
  fill(byId('mp-pricing-grid'));
}

/** Once, when the chunk loads: the cards' click listener and the sign-out hook. */
export function installMarketplace() {
  byId('mp-pricing-grid')?.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('button.mp-plan-cta[data-plan-id]') : null;
    if (button instanceof HTMLButtonElement && !button.disabled) selectPlan(button.dataset.planId);
  });
  onSignOut(clearMarketplace);
}
