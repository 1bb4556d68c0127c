// Entry module of the main page.
import './style.css';
import { isDesktop } from './bridge.js';

export * from './bridge.js';
export { windowApi, shellApi } from './framework-api.js';

const root = document.getElementById('app');
if (root) root.dataset.mode = isDesktop() ? 'desktop' : 'browser';
