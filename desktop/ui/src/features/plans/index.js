// The marketplace, handed to the page. Its code is a chunk of its own,
// loaded the first time the page asks for it.
import { provideFeatures } from '../../ui/features.js';

/** @type {Promise<typeof import('./marketplace.js')> | null} */
let chunk = null;
/** @type {typeof import('./marketplace.js') | null} */
let loaded = null;

function marketplace() {
  chunk ??= import('./marketplace.js').then((module) => {
    module.installMarketplace();
    loaded = module;
    return module;
  });
  return chunk;
}

provideFeatures({
  loadMarketplacePlans: async () => (await marketplace()).loadMarketplacePlans(),
  toggleBillingCycle: async () => (await marketplace()).toggleBillingCycle(),
  renderPlansIfLoaded: () => loaded?.renderPlansIfLoaded(),
});
