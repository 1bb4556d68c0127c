// Hands the dashboard's routines to the page; `renderTrafficPanel` is taken
// straight from ./render.js by the pollers.
import { provideFeatures } from '../../ui/features.js';
import { renderDashboard, updateDuration } from './render.js';

export { renderDashboard, renderTrafficPanel, updateDuration } from './render.js';

provideFeatures({ renderDashboard, updateDuration });
