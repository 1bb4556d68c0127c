// The page modules import each other without a circle, the lazily loaded
// chunks included: each layer uses only the ones below it.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { cruise } from 'dependency-cruiser';

const UI = fileURLToPath(new URL('../../', import.meta.url));

/** @type {import('dependency-cruiser').IForbiddenRuleType} */
const NO_CIRCLE = { name: 'no-circular', severity: 'error', from: {}, to: { circular: true } };

test('no module of src/ reaches itself through its imports', async () => {
  const { output } = await cruise(['src'], { baseDir: UI, validate: true, ruleSet: { forbidden: [NO_CIRCLE] } });
  const result = /** @type {import('dependency-cruiser').ICruiseResult} */ (output);
  // Every script was read, so an empty list means something.
  const scripts = readdirSync(`${UI}src`, { recursive: true }).filter((name) => String(name).endsWith('.js'));
  assert.deepEqual(
    result.modules.map((m) => m.source).filter((s) => s.endsWith('.js')).sort(),
    scripts.map((name) => `src/${name}`).sort(),
  );
  const circles = result.summary.violations.map((v) => [v.from, ...(v.cycle ?? []).map((step) => step.name)].join(' → '));
  assert.deepEqual(circles, []);
});
