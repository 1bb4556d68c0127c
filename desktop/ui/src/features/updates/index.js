// The update check, handed to the page. Its code is a chunk of its own,
// loaded by the first check.
import { provideFeatures } from '../../ui/features.js';

provideFeatures({
  checkForUpdates: (/** @type {boolean | undefined} */ manual) =>
    import('./update-check.js')
      .then((module) => module.checkForUpdates(manual === true))
      .catch((error) => console.warn('[Update] check failed:', error)),
});
